#include "common/example_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/example_line.h"
#include "common/globals.h"
#include "common/input_file.h"
#include "common/number_parse.h"
#include "common/parallel.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using test::read_file;
using test::temp_dir;

// ---------------------------------------------------------------------------
// Helpers

struct parsed_line {
  double target = 0;
  long qid = 0, sid = 0;
  double cost = 0;
  std::vector<word> words;  // without the terminator
  std::string comment;
};

// Parses one line with parse_document; `ok` is its result.
parsed_line parse(const std::string& text, int* ok = nullptr, long max_words = 100000) {
  std::vector<char> line(text.begin(), text.end());
  line.push_back('\0');
  std::vector<word> words(static_cast<std::size_t>(max_words) + 1);
  parsed_line p;
  long count = -1;
  char* comment = nullptr;
  const int r = parse_document(line.data(), words.data(), &p.target, &p.qid, &p.sid, &p.cost,
                               &count, max_words, &comment);
  if (ok) *ok = r;
  if (r) {
    EXPECT_GE(count, 1);
    EXPECT_EQ(words[static_cast<std::size_t>(count - 1)].featnum, 0);
    p.words.assign(words.begin(), words.begin() + (count - 1));
    p.comment = comment;
  }
  return p;
}

struct file_contents {
  std::vector<std::unique_ptr<document>> docs;
  std::vector<double> targets;
  long max_feature = -1;
  long count = -1;
};

file_contents read(const std::string& path) {
  file_contents f;
  read_documents(path.c_str(), &f.docs, &f.targets, &f.max_feature, &f.count);
  EXPECT_EQ(f.docs.size(), static_cast<std::size_t>(f.count));
  EXPECT_EQ(f.targets.size(), static_cast<std::size_t>(f.count));
  return f;
}

std::vector<word> words_of(const document& d) {
  std::vector<word> w;
  for (const word* p = d.vectors->words.get(); p->featnum; ++p) w.push_back(*p);
  return w;
}

bool same_words(const std::vector<word>& a, const std::vector<word>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].featnum != b[i].featnum || std::memcmp(&a[i].value, &b[i].value, sizeof(float)) != 0)
      return false;
  return true;
}

// Output of a call that must end the process with status 1.
struct failure {
  std::string out, err;
};

// What the programs print for it, and what went before.
failure expect_failure(const std::function<void()>& call) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = run_program([&] {
    call();
    return 0;
  });
  failure f{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  EXPECT_EQ(status, 1);
  return f;
}

// perror appends ": <system error text>"; only the message is ours.
void expect_perror(const std::string& err, const std::string& message) {
  EXPECT_EQ(err.substr(0, message.size() + 2), message + ": ") << err;
}

