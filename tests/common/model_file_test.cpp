#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/dense.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/model.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using test::read_file;
using test::temp_dir;

const std::string fixtures = std::string(KORVAN_FIXTURES) + "/models/";

std::vector<word> words_of(const std::vector<std::pair<int, float>>& entries) {
  std::vector<word> w;
  for (auto [f, v] : entries) w.push_back({f, v});
  w.push_back({0, 0});
  return w;
}

svector_list vec(const std::vector<std::pair<int, float>>& entries, const char* comment = nullptr,
                 int tag = 0, double factor = 1.0) {
  const auto w = words_of(entries);
  svector_list v = create_svector(w.data(), comment, factor);
  v->kernel_tag = tag;
  return v;
}

// A model as the optimizer leaves it: documents owned elsewhere are borrowed
// in the real thing, owned here for simplicity.
struct model_builder {
  std::unique_ptr<model> m = std::make_unique<model>();
  model_builder(int kernel_type, long highest_feature) {
    m->kernel.kernel_type = kernel_type;
    m->highest_feature = highest_feature;
    m->training_doc_count = 10;
    m->sv_count = 1;
    m->support_vectors.emplace_back();
    m->alphas.push_back(0.0);
  }
  model_builder& add(double alpha, svector_list list, int docnum = 0) {
    m->support_vectors.push_back(adopt(create_example(docnum, 3, 1, 0.5, std::move(list))));
    m->alphas.push_back(alpha);
    ++m->sv_count;
    return *this;
  }
};

std::unique_ptr<document> query(const std::vector<std::pair<int, float>>& entries, int tag = 0) {
  return create_example(0, 0, 0, 1.0, vec(entries, nullptr, tag));
}

std::vector<double> scores(model* m) {
  std::vector<double> s;
  for (const auto& q : {std::vector<std::pair<int, float>>{{1, 1.0f}, {4, 2.0f}},
                        {{2, -1.5f}, {3, 0.5f}, {9, 1.0f}},
                        {{7, 0.25f}}}) {
    s.push_back(classify_example(m, query(q).get()));
    s.push_back(classify_example(m, query(q, 5).get()));
  }
  return s;
}

// The process's standard output joins its standard error, so that a death
// test can match the messages written to either.
void stdout_to_stderr() { ::dup2(STDERR_FILENO, STDOUT_FILENO); }

TEST(ModelFile, FixturesRoundTripByteForByte) {
  temp_dir dir;
  for (const char* name : {"linear.model", "poly.model"}) {
    const std::string original = fixtures + name;
    auto m = read_model(original.c_str());
    const std::string copy = dir.file(name);
    write_model(copy.c_str(), m.get());
    EXPECT_EQ(read_file(copy), read_file(original)) << name;
    auto again = read_model(copy.c_str());
    EXPECT_EQ(scores(again.get()), scores(m.get())) << name;
  }
}

TEST(ModelFile, ReadsEveryFieldOfTheHeaderAndTheSupportVectors) {
  auto m = read_model((fixtures + "poly.model").c_str());
  EXPECT_EQ(m->kernel.kernel_type, 1);
  EXPECT_EQ(m->kernel.degree, 2);
  EXPECT_EQ(m->kernel.rbf_gamma, 1.0);
  EXPECT_EQ(m->kernel.coef_lin, 0.5);
  EXPECT_EQ(m->kernel.coef_const, 1.0);
  EXPECT_EQ(m->kernel.custom, "my kernel");
  EXPECT_EQ(m->highest_feature, 9);
  EXPECT_EQ(m->training_doc_count, 40);
  EXPECT_EQ(m->sv_count, 4);
  EXPECT_EQ(m->threshold, 0.25);
  ASSERT_EQ(m->support_vectors.size(), 4u);
  ASSERT_EQ(m->alphas.size(), 4u);
  EXPECT_FALSE(m->support_vectors[0]);
  EXPECT_TRUE(m->doc_index.empty());
  EXPECT_TRUE(m->linear_weights.empty());
  EXPECT_EQ(m->alphas[2], -0.5);
  const document* d = m->support_vectors[2].get();
  EXPECT_EQ(d->docnum, -1);
  EXPECT_EQ(d->qid, 0);
  EXPECT_EQ(d->sid, 0);
  EXPECT_EQ(d->cost, 0.0);
  EXPECT_EQ(d->gram_index, -1);
  const svector* v = d->vectors.get();
  EXPECT_EQ(v->kernel_tag, 5);
  EXPECT_EQ(v->factor, 1.0);
  EXPECT_STREQ(v->comment.get(), " a comment");
  EXPECT_EQ(v->words[0].featnum, 2);
  EXPECT_EQ(v->words[1].featnum, 9);
  EXPECT_EQ(v->words[1].value, -3.0f);
  EXPECT_EQ(v->words[2].featnum, 0);
  EXPECT_EQ(m->support_vectors[1]->vectors->kernel_tag, 0);
}

