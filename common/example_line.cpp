#include "common/example_line.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/example_reader.h"
#include "common/fatal.h"
#include "common/number_parse.h"

namespace korvan {

namespace {

constexpr long query_id_min = INT32_MIN;
constexpr long id_max = INT32_MAX;

// Error reports are rare and end the read: keep them out of the hot code.
// A line that does not parse is no system call's failure: its perror-form
// messages carry errno 0, whatever an earlier call left there.
[[noreturn, gnu::cold, gnu::noinline]] void fail_line(const char* message, const char* line) {
  fail_with(1, [&](failure_report& r) {
    r.perror(message, 0);
    r.printf("LINE: ");
    report_line_content(r, line);
    r.printf("\n");
  });
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_token(const char* line, const char* token,
                                                      const char* token_end) {
  fail_with(1, [&](failure_report& r) {
    r.perror("Cannot parse feature/value pair!!!\n", 0);
    r.printf("'%.*s' in LINE: ", static_cast<int>(token_end - token), token);
    report_line_content(r, line);
    r.printf("\n");
  });
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_feature_limit(const char* line) {
  fail_with(1, [&](failure_report& r) {
    r.printf("\nMaximum feature number exceeds limit defined in MAXFEATNUM!\n");
    r.printf("LINE: ");
    report_line_content(r, line);
    r.printf("\n");
  });
}

const char* token_end(const char* p) {
  while (char_class(*p) == char_token) ++p;
  return p;
}

void check_token_length(const char* line, const char* token, const char* end) {
  if (end - token > token_limit) fail_line("Tokens must be at most 999 characters long!!!\n", line);
}

// The target: any real number that is the whole first token.
const char* parse_target(const char* line, const char* token, double* target) {
  if (const char* end = parse_short_decimal(token, target)) return end;
  const char* end = token_end(token);
  if (std::memchr(token, ':', static_cast<std::size_t>(end - token)))
    fail_line("Line must start with label or 0!!!\n", line);
  check_token_length(line, token, end);
  if (!parse_real_token(token, end, target)) fail_line("Line must start with a number!!!\n", line);
  // nan and inf are numbers to the grammar, but a ranking or a model built
  // on them means nothing.
  if (!std::isfinite(*target)) fail_line("Line must start with a finite number!!!\n", line);
  return end;
}

struct feature_list {
  word* words;
  long count;
  long last;  // kept wide: numbers beyond 32 bits must still compare right
};

[[noreturn, gnu::cold, gnu::noinline]] void fail_feature_number(const char* line, long number) {
  if (number < 1) fail_line("Feature numbers must be larger or equal to 1!!!\n", line);
  fail_line("Features must be in increasing order!!!\n", line);
}

inline void append_feature(const char* line, feature_list* f, long number, float value) {
  // `last` is 0 before the first feature, so one test covers both faults.
  if (number <= f->last) [[unlikely]]
    fail_feature_number(line, number);
  // A number beyond 32 bits wraps here, but it is above MAXFEATNUM as well,
  // which refuses the line before anyone sees the word.
  f->words[f->count].featnum = static_cast<int32_t>(number);
  f->words[f->count].value = value;
  ++f->count;
  f->last = number;
}

void set_query_id(const char* line, long number, line_fields* out) {
  if (number < query_id_min || number > id_max)
    fail_line("Query-id must lie between -2147483648 and 2147483647!!!\n", line);
  out->qid = number;
}

// Any token the fast paths did not take.
const char* parse_token(const char* line, const char* token, feature_list* f, line_fields* out) {
  const char* end = token_end(token);
  check_token_length(line, token, end);
  const token_fields t = classify_token(token, end);
  switch (t.kind) {
    case token_kind::qid:
      set_query_id(line, t.number, out);
      break;
    case token_kind::sid:
      if (t.number < 1) fail_line("Slack-id must be greater or equal to 1!!!\n", line);
      if (t.number > id_max) fail_line("Slack-id must be at most 2147483647!!!\n", line);
      out->sid = t.number;
      break;
    case token_kind::cost:
      // Costs are summed over whole files: one beyond a float's range
      // would turn the sums into infinities.
      if (!std::isfinite(static_cast<float>(t.value)))
        fail_line("Costs must be finite numbers within the range of a 32-bit float!!!\n", line);
      out->cost = t.value;
      break;
    case token_kind::feature: {
      const float value = static_cast<float>(t.value);
      // A value beyond the float's range is stored as an infinity.
      if (!std::isfinite(value))
        fail_line("Feature values must be finite numbers within the range of a 32-bit float!!!\n", line);
      append_feature(line, f, t.number, value);
      break;
    }
    case token_kind::invalid:
      fail_token(line, token, end);
  }
  return end;
}

// Up to 18 digits cannot overflow a long.
constexpr long fast_digits = 18;

}  // namespace

void report_line_content(failure_report& report, const char* line) {
  const char* end = line;
  while (*end != '\n' && *end != '\0' && *end != '#') ++end;
  report.write(line, static_cast<std::size_t>(end - line));
}

namespace {

// Where the point (if any) and the end of a feature value lie in the eight
// bytes that hold it, for the commonest unsigned shapes: digits with at
// most one point inside ("3", "12", "0.5", "0.7633", "12.345"), at most
// seven bytes, then a character that ends the token. A file's values mostly
// share one layout, so the parser keeps the last one and first checks the
// next value against it: the value's end is then known before its bytes
// are looked at, and the next token's address does not wait for a count of
// its digits (which made the processor wait on every token). The mantissa
// holds every digit, leading and trailing zeros too, and the scale is the
// count of digits after the point, as the short decimal gives them, so the
// float is the same.
class decimal_layout {
 public:
  // Takes the layout of the value in x, or returns false when the value
  // has none of the shapes above (the character loop takes it then).
  bool learn(std::uint64_t x) {
    const std::uint64_t low = x & (0x7f * ones);
    // The high bit of every byte that is no digit: a byte is a digit when
    // its high bit is clear, it is not above '9' (+0x46 leaves the high
    // bit clear) and not below '0' (+0x50 sets it); the sums stay within
    // their bytes, so the mask is exact.
    const std::uint64_t not_digit = (x | (low + 0x46 * ones) | ~(low + 0x50 * ones)) & (0x80 * ones);
    const int first = std::countr_zero(not_digit) >> 3;  // 8 when all are digits
    const bool point = first < 8 && static_cast<char>(x >> (8 * (first & 7))) == '.';
    const int end = point ? std::countr_zero(not_digit & (not_digit - 1)) >> 3 : first;
    if (first == 0 || end > 7 || (point && end == first + 1) ||
        char_class(static_cast<char>(x >> (8 * (end & 7)))) == char_token)
      return false;
    const std::uint64_t inside = (std::uint64_t{1} << (8 * end)) - 1;
    const std::uint64_t point_byte = point ? std::uint64_t{0xff} << (8 * first) : 0;
    pattern_ = (0x30 * ones & inside & ~point_byte) | ('.' * ones & point_byte);
    bias_ = (0x76 * ones & inside & ~point_byte) | (0x7f * ones & point_byte);
    inside_ = 0x80 * ones & inside;
    below_ = point ? (std::uint64_t{1} << (8 * first)) - 1 : ~std::uint64_t{0};
    end_ = end;
    shift_ = 8 * (8 - end + point);
    fraction_ = point ? end - first - 1 : 0;
    return true;
  }

  // Whether the value in x has this layout: its digits, less '0', and its
  // point, less '.', are the bytes that the bias keeps below 0x80.
  bool matches(std::uint64_t x) const {
    const std::uint64_t y = x ^ pattern_;
    return ((y | ((y & 0x7f * ones) + bias_)) & inside_) == 0 &&
           char_class(static_cast<char>(x >> (8 * end_))) != char_token;
  }

  int length() const { return end_; }

  // The float of the value in x, which has this layout: the one
  // short_decimal_float gives for its mantissa and scale, through the same
  // steps, those of an integer included (scaled by 10^0).
  float value(std::uint64_t x) const {
    // The digits close up over the point (which became a zero byte) and
    // move to the high bytes, the most significant first, above zeros;
    // three products then add neighbours pairwise into the whole number.
    std::uint64_t v = x ^ pattern_;
    v = (v & below_) | ((v >> 8) & ~below_);
    v <<= shift_;
    v = ((v * (10 * 256 + 1)) >> 8) & 0x00ff00ff00ff00ffu;
    v = ((v * (100 * 65536 + 1)) >> 16) & 0x0000ffff0000ffffu;
    v = (v * (10000 * (std::uint64_t{1} << 32) + 1)) >> 32;
    return static_cast<float>(scaled_for_float(static_cast<double>(v), fraction_));
  }

 private:
  static constexpr std::uint64_t ones = 0x0101010101010101u;

  // Until a layout is learnt, every byte is out of bounds.
  std::uint64_t pattern_ = 0, bias_ = 0x80 * ones, inside_ = 0x80 * ones, below_ = 0;
  int end_ = 0, shift_ = 0, fraction_ = 0;
};

// The parser; `readable` (when not null) bounds the bytes that may be read
// ahead of the line's own, at least eight of them before it.
template <bool Bounded>
bool parse_line(const char* line, word* words, long max_words, line_fields* out, const char* readable) {
  const char* p = line;
  while (char_class(*p) == char_blank) ++p;
  if (char_class(*p) == char_end) return false;

  out->qid = 0;
  out->sid = 0;
  out->cost = 1.0;
  p = parse_target(line, p, &out->target);

  feature_list f{words, 0, 0};
  [[maybe_unused]] decimal_layout layout;
  for (;;) {
    while (char_class(*p) == char_blank) ++p;
    if (char_class(*p) == char_end || f.count == max_words) break;
    const char* const token = p;
    if (is_digit(*p)) {
      // number:value, the bulk of every file
      unsigned long number = 0;
      do number = number * 10 + static_cast<unsigned>(*p++ - '0');
      while (is_digit(*p));
      short_decimal value;
      const char* end;
      // The layout reads the text's bytes as the low-to-high bytes of a word.
      if constexpr (Bounded && std::endian::native == std::endian::little) {
        if (*p == ':' && p - token <= fast_digits && readable - p > 8) {
          std::uint64_t x;
          std::memcpy(&x, p + 1, sizeof x);  // little-endian: byte k of the text is bits 8k..8k+7
          if (layout.matches(x) || layout.learn(x)) {
            append_feature(line, &f, static_cast<long>(number), layout.value(x));
            p += 1 + layout.length();
            continue;
          }
        }
      }
      // A short decimal lies well within a float's range (below 10^38), so
      // only the general road checks that a value is finite.
      if (*p == ':' && p - token <= fast_digits && (end = scan_short_decimal(p + 1, &value))) {
        append_feature(line, &f, static_cast<long>(number), short_decimal_float(value));
        p = end;
        continue;
      }
    } else if (p[0] == 'q' && p[1] == 'i' && p[2] == 'd' && p[3] == ':' && is_digit(p[4])) {
      p += 4;
      long number = 0;
      do number = number * 10 + (*p++ - '0');
      while (is_digit(*p) && p - token < 4 + fast_digits);
      if (char_class(*p) != char_token) {
        set_query_id(line, number, out);
        continue;
      }
    }
    p = parse_token(line, token, &f, out);
  }
  words[f.count].featnum = 0;
  words[f.count].value = 0;
  if (f.last > MAXFEATNUM) fail_feature_limit(line);
  out->features = f.count;
  out->last_feature = f.last;
  out->stop = p;
  return true;
}

}  // namespace

bool parse_example_line(const char* line, word* words, long max_words, line_fields* out) {
  return parse_line<false>(line, words, max_words, out, nullptr);
}

bool parse_example_line(const char* line, word* words, long max_words, line_fields* out, const char* readable) {
  return parse_line<true>(line, words, max_words, out, readable);
}

bool space_or_null(int c) { return c == 0 || c == ' ' || (c >= '\t' && c <= '\r'); }

long read_word(const char* in, char* out) {
  const char* p = in;
  while (*p && space_or_null(static_cast<unsigned char>(*p))) ++p;
  long copied = 0;
  for (; !space_or_null(static_cast<unsigned char>(*p)); ++p)
    if (copied < token_limit) out[copied++] = *p;
  out[copied] = '\0';
  return p - in;
}

int parse_document(char* line, word* words, double* target, long* qid, long* sid, double* cost,
                   long* word_count, long max_words, char** comment) {
  *qid = 0;
  *sid = 0;
  *cost = 1.0;
  *comment = nullptr;
  // Cut the comment off and drop the line end.
  char* c = line;
  for (; *c; ++c) {
    if (*c == '\n') {
      *c = '\0';
      break;
    }
    if (*c == '#' && !*comment) {
      *c = '\0';
      *comment = c + 1;
    }
  }
  if (!*comment) *comment = c;

  line_fields f;
  if (!parse_example_line(line, words, max_words, &f)) return 0;
  *target = f.target;
  *qid = f.qid;
  *sid = f.sid;
  *cost = f.cost;
  *word_count = f.features + 1;
  return 1;
}

}  // namespace korvan