bool bit_equal(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// ---------------------------------------------------------------------------
// The token grammar against the standard conversions.

// What the C library's scanf makes of a token with the line grammar's
// patterns: one conversion for qid/sid/cost, two for a feature.
token_fields scanf_oracle(const std::string& token) {
  char rest[1024];
  long n = 0;
  double v = 0;
  token_fields t;
  if (std::sscanf(token.c_str(), "qid:%ld%s", &n, rest) == 1) {
    t.kind = token_kind::qid;
  } else if (std::sscanf(token.c_str(), "sid:%ld%s", &n, rest) == 1) {
    t.kind = token_kind::sid;
  } else if (std::sscanf(token.c_str(), "cost:%lf%s", &v, rest) == 1) {
    t.kind = token_kind::cost;
  } else if (std::sscanf(token.c_str(), "%ld:%lf%s", &n, &v, rest) == 2) {
    t.kind = token_kind::feature;
  } else {
    return t;
  }
  t.number = n;
  t.value = v;
  return t;
}

struct token_case {
  const char* token;
  token_kind kind;
  // glibc's scanf departs from the standard conversion here: it takes an
  // incomplete exponent ("1e") as if it were absent and stops a NaN before
  // its "(chars)". The line grammar follows strtod for every real.
  bool scanf_departs = false;
};

constexpr token_kind Q = token_kind::qid, S = token_kind::sid, C = token_kind::cost,
                     F = token_kind::feature, X = token_kind::invalid;

const token_case token_cases[] = {
    // features
    {"5:1", F}, {"+5:1", F}, {"007:0.25", F}, {"5:-1", F}, {"5:+1", F}, {"5:.5", F},
    {"5:5.", F}, {"5:1e5", F}, {"5:1E-5", F}, {"5:1.5e+3", F}, {"5:-0", F},
    {"5:2.5e-3", F}, {"5:1E+05", F}, {"5:1e0022", F}, {"5:1e00022", F}, {"5:.5e1", F},
    {"5:5.e-1", F}, {"5:1e-23", F}, {"5:123e-25", F}, {"5:9007199254740993e-3", F},
    {"5:0x1p3", F}, {"5:0X1.8P1", F}, {"5:0x.8", F}, {"5:inf", F}, {"5:-INF", F},
    {"5:infinity", F}, {"5:nan", F}, {"5:NaN", F}, {"5:1e400", F}, {"5:-1e400", F},
    {"5:1e-400", F}, {"5:4.9e-324", F}, {"5:0.1", F},
    {"5:123456789012345678901234567890", F}, {"5:0.00000000000000000000001", F},
    {"99999999999999999999:1", F}, {"-99999999999999999999:1", F}, {"0:1", F},
    {"-5:1", F}, {"5:nan(abc)", F, true}, {"5:nan(12_x)", F, true},
    {"5:1x", X}, {"5:", X}, {":5", X}, {"5", X}, {"5:1:2", X}, {"5:.", X}, {"5:e5", X},
    {"5:--1", X}, {"5:+-1", X}, {"5:1.2.3", X}, {"5:infin", X}, {"5:nan(", X},
    {"5:1,5", X}, {"5:0x", X}, {"5:0xg", X}, {"0x10:1", X}, {"5.0:1", X}, {"a:1", X},
    {"+:1", X}, {"5::1", X}, {"5:1e", X, true}, {"5:1e+", X, true}, {"5:0e", X, true},
    {"5:0x1p", X, true}, {"5:0x.", X, true}, {"5:1e-", X, true}, {"5:1.5E", X, true},
    {"5:1e5e", X}, {"5:1e+-5", X}, {"5:e", X}, {"5:.e1", X},
    // query ids
    {"qid:3", Q}, {"qid:+3", Q}, {"qid:-3", Q}, {"qid:007", Q},
    {"qid:99999999999999999999", Q}, {"qid:3x", X}, {"qid:", X}, {"qid:x", X},
    {"qid:3.5", X}, {"qid:0x3", X}, {"qid:+", X}, {"QID:3", X}, {"qid:3:4", X},
    {"qid:1e3", X},
    // slack ids
    {"sid:1", S}, {"sid:0", S}, {"sid:-2", S}, {"sid:1x", X}, {"sid:", X},
    // costs
    {"cost:0.5", C}, {"cost:+2", C}, {"cost:1e-3", C}, {"cost:0x1p-1", C}, {"cost:inf", C},
    {"cost:", X}, {"cost:abc", X}, {"cost:1x", X}, {"cost:1e", X, true},
    // others
    {"abc", X}, {"x:1", X}, {"cost", X}, {"qid", X}, {":", X},
};

TEST(ExampleTokens, FormsMatchTheStandardConversions) {
  for (const token_case& c : token_cases) {
    SCOPED_TRACE(c.token);
    const std::string token = c.token;
    const token_fields mine = classify_token(token.data(), token.data() + token.size());
    EXPECT_EQ(mine.kind, c.kind);
    const token_fields oracle = scanf_oracle(token);
    if (c.scanf_departs) {
      EXPECT_NE(oracle.kind, c.kind) << "scanf now follows the standard here";
      continue;
    }
    EXPECT_EQ(oracle.kind, c.kind);
    if (mine.kind == token_kind::invalid || oracle.kind != mine.kind) continue;
    EXPECT_EQ(mine.number, oracle.number);
    EXPECT_TRUE(bit_equal(mine.value, oracle.value)) << mine.value << " vs " << oracle.value;
  }
}

// The same tokens through the line parser, whose fast paths must agree.
TEST(ExampleTokens, LineParserAgreesWithTheTokenForms) {
  for (const token_case& c : token_cases) {
    SCOPED_TRACE(c.token);
    const std::string token = c.token;
    const std::string line = "0 " + token;
    const token_fields t = classify_token(token.data(), token.data() + token.size());
    std::string message;  // empty: the line parses
    if (t.kind == token_kind::invalid)
      message = "Cannot parse feature/value pair!!!\n";
    else if (t.kind == token_kind::sid && t.number < 1)
      message = "Slack-id must be greater or equal to 1!!!\n";
    else if (t.kind == token_kind::feature && t.number < 1)
      message = "Feature numbers must be larger or equal to 1!!!\n";
    else if (t.kind == token_kind::feature && t.number > MAXFEATNUM)
      message = "MAXFEATNUM";
    else if (t.kind == token_kind::feature && !std::isfinite(static_cast<float>(t.value)))
      message = "Feature values must be finite numbers within the range of a 32-bit float!!!\n";
    else if (t.kind == token_kind::cost && !std::isfinite(static_cast<float>(t.value)))
      message = "Costs must be finite numbers within the range of a 32-bit float!!!\n";
    else if (t.kind == token_kind::qid && t.number > INT32_MAX)
      message = "Query-id must lie between -2147483648 and 2147483647!!!\n";

    if (message.empty()) {
      int ok = 0;
      const parsed_line p = parse(line, &ok);
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(p.qid, t.kind == token_kind::qid ? t.number : 0);
      EXPECT_EQ(p.sid, t.kind == token_kind::sid ? t.number : 0);
      EXPECT_TRUE(bit_equal(p.cost, t.kind == token_kind::cost ? t.value : 1.0));
      if (t.kind == token_kind::feature) {
        ASSERT_EQ(p.words.size(), 1u);
        EXPECT_EQ(p.words[0].featnum, t.number);
        EXPECT_TRUE(bit_equal(p.words[0].value, static_cast<float>(t.value)));
      } else {
        EXPECT_TRUE(p.words.empty());
      }
      continue;
    }
    const failure f = expect_failure([&] { parse(line); });
    if (message == "MAXFEATNUM") {
      EXPECT_EQ(f.out, "\nMaximum feature number exceeds limit defined in MAXFEATNUM!\nLINE: " + line + "\n");
    } else if (t.kind == token_kind::invalid) {
      expect_perror(f.err, message);
      EXPECT_EQ(f.out, "'" + token + "' in LINE: " + line + "\n");
    } else {
      expect_perror(f.err, message);
      EXPECT_EQ(f.out, "LINE: " + line + "\n");
    }
  }
}

TEST(ExampleTokens, TargetIsAnyFiniteRealThatIsTheWholeFirstToken) {
  struct target_case {
    const char* token;
    const char* refusal;  // null: accepted
  };
  const char* const no_number = "Line must start with a number!!!\n";
  const char* const not_finite = "Line must start with a finite number!!!\n";
  const target_case cases[] = {
      {"1", nullptr},       {"+1", nullptr},     {"-1.5e3", nullptr},  {"0x1p3", nullptr},
      {".5", nullptr},      {"5.", nullptr},     {"-0", nullptr},      {"1e300", nullptr},
      {"inf", not_finite},  {"-inf", not_finite}, {"nan", not_finite}, {"1e400", not_finite},
      {"1e", no_number},    {"abc", no_number},  {"1abc", no_number},  {"--1", no_number},
      {"nan(", no_number},  {"0x", no_number},   {".", no_number},
  };
  for (const target_case& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string line = std::string(c.token) + " 3:1";
    if (!c.refusal) {
      int ok = 0;
      const parsed_line p = parse(line, &ok);
      ASSERT_EQ(ok, 1);
      EXPECT_TRUE(bit_equal(p.target, std::strtod(c.token, nullptr)));
      ASSERT_EQ(p.words.size(), 1u);
    } else {
      const failure f = expect_failure([&] { parse(line); });
      expect_perror(f.err, c.refusal);
      EXPECT_EQ(f.out, "LINE: " + line + "\n");
    }
  }
}

// Values go through a fast exact path for short decimals and the general
// conversions for the rest; both must give (float)strtod.
TEST(ExampleTokens, ValuesAreTheNearestFloatOfTheDouble) {
  std::mt19937_64 rng(12345);
  std::vector<std::string> values = {
      "0.1", "9007199254740992", "9007199254740993", "0.9007199254740993",
      "1234567890123456789", "12345678901234567890", "0.0000000000000000000001",
      "0.00000000000000000000001", "3.4028235677973366e38", "3.4028236e38", "1e-46",
      "1.1754943e-38", "0.30000000000000004", "-0.000001", "16777217", "33554431.5"};
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string s = (rng() % 4 == 0) ? "-" : "";
    s += digits(static_cast<int>(rng() % 12));
    if (rng() % 3) {
      s += '.';
      s += digits(static_cast<int>(rng() % 24));
    }
    if (s.find_first_of("0123456789") == std::string::npos) s += "7";
    if (rng() % 5 == 0) {
      s += 'e';
      s += std::to_string(static_cast<int>(rng() % 100) - 50);
    }
    values.push_back(s);
  }
  // Decimals next to a midpoint between two floats, where rounding the
  // double to float is most delicate.
  std::uniform_real_distribution<float> magnitude(-12.0f, 20.0f);
  for (int i = 0; i < 5000; ++i) {
    const float f = std::exp2(magnitude(rng));
    const double mid = static_cast<double>(f) + (static_cast<double>(std::nextafter(f, INFINITY)) - f) / 2;
    for (const char* format : {"%.15g", "%.16g", "%.17g", "%.14e", "%.15E"}) {
      char text[64];
      std::snprintf(text, sizeof text, format, mid);
      values.push_back(text);
    }
  }
  // Values beyond the float's range are refused, like nan and inf.
  std::erase_if(values, [](const std::string& v) {
    return !std::isfinite(static_cast<float>(std::strtod(v.c_str(), nullptr)));
  });
  std::string line = "0";
  for (std::size_t i = 0; i < values.size(); ++i) line += " " + std::to_string(i + 1) + ":" + values[i];
  int ok = 0;
  const parsed_line p = parse(line, &ok);
  ASSERT_EQ(ok, 1);
  ASSERT_EQ(p.words.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float expected = static_cast<float>(std::strtod(values[i].c_str(), nullptr));
    ASSERT_TRUE(bit_equal(p.words[i].value, expected)) << values[i];
  }
  EXPECT_EQ(parse("1 1:0.1").words.at(0).value, 0.1f);
}