// Every number of a support-vector line is printed exactly as %.32g and
// %.8g print it, including values that need all 32 digits, subnormals,
// huge exponents and negative zero.
TEST(ModelFile, SupportVectorLinesMatchPrintfToTheByte) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-320, 300);
  const std::vector<double> special = {0.0, -0.0, 1.0, 1.0 / 3.0, 0.1, 4.9406564584124654e-324,
                                       1.7976931348623157e308, -2.5e-17, 123456789012345678.0};
  model_builder b(0, 1000);
  std::string expected_lines;
  char text[128];
  for (int i = 0; i < 300; ++i) {
    const double alpha = i < static_cast<int>(special.size())
                             ? special[static_cast<std::size_t>(i)]
                             : mantissa(rng) * std::pow(10.0, exponent(rng));
    std::vector<std::pair<int, float>> entries;
    for (int f = 1 + i % 3; f < 1000; f += 97 + i) {
      const float value = static_cast<float>(mantissa(rng) * std::pow(10.0, exponent(rng) % 38));
      entries.push_back({f, value});
    }
    const int tag = i % 4 == 0 ? i : 0;
    const double factor = i % 5 == 0 ? 0.5 : 1.0;
    b.add(alpha, vec(entries, i % 2 ? " c" : nullptr, tag, factor));
    std::snprintf(text, sizeof text, "%.32g ", alpha * factor);
    expected_lines += text;
    if (tag) {
      std::snprintf(text, sizeof text, "qid:%ld ", static_cast<long>(tag));
      expected_lines += text;
    }
    for (auto [f, v] : entries) {
      std::snprintf(text, sizeof text, "%ld:%.8g ", static_cast<long>(f), static_cast<double>(v));
      expected_lines += text;
    }
    expected_lines += i % 2 ? "# c\n" : "#\n";
  }
  temp_dir dir;
  const std::string file = dir.file("m");
  write_model(file.c_str(), b.m.get());
  const std::string written = read_file(file);
  std::size_t header_end = 0;
  for (int line = 0; line < 11; ++line) header_end = written.find('\n', header_end) + 1;
  EXPECT_EQ(written.substr(header_end), expected_lines);
}

TEST(ModelFile, CoefficientsReadBackExactlyAndTagsSurvive) {
  const std::vector<double> alphas = {1.0 / 3.0, -0.1, 1e-300, 4.9406564584124654e-324, -2.5e17};
  model_builder b(1, 9);
  for (std::size_t i = 0; i < alphas.size(); ++i)
    b.add(alphas[i], vec({{1, 0.5f}, {9, 0.1f}}, nullptr, static_cast<int>(i % 2) * 5));
  b.m->threshold = 0.125;
  temp_dir dir;
  const std::string file = dir.file("m");
  write_model(file.c_str(), b.m.get());
  auto m = read_model(file.c_str());
  ASSERT_EQ(m->sv_count, static_cast<long>(alphas.size()) + 1);
  for (std::size_t i = 0; i < alphas.size(); ++i) {
    EXPECT_EQ(m->alphas[i + 1], alphas[i]) << i;
    EXPECT_EQ(m->support_vectors[i + 1]->vectors->kernel_tag, static_cast<int>(i % 2) * 5);
  }
  EXPECT_EQ(scores(m.get()), scores(b.m.get()));
  EXPECT_NE(read_file(file).find("\n0.33333333333333331482961625624739 1:0.5 9:0.1 #\n"), std::string::npos);
  EXPECT_NE(read_file(file).find(" qid:5 1:0.5"), std::string::npos);
}