// ---------------------------------------------------------------------------
// Lines

TEST(ExampleLine, DocumentWithQueryIdCostAndComment) {
  int ok = 0;
  const parsed_line p = parse("1 qid:3 cost:0.5 2:1 7:0.25 # doc A\n", &ok);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(p.target, 1.0);
  EXPECT_EQ(p.qid, 3);
  EXPECT_EQ(p.sid, 0);
  EXPECT_EQ(p.cost, 0.5);
  EXPECT_TRUE(same_words(p.words, {{2, 1.0f}, {7, 0.25f}}));
  EXPECT_EQ(p.comment, " doc A");
}

TEST(ExampleLine, ShapesThatParse) {
  struct shape {
    const char* line;
    std::vector<word> words;
    const char* comment;
    long qid;
  };
  const shape cases[] = {
      {"0", {}, "", 0},
      {"0\n", {}, "", 0},
      {"  -1\t2:3 \r\n", {{2, 3.0f}}, "", 0},
      {"1 2:1#glued", {{2, 1.0f}}, "glued", 0},
      {"1 qid:4 qid:9 2:1", {{2, 1.0f}}, "", 9},
      {"1 2:1 qid:4 3:1", {{2, 1.0f}, {3, 1.0f}}, "", 4},
      {"1 2:1 # a # b\n", {{2, 1.0f}}, " a # b", 0},
      {"1 2:1 #", {{2, 1.0f}}, "", 0},
      {"1\v2:1\f3:2", {{2, 1.0f}, {3, 2.0f}}, "", 0},
  };
  for (const shape& c : cases) {
    SCOPED_TRACE(c.line);
    int ok = 0;
    const parsed_line p = parse(c.line, &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_TRUE(same_words(p.words, c.words));
    EXPECT_EQ(p.comment, c.comment);
    EXPECT_EQ(p.qid, c.qid);
  }
}

TEST(ExampleLine, NoTokenIsResultZero) {
  for (const char* line : {"", "\n", "   \t\r\n", "# only a comment", "  # x"}) {
    SCOPED_TRACE(line);
    int ok = -1;
    parse(line, &ok);
    EXPECT_EQ(ok, 0);
  }
}

TEST(ExampleLine, StoresAtMostTheGivenNumberOfFeatures) {
  int ok = 0;
  const parsed_line p = parse("1 1:1 2:1 3:1 ignored", &ok, 2);
  ASSERT_EQ(ok, 1);
  EXPECT_TRUE(same_words(p.words, {{1, 1.0f}, {2, 1.0f}}));
}

// The reader lets the parser read ahead of the line, which takes values
// of digits with at most one point inside, up to seven bytes, eight bytes
// at a time, checking each against the layout of the value before it:
// every line near those shapes gives the words, fields and failure of the
// parse that reads no further than the line, also where a value follows
// one of the same layout but is no number of it, where the bytes read
// ahead belong to the next line, or where they stop short of the value's
// end.
TEST(ExampleLine, ReadingAheadChangesNoWordNorFailure) {
  const char* const lines[] = {
      "1 qid:2 112:0.0706 113:0.2350 166:0.7633",
      "0 1:9.9999 2:0.0000 3:1.0000\t4:5.5555\r",
      "0 1:0.1234#c",
      "0 1:0.1234",
      "0 1:0.12345 2:0.123 3:00.1234 4:-0.1234 5:+0.1234",
      "0 1:0.1234e 2:1",
      "0 1:0.1234e1 2:0.1234E-2",
      "0 1:0.12a4 2:1",
      "0 1:0.1234: 2:1",
      "0 1:0/1234 2:1",
      "0 1:0:1234 2:1",
      "0 1:0.1\26234 2:1",  // a byte above 127 among the digits
      "0 1:\xb0.1234 2:1",
      "0 1:0,1234 2:1",
      "0 1:0.1234.5 2:1",
      "0 2:0.5000 1:0.2500",
      "0 0:0.5000",
      // integers, and decimals of other lengths and of leading or
      // trailing zeros, up to seven bytes and just beyond
      "0 1:3 2:12 3:007 4:1234567 5:12345678 6:0 7:10",
      "0 1:0.5 2:0.25 3:0.50 4:12.345 5:0.12345 6:123.4567 7:00.50 8:1.000000",
      "0 1:12345.6 2:1.23456 3:99999.9 4:9999999 5:0.000001",
      // near misses, each after a value of the layout it nearly has: a
      // point without digits on one side, a sign or an exponent (which the
      // character loop takes), two points, a letter, a colon or a byte
      // above 127 inside or after (which fail)
      "0 1:2.5 2:1. 3:2.5 4:.5 5:12 6:+2 7:12 8:1e2 9:0.25 10:-0.25",
      "0 1:1.5 2:1..5",
      "0 1:1.2 2:1.2.3",
      "0 1:0.25 2:0,25",
      "0 1:0.25 2:0.2a",
      "0 1:0.25 2:0.25x",
      "0 1:0.25 2:0.-5",
      "0 1:12 2:1a",
      "0 1:12 2:1e",
      "0 1:12 2:12:",
      "0 1:7 2:7\xb0",
      "0 1:7 2:\xb0\x37",
      "0 1:0.5 2:0.5\xb2",
      "0 1:0.25 2:0.25#c",
      "0 1:5\t2:25\r",
      "0 1:25 2:5 3:1234567 4:5 5:1234567",
  };
  // Three buffers, each the line and what may follow it: its line end and
  // the next line (of the same layout as most values, or of digits only),
  // or nothing beyond the line end.
  for (const char* text : lines) {
    for (const char* next : {"0.1234 7:0.1234\n", "12\n", ""}) {
      SCOPED_TRACE(std::string(text) + " | " + next);
      const std::string buffer = std::string(text) + "\n" + next;
      const auto run = [&](bool ahead, line_fields* f, std::vector<word>* words) {
        words->assign(64, word{-1, -1.0f});
        const bool ok = ahead ? parse_example_line(buffer.c_str(), words->data(), 60, f, buffer.c_str() + buffer.size())
                              : parse_example_line(buffer.c_str(), words->data(), 60, f);
        words->resize(ok ? static_cast<std::size_t>(f->features) + 1 : 0);
      };
      // What a parse prints when it refuses the line, or "parsed".
      const auto outcome = [&](bool ahead, line_fields* f, std::vector<word>* words) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = run_program([&] {
          run(ahead, f, words);
          return 0;
        });
        failure printed{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
        if (status == 0) printed.out = "parsed";
        return printed;
      };
      line_fields want, got;
      std::vector<word> want_words, got_words;
      const failure want_failure = outcome(false, &want, &want_words);
      const failure got_failure = outcome(true, &got, &got_words);
      EXPECT_EQ(got_failure.out, want_failure.out);
      EXPECT_EQ(got_failure.err, want_failure.err);
      if (want_failure.out != "parsed") continue;
      EXPECT_TRUE(same_words(got_words, want_words));
      EXPECT_EQ(got.stop, want.stop);
      EXPECT_EQ(got.last_feature, want.last_feature);
      EXPECT_EQ(got.qid, want.qid);
      EXPECT_TRUE(bit_equal(got.target, want.target));
    }
  }
}

struct line_failure {
  const char* line;
  const char* message;  // through perror; null for the feature limit
  const char* shown;    // the line as the message shows it
  const char* token;    // named by the feature/value message
};

const line_failure line_failures[] = {
    {"1 3:1 2:1", "Features must be in increasing order!!!\n", "1 3:1 2:1", nullptr},
    {"1 3:1 3:2", "Features must be in increasing order!!!\n", "1 3:1 3:2", nullptr},
    {"1 0:1", "Feature numbers must be larger or equal to 1!!!\n", "1 0:1", nullptr},
    {"1 sid:0 2:1", "Slack-id must be greater or equal to 1!!!\n", "1 sid:0 2:1", nullptr},
    {"1 sid:3000000000", "Slack-id must be at most 2147483647!!!\n", "1 sid:3000000000", nullptr},
    {"1 qid:3000000000", "Query-id must lie between -2147483648 and 2147483647!!!\n",
     "1 qid:3000000000", nullptr},
    {"1 qid:3x 2:1 # c", "Cannot parse feature/value pair!!!\n", "1 qid:3x 2:1 ", "qid:3x"},
    {"1 2:1 5:1x", "Cannot parse feature/value pair!!!\n", "1 2:1 5:1x", "5:1x"},
    {"1:1 2:1", "Line must start with label or 0!!!\n", "1:1 2:1", nullptr},
    {"abc 1:1", "Line must start with a number!!!\n", "abc 1:1", nullptr},
    {"1 2:1 100000000:1 # x", nullptr, "1 2:1 100000000:1 ", nullptr},
    // the first fault of a line is the one reported
    {"1 3:1 2:1 bogus", "Features must be in increasing order!!!\n", "1 3:1 2:1 bogus", nullptr},
};

void expect_line_failure(const failure& f, const line_failure& c) {
  if (!c.message) {
    EXPECT_EQ(f.out, std::string("\nMaximum feature number exceeds limit defined in MAXFEATNUM!\nLINE: ") +
                         c.shown + "\n");
    return;
  }
  expect_perror(f.err, c.message);
  if (c.token)
    EXPECT_EQ(f.out, std::string("'") + c.token + "' in LINE: " + c.shown + "\n");
  else
    EXPECT_EQ(f.out, std::string("LINE: ") + c.shown + "\n");
}

TEST(ExampleLine, MalformedLinesEndTheProcess) {
  for (const line_failure& c : line_failures) {
    SCOPED_TRACE(c.line);
    expect_line_failure(expect_failure([&] { parse(std::string(c.line) + "\n"); }), c);
  }
}

TEST(ExampleLine, OverlongTokenIsRefusedWithoutOverrun) {
  const std::string fits(token_limit - 7, '1');
  EXPECT_EQ(parse("1 5:" + fits + "e-990").words.size(), 1u) << "999 characters still fit";
  for (const std::string& line :
       {"1 5:" + fits + "e-9900", "1 " + std::string(5000, 'x'), "0." + std::string(1200, '5')}) {
    const failure f = expect_failure([&] { parse(line); });
    expect_perror(f.err, "Tokens must be at most 999 characters long!!!\n");
    EXPECT_EQ(f.out, "LINE: " + line + "\n");
  }
}

TEST(ExampleLine, ReadWordAndSpaceOrNull) {
  char token[token_limit + 1];
  EXPECT_EQ(read_word("  ab:c\td", token), 6);
  EXPECT_STREQ(token, "ab:c");
  EXPECT_EQ(read_word("", token), 0);
  EXPECT_STREQ(token, "");
  const std::string longer(2000, 'z');
  EXPECT_EQ(read_word(longer.c_str(), token), 2000);
  EXPECT_EQ(std::strlen(token), static_cast<std::size_t>(token_limit));
  for (int c : std::initializer_list<int>{0, ' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(space_or_null(c)) << c;
  for (int c : std::initializer_list<int>{'a', '#', ':', 0x85, 0xa0, -1}) EXPECT_FALSE(space_or_null(c)) << c;
}

// ---------------------------------------------------------------------------
// Files

TEST(ExampleFile, DocumentsCarryTheirFields) {
  temp_dir dir;
  const auto f = read(dir.write("a.dat",
                                "# header\n"
                                "1 qid:3 cost:0.5 2:1 7:0.25 # doc A\n"
                                "# between\n"
                                "0 qid:3 sid:2 5:0.1\n"
                                "0\n"));
  ASSERT_EQ(f.count, 3);
  EXPECT_EQ(f.max_feature, 7);
  EXPECT_EQ(f.targets, (std::vector<double>{1, 0, 0}));
  const document& a = *f.docs[0];
  EXPECT_EQ(a.docnum, 0);
  EXPECT_EQ(a.gram_index, 0);
  EXPECT_EQ(a.qid, 3);
  EXPECT_EQ(a.cost, 0.5);
  EXPECT_EQ(a.sid, 0);
  ASSERT_TRUE(a.vectors);
  EXPECT_EQ(a.vectors->next, nullptr);
  EXPECT_EQ(a.vectors->factor, 1.0);
  EXPECT_STREQ(a.vectors->comment.get(), " doc A");
  EXPECT_TRUE(same_words(words_of(a), {{2, 1.0f}, {7, 0.25f}}));
  const document& b = *f.docs[1];
  EXPECT_EQ(b.docnum, 1);
  EXPECT_EQ(b.gram_index, 1);
  EXPECT_EQ(b.sid, 2);
  EXPECT_EQ(b.cost, 1.0);
  EXPECT_STREQ(b.vectors->comment.get(), "");
  EXPECT_TRUE(same_words(words_of(b), {{5, 0.1f}}));
  EXPECT_TRUE(words_of(*f.docs[2]).empty());
}

TEST(ExampleFile, FilesWithoutExamples) {
  temp_dir dir;
  for (const char* text : {"", "# a\n# b\n", "# no line end"}) {
    const auto f = read(dir.write("c.dat", text));
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.max_feature, 0);
  }
  const auto f = read(KORVAN_FIXTURES "/reader/comments_only.dat");
  EXPECT_EQ(f.count, 0);
  EXPECT_EQ(f.max_feature, 0);
}

TEST(ExampleFile, CarriageReturnLineEndsReadLikeLineFeeds) {
  const auto crlf = read(KORVAN_FIXTURES "/reader/crlf.dat");
  temp_dir dir;
  std::string text = read_file(KORVAN_FIXTURES "/reader/crlf.dat");
  std::string lf;
  for (char c : text)
    if (c != '\r') lf += c;
  const auto plain = read(dir.write("lf.dat", lf));
  ASSERT_EQ(crlf.count, 3);
  ASSERT_EQ(plain.count, 3);
  EXPECT_EQ(crlf.max_feature, plain.max_feature);
  EXPECT_EQ(crlf.targets, plain.targets);
  for (long i = 0; i < crlf.count; ++i) {
    EXPECT_EQ(crlf.docs[i]->qid, plain.docs[i]->qid);
    EXPECT_EQ(crlf.docs[i]->cost, plain.docs[i]->cost);
    EXPECT_TRUE(same_words(words_of(*crlf.docs[i]), words_of(*plain.docs[i])));
  }
}

TEST(ExampleFile, LastLineWithoutLineEnd) {
  temp_dir dir;
  const auto f = read(dir.write("n.dat", "1 1:1 # x\n0 2:1 # tail"));
  ASSERT_EQ(f.count, 2);
  EXPECT_TRUE(same_words(words_of(*f.docs[0]), {{1, 1.0f}}));
  EXPECT_STREQ(f.docs[0]->vectors->comment.get(), " x");
  EXPECT_STREQ(f.docs[1]->vectors->comment.get(), " tail");
  EXPECT_EQ(f.max_feature, 2);
}

// A NUL byte would end the parser's view of the line and drop the rest of
// it unseen: the line is refused like one that does not parse, wherever the
// NUL stands.
TEST(ExampleFile, NulByteRefusesItsLine) {
  struct nul_case {
    std::string text;
    std::string out;
  };
  using namespace std::string_literals;
  const nul_case cases[] = {
      {"1 qid:0 cost:1 1:1\0 2:1\n0 qid:0 2:1\n"s, "\nParsing error in line 0!\n1 qid:0 cost:1 1:1"},
      {"1 1:1\n0 2:1\n\0 1 3:1\n"s, "\nParsing error in line 2!\n"},
      {"1 1:1\n0 2:1 \0\n"s, "\nParsing error in line 1!\n0 2:1 "},
      {"1 1:1 # a\0b\n0 2:1\n"s, "\nParsing error in line 0!\n1 1:1 "},
      {"1 1:1\n0 2:1 # tail\0"s, "\nParsing error in line 1!\n0 2:1 "},
  };
  for (const nul_case& c : cases) {
    SCOPED_TRACE(c.out);
    temp_dir dir;
    const std::string path = dir.write("z.dat", c.text);
    const failure f = expect_failure([&] { read(path); });
    EXPECT_EQ(f.out, c.out);
  }
}

TEST(ExampleFile, LineWithoutTokenNamesTheExamplePosition) {
  struct empty_case {
    std::string text;
    std::string out;
  };
  const empty_case cases[] = {
      {"1 1:1\n\n1 2:1\n", "\nParsing error in line 1!\n"},
      {"# c\n1 1:1\n# c\n0 1:1\n\n", "\nParsing error in line 2!\n"},
      {"1 1:1\r\n  \r\n", "\nParsing error in line 1!\n  \r"},
      {"\n", "\nParsing error in line 0!\n"},
      {"1 1:1\n  # comment after blanks\n", "\nParsing error in line 1!\n  "},
      {"1 1:1\n\t", "\nParsing error in line 1!\n\t"},
  };
  for (const empty_case& c : cases) {
    SCOPED_TRACE(c.text);
    temp_dir dir;
    const std::string path = dir.write("e.dat", c.text);
    const failure f = expect_failure([&] { read(path); });
    EXPECT_EQ(f.out, c.out);
  }
  const failure f = expect_failure([] { read(KORVAN_FIXTURES "/reader/empty_last_line.dat"); });
  EXPECT_EQ(f.out, "\nParsing error in line 4!\n");
}

TEST(ExampleFile, MalformedLinesReportLikeTheLineParser) {
  for (const line_failure& c : line_failures) {
    SCOPED_TRACE(c.line);
    temp_dir dir;
    const std::string path = dir.write("m.dat", std::string("0 qid:1 1:1\n") + c.line + "\r\n0 1:1\n");
    failure f = expect_failure([&] { read(path); });
    // The carriage return stays in the line that the message shows.
    if (f.out.size() >= 2 && f.out.compare(f.out.size() - 2, 2, "\r\n") == 0) f.out.erase(f.out.size() - 2, 1);
    expect_line_failure(f, c);
  }
  const failure f = expect_failure([] { read(KORVAN_FIXTURES "/reader/bad_order.dat"); });
  expect_perror(f.err, "Features must be in increasing order!!!\n");
  EXPECT_EQ(f.out, "LINE: 0 qid:2 4:0.5 3:0.25 \n");
}

TEST(ExampleFile, UnreadableFilesAreRefused) {
  temp_dir dir;
  const std::string missing = dir.file("missing.dat");
  failure f = expect_failure([&] { read(missing); });
  EXPECT_EQ(f.err, missing + ": No such file or directory\n");
  f = expect_failure([&] { read(dir.path()); });
  EXPECT_EQ(f.err, dir.path() + ": Is a directory\n");
  long a, b, c;
  f = expect_failure([&] { nol_ll(dir.path().c_str(), &a, &b, &c); });
  EXPECT_EQ(f.err, dir.path() + ": Is a directory\n");
}

TEST(ExampleFile, ProgressAtVerbosityOneOnly) {
  temp_dir dir;
  std::string text;
  for (int i = 0; i < 250; ++i) text += "0 qid:1 1:1\n";
  const std::string path = dir.write("p.dat", text);
  for (int level : {0, 1}) {
    verbosity = level;
    ::testing::internal::CaptureStdout();
    const auto f = read(path);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    verbosity = 0;
    EXPECT_EQ(f.count, 250);
    EXPECT_EQ(out, level == 0 ? ""
                              : "Scanning examples...done\nReading examples into memory..."
                                "100..200..OK. (250 examples read)\n");
  }
  verbosity = 1;
  const std::string missing = dir.file("missing.dat");
  const failure f = expect_failure([&] { read(missing); });
  verbosity = 0;
  EXPECT_EQ(f.out, "Scanning examples...");
}

// A file of several read blocks, with lines that cross block boundaries and
// one line longer than a block, reads like its lines parsed one by one.
TEST(ExampleFile, LargeFileMatchesLineByLineParsing) {
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  while (bytes < (5u << 20)) {
    std::string line;
    const unsigned kind = rng() % 20;
    if (kind == 0) {
      line = "# comment " + std::to_string(rng());
    } else {
      line = std::to_string(static_cast<int>(rng() % 3) - 1) + " qid:" + std::to_string(rng() % 1000);
      if (kind == 1) line += " cost:" + std::to_string(rng() % 7) + ".5";
      const int features = lines.size() == 1234 ? 300000 : static_cast<int>(rng() % 120);
      int f = 0;
      for (int i = 0; i < features; ++i) {
        f += 1 + static_cast<int>(rng() % 9);
        line += " " + std::to_string(f) + ":" + std::to_string(rng() % 100000) + "e-" +
                std::to_string(rng() % 4) + (rng() % 2 ? "" : "1");
      }
      if (kind == 2) line += " # doc " + std::to_string(lines.size());
      if (kind == 3) line += "\r";
    }
    bytes += line.size() + 1;
    lines.push_back(line);
  }
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  text.pop_back();  // the last line has no line end

  temp_dir dir;
  const auto f = read(dir.write("big.dat", text));
  long n = 0, highest = 0;
  for (const std::string& l : lines) {
    if (l[0] == '#') continue;
    SCOPED_TRACE(n);
    ASSERT_LT(n, f.count);
    const parsed_line p = parse(l, nullptr, static_cast<long>(l.size()));
    const document& d = *f.docs[static_cast<std::size_t>(n)];
    EXPECT_EQ(d.docnum, n);
    EXPECT_EQ(d.qid, p.qid);
    EXPECT_EQ(d.cost, p.cost);
    EXPECT_EQ(f.targets[static_cast<std::size_t>(n)], p.target);
    EXPECT_STREQ(d.vectors->comment.get(), p.comment.c_str());
    ASSERT_TRUE(same_words(words_of(d), p.words));
    if (!p.words.empty()) highest = std::max<long>(highest, p.words.back().featnum);
    ++n;
  }
  EXPECT_EQ(f.count, n);
  EXPECT_EQ(f.max_feature, highest);

  long count, blanks, longest;
  nol_ll(dir.file("big.dat").c_str(), &count, &blanks, &longest);
  EXPECT_EQ(count, static_cast<long>(lines.size()));  // the last line has no line end
  std::size_t most = 0, widest = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t ends = i + 1 < lines.size() ? 1 : 0;
    std::size_t spaces = ends;
    for (char c : lines[i]) spaces += space_or_null(static_cast<unsigned char>(c));
    most = std::max(most, spaces);
    widest = std::max(widest, lines[i].size() + ends);
  }
  EXPECT_EQ(blanks, static_cast<long>(most));
  EXPECT_EQ(longest, static_cast<long>(widest));
}

// The word arrays of all files read share storage that outlives the
// documents: reading more files, and releasing documents, leaves the words
// of the documents still held intact.
TEST(ExampleFile, WordsOfEarlierFilesStayIntact) {
  temp_dir dir;
  std::vector<file_contents> files;
  std::vector<std::vector<std::vector<word>>> expected;
  for (int i = 0; i < 6; ++i) {
    std::string text;
    for (int d = 0; d < 200 + 300 * i; ++d) {
      text.append(std::to_string(d % 2)).append(" qid:").append(std::to_string(d / 10));
      for (int k = 1; k <= 1 + (d + i) % 40; ++k) {
        text.append(" ").append(std::to_string(k * (i + 2))).append(":");
        text.append(std::to_string(d + k + i)).append(".25");
      }
      text.append("\n");
    }
    files.push_back(read(dir.write("f" + std::to_string(i) + ".dat", text)));
    expected.emplace_back();
    for (const auto& d : files.back().docs) expected.back().push_back(words_of(*d));
    if (i == 2) files[1].docs.clear();
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(files[i].docs.size(), i == 1 ? 0u : expected[i].size());
    for (std::size_t d = 0; d < files[i].docs.size(); ++d)
      ASSERT_TRUE(same_words(words_of(*files[i].docs[d]), expected[i][d])) << d;
  }
}

TEST(ExampleFile, MeasuringPass) {
  temp_dir dir;
  long lines, blanks, longest;
  nol_ll(dir.write("m.dat", "1 2:1\n\n1 2:1 3:1").c_str(), &lines, &blanks, &longest);
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(blanks, 2);
  EXPECT_EQ(longest, 9);
  nol_ll(dir.write("e.dat", "").c_str(), &lines, &blanks, &longest);
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(blanks, 0);
  EXPECT_EQ(longest, 0);
  nol_ll(dir.write("t.dat", std::string("a\0\tb c\n\n", 8)).c_str(), &lines, &blanks, &longest);
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(blanks, 4);
  EXPECT_EQ(longest, 7);
}

// ---------------------------------------------------------------------------
// Reading on several threads: the file is cut into byte ranges at arbitrary
// places, so every split must give what one pass gives.

// Sets the reader's thread count for one scope.
class worker_thread_setting {
 public:
  explicit worker_thread_setting(int threads) : saved_(worker_threads) { worker_threads = threads; }
  ~worker_thread_setting() { worker_threads = saved_; }
  worker_thread_setting(const worker_thread_setting&) = delete;
  worker_thread_setting& operator=(const worker_thread_setting&) = delete;

 private:
  int saved_;
};

void expect_same_contents(const file_contents& a, const file_contents& b) {
  ASSERT_EQ(a.count, b.count);
  EXPECT_EQ(a.max_feature, b.max_feature);
  EXPECT_EQ(a.targets, b.targets);
  for (std::size_t i = 0; i < a.docs.size(); ++i) {
    SCOPED_TRACE(i);
    const document& x = *a.docs[i];
    const document& y = *b.docs[i];
    EXPECT_EQ(y.docnum, static_cast<int32_t>(i));
    EXPECT_EQ(y.gram_index, static_cast<int32_t>(i));
    EXPECT_EQ(x.qid, y.qid);
    EXPECT_EQ(x.sid, y.sid);
    EXPECT_EQ(x.cost, y.cost);
    EXPECT_STREQ(x.vectors->comment.get(), y.vectors->comment.get());
    ASSERT_TRUE(same_words(words_of(x), words_of(y)));
  }
}

// Lines of every kind, one longer than a range of the file, and comment
// lines in a row; the last line has no line end.
std::string mixed_file(std::size_t bytes) {
  std::mt19937 rng(11);
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) {
    const unsigned kind = rng() % 12;
    if (kind == 0) {
      text += "# comment " + std::to_string(rng()) + "\n";
      continue;
    }
    text += std::to_string(static_cast<int>(rng() % 2)) + " qid:" + std::to_string(n / 9);
    if (kind == 1) text += " cost:" + std::to_string(rng() % 9) + ".25 sid:" + std::to_string(1 + rng() % 5);
    const int features = n == 40 ? 60000 : static_cast<int>(rng() % 60);
    for (int i = 0, f = 0; i < features; ++i) {
      f += 1 + static_cast<int>(rng() % 5);
      text.append(" ").append(std::to_string(f)).append(":0.").append(std::to_string(rng() % 10000));
    }
    if (kind == 2) text.append(" # doc ").append(std::to_string(n));
    if (kind == 3) text += " # a comment # with two marks";
    text += kind == 4 ? "\r\n" : "\n";
  }
  text += "1 qid:99999 3:1 # last";
  return text;
}

TEST(ExampleFileThreads, EverySplitReadsLikeOnePass) {
  temp_dir dir;
  const std::string big = dir.write("big.dat", mixed_file(3u << 20));
  const std::string tiny = dir.write("tiny.dat", "1 1:1");
  const std::string comments = dir.write("comments.dat", "# a\n# b\n# c\n");
  std::string long_line = "0 qid:1";
  for (int i = 1; i <= 20000; ++i) long_line.append(" ").append(std::to_string(i)).append(":1");
  const std::string one_long = dir.write("long.dat", "1 1:1\n" + long_line + "\n0 2:1\n");
  // 60 lines of 13 bytes: most splits cut exactly at a line start.
  std::string even;
  for (int i = 10; i < 70; ++i) even.append("0 qid:").append(std::to_string(i)).append(" 1:1\n");
  const std::string uniform = dir.write("uniform.dat", even);
  for (const std::string& path : {big, tiny, comments, one_long, uniform}) {
    SCOPED_TRACE(path);
    file_contents single;
    {
      worker_thread_setting one(1);
      single = read(path);
    }
    for (int threads : {2, 3, 4, 5, 6, 7, 16, 0}) {
      SCOPED_TRACE(threads);
      worker_thread_setting setting(threads);
      expect_same_contents(single, read(path));
    }
  }
}