// Lists of several elements write one line per element, each with its own
// factor in the coefficient; a support vector without vectors writes none.
TEST(ModelFile, EveryListElementIsOneLineAndCountsOnLineTen) {
  model_builder b(0, 5);
  svector_list list = vec({{1, 1.0f}}, nullptr, 0, 2.0);
  list->next = vec({{2, 1.0f}}, " second", 0, -1.0);
  b.add(0.5, std::move(list));
  b.add(0.75, svector_list());
  temp_dir dir;
  const std::string file = dir.file("m");
  write_model(file.c_str(), b.m.get());
  const std::string text = read_file(file);
  EXPECT_NE(text.find("\n3 # number of support vectors plus 1 \n"), std::string::npos);
  EXPECT_NE(text.find(")\n1 1:1 #\n-0.5 2:1 # second\n"), std::string::npos);
  EXPECT_EQ(read_model(file.c_str())->sv_count, 3);
}

TEST(ModelFile, CustomTextsRoundTripAndKeepTheHeaderReadable) {
  temp_dir dir;
  for (const std::string custom : {"my kernel", "", " padded ", "a#b", "empty"}) {
    model_builder b(4, 6);
    b.m->kernel.custom = custom;
    b.m->training_doc_count = 17;
    b.add(1.0, vec({{6, 2.0f}}, nullptr, 1));
    const std::string file = dir.file("m");
    write_model(file.c_str(), b.m.get());
    EXPECT_NE(read_file(file).find("\n" + custom + "# kernel parameter -u \n"), std::string::npos);
    auto m = read_model(file.c_str());
    EXPECT_EQ(m->kernel.custom, custom);
    EXPECT_EQ(m->highest_feature, 6) << "'" << custom << "'";
    EXPECT_EQ(m->training_doc_count, 17) << "'" << custom << "'";
    EXPECT_EQ(m->sv_count, 2) << "'" << custom << "'";
  }
}