// A pipe cannot be read at offsets: it is read front to back, whatever the
// thread setting.
TEST(ExampleFileThreads, PipesAreReadInOnePass) {
  temp_dir dir;
  const std::string text = mixed_file(2u << 20);
  file_contents expected;
  {
    worker_thread_setting one(1);
    expected = read(dir.write("plain.dat", text));
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  worker_thread_setting four(4);
  const file_contents piped = read("/dev/fd/" + std::to_string(fds[0]));
  writer.join();
  ::close(fds[0]);
  expect_same_contents(expected, piped);
}

TEST(ExampleFileThreads, ProgressTextsAreThoseOfOnePass) {
  temp_dir dir;
  std::string text;
  for (int i = 0; i < 1050; ++i) text += (i % 7 ? "0 qid:1 1:1\n" : "# c\n0 qid:2 2:1\n");
  const std::string path = dir.write("p.dat", text);
  worker_thread_setting setting(5);
  verbosity = 1;
  ::testing::internal::CaptureStdout();
  const auto f = read(path);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  verbosity = 0;
  EXPECT_EQ(f.count, 1050);
  EXPECT_EQ(out,
            "Scanning examples...done\nReading examples into memory..."
            "100..200..300..400..500..600..700..800..900..1000..OK. (1050 examples read)\n");
}

// A failure in any range, or in several, reports what one pass reports:
// the first failure of the file, after the progress counts before it.
TEST(ExampleFileThreads, TheFirstFailureOfTheFileIsReported) {
  struct fault_case {
    std::size_t line;     // where the first fault goes, of 400 lines
    std::string text;
    bool second_fault;    // a later fault too, in another range
  };
  const fault_case cases[] = {
      {0, "", true},     {137, "", true},     {250, "1 3:1 2:1", false}, {399, "0 qid:1 x:1", false},
      {301, "  ", true}, {220, "1 100000000:1", true},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text;
    for (std::size_t i = 0; i < 400; ++i) {
      if (i == c.line)
        text += c.text + "\n";
      else if (c.second_fault && i == c.line + 150)
        text += "0 7:1 7:2\n";
      else
        text += "0 qid:" + std::to_string(i / 10) + " 1:0.5 9:1\n";
    }
    temp_dir dir;
    const std::string path = dir.write("f.dat", text);
    const auto run = [&](int threads) {
      return expect_failure([&] {
        worker_threads = threads;
        verbosity = 1;
        errno = EAGAIN;
        read(path);
      });
    };
    const failure one = run(1);
    EXPECT_NE(one.out.find("Reading examples into memory..."), std::string::npos);
    // A line that does not parse is no system call's failure, whatever
    // errno a thread that could not be started has left.
    if (!one.err.empty()) {
      EXPECT_EQ(one.err.substr(one.err.find(": ")), ": Success\n");
    }
    for (int threads : {2, 4, 9}) {
      SCOPED_TRACE(threads);
      const failure many = run(threads);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.err, one.err);
    }
  }
}

// A file of several megabytes is cut into more ranges than threads, which
// the threads take in turn: faults in ranges taken late, by whichever
// thread came free, still report the first failure of the file.
TEST(ExampleFileThreads, RangesTakenInTurnReportTheFirstFailure) {
  const std::string text = mixed_file(6u << 20);
  temp_dir dir;
  for (const double at : {0.55, 0.97}) {
    SCOPED_TRACE(at);
    std::string faulty = text;
    const std::size_t line = faulty.find('\n', static_cast<std::size_t>(static_cast<double>(faulty.size()) * at)) + 1;
    faulty.insert(line, "0 qid:1 5:1 4:1\n");
    const std::size_t later = faulty.find('\n', line + (200u << 10)) + 1;
    if (later > 0) faulty.insert(later, "0 qid:1 x:1\n");
    const std::string path = dir.write("f.dat", faulty);
    const auto run = [&](int threads) {
      return expect_failure([&] {
        worker_threads = threads;
        verbosity = 1;
        read(path);
      });
    };
    const failure one = run(1);
    EXPECT_NE(one.err.find("Features must be in increasing order!!!"), std::string::npos);
    for (int threads : {2, 3}) {
      SCOPED_TRACE(threads);
      const failure many = run(threads);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.err, one.err);
    }
  }
}

}  // namespace
}  // namespace korvan