TEST(ModelFile, ProgressTextsAtVerbosityOne) {
  temp_dir dir;
  const std::string file = dir.file("m");
  auto m = read_model((fixtures + "poly.model").c_str());
  verbosity = 1;
  testing::internal::CaptureStdout();
  write_model(file.c_str(), m.get());
  read_model(file.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  verbosity = 0;
  EXPECT_EQ(out, "Writing model file...done\nReading model...OK. (3 support vectors read)\n");
}

// A compacted linear model holds one support vector with every non-zero
// weight as a 32-bit float.
TEST(ModelOps, CompactionFoldsTheWeightsIntoOneFloatVector) {
  model_builder b(0, 8);
  b.add(0.5, vec({{1, 1.0f}, {3, 0.1f}, {8, 2.0f}}, " first"));
  b.add(-0.25, vec({{1, 2.0f}, {5, 1.0f / 3.0f}}, nullptr, 0, 3.0));
  b.m->threshold = -0.5;
  auto c = compact_linear_model(b.m.get());
  // The argument stays as it was.
  EXPECT_EQ(b.m->sv_count, 3);
  EXPECT_TRUE(b.m->linear_weights.empty());
  ASSERT_EQ(c->sv_count, 2);
  ASSERT_EQ(c->support_vectors.size(), 2u);
  EXPECT_EQ(c->alphas, (std::vector<double>{0.0, 1.0}));
  EXPECT_TRUE(c->doc_index.empty());
  EXPECT_EQ(c->threshold, -0.5);
  const document* d = c->support_vectors[1].get();
  EXPECT_EQ(d->docnum, -1);
  EXPECT_EQ(d->gram_index, -1);
  EXPECT_EQ(d->cost, 0.0);
  const svector* v = d->vectors.get();
  EXPECT_EQ(v->next, nullptr);
  EXPECT_EQ(v->comment, nullptr);
  EXPECT_EQ(v->factor, 1.0);
  // Each weight is the double sum of alpha * factor * value, stored as float.
  const double w1 = 0.5 * 1.0 - 0.75 * 2.0;
  const double w3 = 0.5 * static_cast<double>(0.1f);
  const double w5 = -0.75 * static_cast<double>(1.0f / 3.0f);
  const double w8 = 0.5 * 2.0;
  const std::vector<std::pair<int, float>> expected = {
      {1, static_cast<float>(w1)}, {3, static_cast<float>(w3)}, {5, static_cast<float>(w5)},
      {8, static_cast<float>(w8)}};
  std::vector<std::pair<int, float>> got;
  for (const word* w = v->words.get(); w->featnum; ++w) got.push_back({w->featnum, w->value});
  EXPECT_EQ(got, expected);
  const std::vector<double> before = scores(b.m.get()), after = scores(c.get());
  // Dense weights ignore kernel tags, so only the untagged queries compare.
  for (std::size_t i = 0; i < before.size(); i += 2) EXPECT_NEAR(after[i], before[i], 1e-6) << i;
}

TEST(ModelOps, CompactedModelFileHasTwoOnLineTenAndNoZeroWeights) {
  model_builder b(0, 6);
  b.add(1.0, vec({{2, 1.5f}, {4, 1.0f}}));
  b.add(-1.0, vec({{4, 1.0f}, {6, 0.1f}}));
  auto c = compact_linear_model(b.m.get());
  temp_dir dir;
  const std::string file = dir.file("m");
  write_model(file.c_str(), c.get());
  const std::string text = read_file(file);
  EXPECT_NE(text.find("\n2 # number of support vectors plus 1 \n"), std::string::npos);
  EXPECT_EQ(text.substr(text.find("(starting with alpha*y)\n") + 24), "1 2:1.5 6:-0.1 #\n");
  // Read back, the dense weights are the compacted float values.
  auto m = read_model(file.c_str());
  add_weight_vector_to_linear_model(m.get());
  EXPECT_EQ(m->linear_weights,
            (std::vector<double>{0, 0, 1.5, 0, 0, 0, static_cast<double>(-0.1f)}));
  EXPECT_EQ(scores(m.get()), scores(c.get()));
}

TEST(ModelOps, CopyOwnsItsDocumentsAndWeights) {
  model_builder b(2, 4);
  b.add(0.5, vec({{1, 1.0f}}, " doc", 3), 7);
  b.add(-1.5, vec({{2, 1.0f}, {4, -1.0f}}), 9);
  b.m->support_vectors[1]->vectors->next = vec({{3, 2.0f}}, nullptr, 0, 0.5);
  add_dense_vector_to_svector(b.m->support_vectors[2]->vectors.get(), 4);
  b.m->doc_index = {1, 2};
  b.m->linear_weights = {0, 1, 2, 3, 4};
  b.m->max_diff = 0.01;
  matrix gram;  // the trainer's, freed with its working set
  b.m->kernel.gram_matrix = &gram;
  auto c = copy_model(b.m.get());
  EXPECT_EQ(c->kernel.gram_matrix, nullptr);
  EXPECT_EQ(compact_linear_model(b.m.get())->kernel.gram_matrix, nullptr);
  b.m->support_vectors[1]->vectors->words[0].value = 99.0f;
  b.m->linear_weights[1] = 99.0;
  EXPECT_EQ(c->sv_count, 3);
  EXPECT_EQ(c->kernel.kernel_type, 2);
  EXPECT_EQ(c->max_diff, 0.01);
  EXPECT_TRUE(c->doc_index.empty());
  EXPECT_EQ(c->linear_weights, (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(c->alphas, (std::vector<double>{0.0, 0.5, -1.5}));
  EXPECT_FALSE(c->support_vectors[0]);
  const document* d = c->support_vectors[1].get();
  EXPECT_TRUE(owns(c->support_vectors[1]));
  EXPECT_EQ(d->docnum, 7);
  EXPECT_EQ(d->gram_index, 7);
  EXPECT_EQ(d->qid, 3);
  EXPECT_EQ(d->sid, 0);
  EXPECT_EQ(d->cost, 0.5);
  EXPECT_EQ(d->vectors->words[0].value, 1.0f);
  EXPECT_EQ(d->vectors->kernel_tag, 3);
  EXPECT_STREQ(d->vectors->comment.get(), " doc");
  ASSERT_NE(d->vectors->next, nullptr);
  EXPECT_EQ(d->vectors->next->factor, 0.5);
  const svector* dense = c->support_vectors[2]->vectors.get();
  ASSERT_NE(dense->dense, nullptr);
  EXPECT_EQ(dense->dense_size, 4);
  EXPECT_EQ(dense->dense[4], -1.0);
  EXPECT_NE(dense->dense.get(), b.m->support_vectors[2]->vectors->dense.get());
  free_model(std::move(c), true);
  // A model that borrows its documents, as one filled by the optimizer does,
  // released as if it owned them (or the other way round): a debug build
  // stops it.
  auto borrowing = std::make_unique<model>();
  borrowing->support_vectors.emplace_back();
  borrowing->support_vectors.push_back(borrow<document>(b.m->support_vectors[1].get()));
  EXPECT_DEBUG_DEATH(free_model(std::move(borrowing), true), "disagrees");
  EXPECT_DEBUG_DEATH(free_model(copy_model(b.m.get()), false), "disagrees");
}

TEST(ModelFileDeathTest, OtherVersionsAreRefused) {
  temp_dir dir;
  std::string text = read_file(fixtures + "linear.model");
  const std::string body = text.substr(text.find('\n'));
  for (const std::string& first : {std::string("Daxel Version V6.10"), "Daxel Version " + std::string(300, 'V'),
                                   std::string("Daxel Version"), std::string("V6.20")}) {
    const std::string file = dir.write("m", first + body);
    EXPECT_EXIT(test::as_program([&] { read_model(file.c_str()); }), testing::ExitedWithCode(1),
                "^Version of model-file does not match version of daxel_classify!: ")
        << first;
  }
}

// Damaged headers are refused with a message naming the file and the line,
// instead of reading the values that follow from the wrong lines.
TEST(ModelFileDeathTest, MalformedHeaderLinesAreRefused) {
  const std::string text = read_file(fixtures + "poly.model");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  struct damage {
    int line;
    std::string replacement;
    const char* expected;
  };
  const std::vector<damage> cases = {
      {2, "x # kernel type\n", "header line 2 must start with a whole number"},
      {2, "1.5 # kernel type\n", "header line 2 must start with a whole number"},
      {3, "99999999999 # kernel parameter -d \n", "header line 3 must start with a whole number"},
      {4, "# kernel parameter -g \n", "header line 4 must start with a real number"},
      {6, "1x # kernel parameter -r \n", "header line 6 must start with a real number"},
      {7, "my kernel\n", "header line 7 must start with a text followed by '#'"},
      {8, "-1 # highest feature index \n", "header line 8 must start with a whole number from 0"},
      {8, "100000000 # highest feature index \n", "header line 8 must start with a whole number from 0"},
      {9, "-3 # number of training documents \n", "header line 9 must start with a whole number of at least 0"},
      {10, "0 # number of support vectors plus 1 \n", "header line 10 must start with a whole number of at least 1"},
      {10, "-5 # number of support vectors plus 1 \n", "header line 10 must start with a whole number of at least 1"},
      {11, "\n", "header line 11 must start with a real number"},
  };
  temp_dir dir;
  for (const damage& d : cases) {
    std::string damaged;
    for (std::size_t i = 0; i < lines.size(); ++i)
      damaged += static_cast<int>(i) + 1 == d.line ? d.replacement : lines[i];
    const std::string file = dir.write("m", damaged);
    EXPECT_EXIT(test::as_program([&] { stdout_to_stderr(), read_model(file.c_str()); }), testing::ExitedWithCode(1),
                "\nModel file " + file + ": " + d.expected)
        << d.line << ": " << d.replacement;
  }
  for (int kept : {0, 1, 6, 10}) {
    std::string cut;
    for (int i = 0; i < kept; ++i) cut += lines[static_cast<std::size_t>(i)];
    const std::string file = dir.write("m", cut);
    EXPECT_EXIT(test::as_program([&] { stdout_to_stderr(), read_model(file.c_str()); }), testing::ExitedWithCode(1),
                "\nModel file " + file + " is truncated: header line " + std::to_string(kept + 1) +
                    " is missing\n")
        << kept;
  }
}

TEST(ModelFileDeathTest, MissingSupportVectorLinesAreRefused) {
  const std::string file = fixtures + "truncated.model";
  EXPECT_EXIT(test::as_program([&] { stdout_to_stderr(), read_model(file.c_str()); }), testing::ExitedWithCode(1),
              "\nModel file " + file + " is truncated: 3 support vectors announced, 2 found\n");
  // An absurd count is refused the same way, before anything of its size is
  // allocated.
  temp_dir dir;
  std::string text = read_file(fixtures + "linear.model");
  const std::string line10 = "\n2 # number of support vectors plus 1 \n";
  text.replace(text.find(line10), line10.size(), "\n999999999999999 # number of support vectors plus 1 \n");
  const std::string absurd = dir.write("m", text);
  EXPECT_EXIT(test::as_program([&] { stdout_to_stderr(), read_model(absurd.c_str()); }), testing::ExitedWithCode(1),
              "is truncated: 999999999999998 support vectors announced, 1 found\n");
}

TEST(ModelFileDeathTest, BadSupportVectorLinesAreRefused) {
  temp_dir dir;
  const std::string text = read_file(fixtures + "poly.model");
  const std::string blank = text.substr(0, text.rfind("0.125")) + "\n";
  std::string file = dir.write("blank", blank);
  EXPECT_EXIT(test::as_program([&] { stdout_to_stderr(), read_model(file.c_str()); }), testing::ExitedWithCode(1),
              "\nParsing error while reading model file in SV 3!\n");
  file = dir.write("wide", text.substr(0, text.rfind("0.125")) + "0.125 10:1 #\n");
  EXPECT_EXIT(test::as_program([&] { stdout_to_stderr(), read_model(file.c_str()); }), testing::ExitedWithCode(1),
              "\nModel file " + file + ": SV 3 holds feature 10 above the highest feature index 9\n");
}

TEST(ModelFileDeathTest, UnreadableAndUnwritableFilesEndWithTheirName) {
  temp_dir dir;
  const std::string missing = dir.file("missing");
  EXPECT_EXIT(test::as_program([&] { read_model(missing.c_str()); }), testing::ExitedWithCode(1),
              "^" + missing + ": No such file or directory\n");
  model_builder b(0, 1000);
  for (int i = 0; i < 3000; ++i) b.add(1.0 / 3.0, vec({{1, 0.5f}, {1000, 0.25f}}));
  EXPECT_EXIT(test::as_program([&] { write_model("/dev/full", b.m.get()); }), testing::ExitedWithCode(1),
              "^/dev/full: No space left on device\n$");
}

}  // namespace
}  // namespace korvan