namespace korvan {
namespace {

// ---------------------------------------------------------------------------
// Compressed files: told by their first bytes, read as their text.

struct compressor {
  compression format;
  const char* command;  // writes the compressed form of $1 to $2
};

const compressor compressors[] = {
    {compression::gzip, "gzip -c \"$1\" > \"$2\""},
    {compression::zstd, "zstd -q -c \"$1\" > \"$2\""},
};

// Compresses `from` into `to` with the format's tool; false when the tool or
// the format is not there (the test is then skipped).
bool compress(const compressor& c, const std::string& from, const std::string& to) {
  if (!reads_compression(c.format)) return false;
  const std::string command = std::string("set -- \"") + from + "\" \"" + to + "\"; " + c.command + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

class piece_size_setting {
 public:
  explicit piece_size_setting(std::size_t size) : saved_(compressed_piece_size) { compressed_piece_size = size; }
  ~piece_size_setting() { compressed_piece_size = saved_; }
  piece_size_setting(const piece_size_setting&) = delete;
  piece_size_setting& operator=(const piece_size_setting&) = delete;

 private:
  std::size_t saved_;
};

TEST(CompressedFile, FormatIsToldByTheFirstBytes) {
  const unsigned char gz[] = {0x1f, 0x8b, 8, 0}, zst[] = {0x28, 0xb5, 0x2f, 0xfd}, text[] = {'1', ' ', '1', ':'};
  EXPECT_EQ(compression_of(gz, 4), compression::gzip);
  EXPECT_EQ(compression_of(zst, 4), compression::zstd);
  EXPECT_EQ(compression_of(zst, 3), compression::none);  // too short to be one
  EXPECT_EQ(compression_of(text, 4), compression::none);
  EXPECT_EQ(compression_of(gz, 1), compression::none);
}

// Small pieces cut the text in many places (one line is longer than a
// piece), threads cut every piece again; concatenated members and frames
// read as the concatenated text, and so does a name that says nothing.
TEST(CompressedFile, ReadsLikeThePlainFile) {
  temp_dir dir;
  const std::string text = mixed_file(3u << 20);
  const std::string plain = dir.write("plain.dat", text);
  const std::string twice = dir.write("twice.dat", text + "\n" + text);
  const file_contents expected = read(plain), expected_twice = read(twice);
  for (const compressor& c : compressors) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const std::string packed = dir.file("packed.dat");
    if (!compress(c, plain, packed)) GTEST_SKIP() << "no compressor for this format";
    const std::string half = dir.write("half.dat", text + "\n");
    const std::string packed_half = dir.file("half.packed");
    ASSERT_TRUE(compress(c, half, packed_half));
    const std::string packed_twice = dir.write("twice.packed", read_file(packed_half) + read_file(packed));
    for (std::size_t piece : {std::size_t{128} << 20, std::size_t{64} << 10}) {
      for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(piece) + " " + std::to_string(threads));
        const piece_size_setting p(piece);
        const worker_thread_setting t(threads);
        expect_same_contents(read(packed), expected);
        expect_same_contents(read(packed_twice), expected_twice);
      }
    }
  }
}

// A stream cut short or damaged is refused naming the file, also when a
// line before the damage does not parse (damage may show as such a line
// long before the checksum at the stream's end); in a whole stream such a
// line is reported as in the plain file.
TEST(CompressedFile, TruncatedOrCorruptStreamsAreRefused) {
  temp_dir dir;
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "0 qid:" + std::to_string(i / 10) + " 1:0.5 " + std::to_string(2 + i % 97) + ":1\n";
  const std::string plain = dir.write("plain.dat", text);
  const std::string bad_line = dir.write("bad.dat", "0 qid:1 3:x\n" + text);
  for (const compressor& c : compressors) {
    const char* name = c.format == compression::gzip ? "gzip" : "zstd";
    SCOPED_TRACE(name);
    const std::string packed = dir.file("packed");
    if (!compress(c, plain, packed)) GTEST_SKIP() << "no compressor for this format";
    const std::string bytes = read_file(packed);
    const std::string cut = dir.write("cut", bytes.substr(0, bytes.size() / 2));
    std::string damaged_bytes = bytes;
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i) damaged_bytes[i] = static_cast<char>(~damaged_bytes[i]);
    const std::string damaged = dir.write("damaged", damaged_bytes);
    const std::string packed_bad = dir.file("bad.packed");
    ASSERT_TRUE(compress(c, bad_line, packed_bad));
    const std::string cut_bad = dir.write("cut_bad", read_file(packed_bad).substr(0, bytes.size() / 2));
    const failure parse_error = expect_failure([&] { read(bad_line); });

    for (int threads : {1, 3}) {
      SCOPED_TRACE(threads);
      const auto run = [&](const std::string& path) {
        return expect_failure([&] {
          compressed_piece_size = 64 << 10;
          worker_threads = threads;
          read(path);
        });
      };
      EXPECT_EQ(run(cut).out, "\nCompressed file " + cut + " is truncated: its " + name + " stream ends early\n");
      const std::string corrupt = "\nCompressed file " + damaged + " is corrupt (" + name + ": ";
      EXPECT_EQ(run(damaged).out.substr(0, corrupt.size()), corrupt);
      const failure f = run(packed_bad);
      EXPECT_EQ(f.out, parse_error.out);
      EXPECT_EQ(f.err, parse_error.err);
      // Damage behind such a line is what is reported.
      EXPECT_EQ(run(cut_bad).out, "\nCompressed file " + cut_bad + " is truncated: its " + name + " stream ends early\n");
    }
  }
}

}  // namespace
}  // namespace korvan
