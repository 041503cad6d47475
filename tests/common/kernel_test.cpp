#include "common/kernel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/dense.h"
#include "common/globals.h"
#include "common/parallel.h"
#include "common/sparse_arith.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using entries = std::vector<std::pair<int, float>>;

svector_list vec(const entries& e, double factor = 1.0, int tag = 0) {
  std::vector<word> w;
  for (auto [f, v] : e) w.push_back({f, v});
  w.push_back({0, 0});
  svector_list v = create_svector(w.data(), nullptr, factor);
  v->kernel_tag = tag;
  return v;
}

std::unique_ptr<document> doc(svector_list list, int gram_index = 0) {
  auto d = create_example(gram_index, 0, 0, 1.0, std::move(list));
  return d;
}

template <class... E>
svector_list list_of(svector_list first, E... rest) {
  svector* tail = first.get();
  ((tail->next = std::move(rest), tail = tail->next.get()), ...);
  return first;
}

// Death-test statements send standard output to standard error, where the
// death-test matcher looks for the message.
void to_stderr() {
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

class Kernel : public testing::Test {
 protected:
  void SetUp() override { kernel_cache_statistic = 0; }
  kernel_parms kp;
};

TEST_F(Kernel, ElementKernelsIgnoreFactorsAndCountOnce) {
  struct row {
    int type;
    double gamma, lin, konst;
    int degree;
    entries a, b;
    double expected;
  };
  const row rows[] = {
      {LINEAR, 1, 1, 1, 3, {{1, 1}, {2, 2}}, {{2, 3}}, 6.0},
      {POLY, 1, 1, 1, 2, {{1, 1}, {2, 2}}, {{2, 3}}, 49.0},
      {POLY, 1, 0.5, -1, 3, {{1, 1}, {2, 2}}, {{2, 3}}, 8.0},
      {RBF, 0.5, 1, 1, 3, {{1, 1}}, {{2, 1}}, std::exp(-1.0)},
      {RBF, 2, 1, 1, 3, {{1, 1}, {3, 2}}, {{1, 1}, {3, 2}}, 1.0},
      {SIGMOID, 1, 0.1, 0.2, 3, {{1, 1}, {2, 2}}, {{2, 3}}, std::tanh(0.8)},
      // The user-defined kernel with tag 0 is the linear one.
      {CUSTOM, 1, 1, 1, 3, {{1, 1}, {2, 2}}, {{2, 3}}, 6.0},
  };
  for (const auto& r : rows) {
    kp.kernel_type = r.type;
    kp.rbf_gamma = r.gamma;
    kp.coef_lin = r.lin;
    kp.coef_const = r.konst;
    kp.degree = r.degree;
    auto a = vec(r.a, 3.0);
    auto b = vec(r.b, -2.0);
    kernel_cache_statistic = 0;
    EXPECT_DOUBLE_EQ(single_kernel(&kp, a.get(), b.get()), r.expected) << "type " << r.type;
    EXPECT_EQ(kernel_cache_statistic, r.type == CUSTOM ? 2 : 1);
    EXPECT_EQ(kp.kernel_type, r.type);
  }
}

TEST_F(Kernel, RadialBasisCachesSquaredNorms) {
  kp.kernel_type = RBF;
  kp.rbf_gamma = 0.5;
  auto a = vec({{1, 1}});
  auto b = vec({{2, 1}});
  EXPECT_EQ(single_kernel(&kp, a.get(), b.get()), std::exp(-1.0));
  EXPECT_EQ(a->norm_sq, 1.0);
  EXPECT_EQ(b->norm_sq, 1.0);
  // A cached norm is used as it stands, not computed again.
  a->norm_sq = 5.0;
  EXPECT_EQ(single_kernel(&kp, a.get(), b.get()), std::exp(-3.0));
}

TEST_F(Kernel, DocumentKernelPairsEqualTagsWithFactors) {
  auto d1 = doc(vec({{1, 1}, {2, 2}}, 2.0));
  auto d2 = doc(vec({{2, 3}, {4, 1}}, -0.5));
  EXPECT_EQ(kernel(&kp, d1.get(), d2.get()), -6.0);
  EXPECT_EQ(kernel_cache_statistic, 1);

  // Tags 0 pair with 0 and 1 with 1: (2*1*1) + (3*-1*2) over two counted pairs.
  auto e1 = doc(list_of(vec({{1, 1}}, 2.0, 0), vec({{1, 1}}, 3.0, 1)));
  auto e2 = doc(list_of(vec({{1, 1}}, 1.0, 0), vec({{1, 2}}, -1.0, 1), vec({{1, 5}}, 1.0, 2)));
  kernel_cache_statistic = 0;
  EXPECT_EQ(kernel(&kp, e1.get(), e2.get()), 2.0 - 6.0);
  EXPECT_EQ(kernel_s(&kp, e1->vectors.get(), e2->vectors.get()), 2.0 - 6.0);
  EXPECT_EQ(kernel_cache_statistic, 4);

  // Documents without a common tag, or with an empty list, have kernel 0.
  auto lone = doc(vec({{1, 1}}, 1.0, 7));
  auto empty = doc(nullptr);
  kernel_cache_statistic = 0;
  EXPECT_EQ(kernel(&kp, e1.get(), lone.get()), 0.0);
  EXPECT_EQ(kernel(&kp, empty.get(), e1.get()), 0.0);
  EXPECT_EQ(kernel_cache_statistic, 0);
}

TEST_F(Kernel, SingleKernelWithFactors) {
  auto a = vec({{1, 2}}, 3.0, 1);
  auto b = vec({{1, 5}}, -2.0, 1);
  auto c = vec({{1, 5}}, 1.0, 0);
  EXPECT_EQ(single_kernel_s(&kp, a.get(), b.get()), -60.0);
  EXPECT_EQ(single_kernel_s(&kp, a.get(), c.get()), 0.0);
  EXPECT_EQ(kernel_cache_statistic, 1);
}

TEST_F(Kernel, GramMatrixLookupReadsTheLowerTriangle) {
  auto g = create_matrix(3, 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) (*g)(i, j) = i > j ? 10 * i + j : -1;
  kp.kernel_type = GRAM;
  kp.gram_matrix = g.get();
  auto d1 = doc(vec({{1, 1}}), 1);
  auto d2 = doc(vec({{1, 1}}), 2);
  auto none = doc(vec({{1, 1}}), -1);
  EXPECT_EQ(kernel(&kp, d1.get(), d2.get()), 21.0);
  EXPECT_EQ(kernel(&kp, d2.get(), d1.get()), 21.0);
  EXPECT_EQ(kernel(&kp, none.get(), d1.get()), 0.0);
  EXPECT_EQ(kernel(&kp, d2.get(), none.get()), 0.0);
  EXPECT_EQ(kernel_cache_statistic, 0);
}

TEST_F(Kernel, UserDefinedKernelCountsEachPairTwice) {
  kp.kernel_type = CUSTOM;
  kp.degree = 2;
  auto d1 = doc(list_of(vec({{1, 1}, {2, 2}}, 1.0, 0), vec({{1, 1}, {2, 2}}, 1.0, 1)));
  auto d2 = doc(list_of(vec({{2, 3}}, 1.0, 0), vec({{2, 3}}, 1.0, 1)));
  // Tag 0 selects the linear kernel (6), tag 1 the polynomial one (49).
  EXPECT_EQ(kernel(&kp, d1.get(), d2.get()), 55.0);
  EXPECT_EQ(kernel_cache_statistic, 4);
  EXPECT_EQ(kp.kernel_type, CUSTOM);
  kernel_cache_statistic = 0;
  EXPECT_EQ(custom_kernel(&kp, d1->vectors->next.get(), d2->vectors->next.get()), 49.0);
  EXPECT_EQ(kernel_cache_statistic, 1);
  EXPECT_EQ(kp.kernel_type, CUSTOM);
}

TEST_F(Kernel, UnknownTypesEndTheProcessOnlyWhenAPairIsEvaluated) {
  auto d1 = doc(vec({{1, 1}}, 1.0, 0));
  auto d2 = doc(vec({{1, 1}}, 1.0, 3));
  kp.kernel_type = 7;
  EXPECT_EQ(kernel(&kp, d1.get(), d2.get()), 0.0);

  auto same = doc(vec({{1, 1}}, 1.0, 0));
  const char* message = "^Error: Unknown kernel function\n$";
  EXPECT_EXIT(test::as_program([&] { to_stderr(), kernel(&kp, d1.get(), same.get()); }), testing::ExitedWithCode(1), message);
  kp.kernel_type = -1;
  EXPECT_EXIT(test::as_program([&] { to_stderr(), kernel(&kp, d1.get(), same.get()); }), testing::ExitedWithCode(1), message);
  // Without documents there is no Gram matrix to look in.
  kp.kernel_type = GRAM;
  EXPECT_EXIT(test::as_program([&] { to_stderr(), kernel_s(&kp, d1->vectors.get(), same->vectors.get()); }),
              testing::ExitedWithCode(1), message);
  EXPECT_EXIT(test::as_program([&] { to_stderr(), single_kernel(&kp, d1->vectors.get(), same->vectors.get()); }),
              testing::ExitedWithCode(1), message);
}

TEST_F(Kernel, UserDefinedKernelRejectsTagsThatNameNoBuiltInKernel) {
  kp.kernel_type = CUSTOM;
  const char* message = "^Error: Unknown kernel function\n$";
  for (int tag : {4, 5, -1}) {
    auto d1 = doc(vec({{1, 1}}, 1.0, tag));
    auto d2 = doc(vec({{1, 1}}, 1.0, tag));
    EXPECT_EXIT(test::as_program([&] { to_stderr(), kernel(&kp, d1.get(), d2.get()); }), testing::ExitedWithCode(1), message)
        << "tag " << tag;
  }
  auto a = vec({{1, 1}}, 1.0, 0);
  auto b = vec({{1, 1}}, 1.0, 1);
  EXPECT_EXIT(test::as_program([&] { to_stderr(), custom_kernel(&kp, a.get(), b.get()); }), testing::ExitedWithCode(1), "^$");
}

// Two support vectors of a linear model: alphas 2 and -1, the second with two
// elements.
std::unique_ptr<model> linear_model() {
  auto m = std::make_unique<model>();
  m->sv_count = 3;
  m->threshold = 0.5;
  m->highest_feature = 4;
  m->support_vectors.resize(3);
  m->support_vectors[1] = adopt(doc(vec({{1, 1}, {3, 2}})));
  m->support_vectors[2] = adopt(doc(list_of(vec({{2, 1}}, 0.5), vec({{3, 1}, {4, 4}}, -1.0))));
  m->alphas = {0.0, 2.0, -1.0};
  return m;
}

TEST_F(Kernel, ClassifyWithoutSupportVectorsIsMinusThreshold) {
  model m;
  m.sv_count = 1;
  m.threshold = 0.75;
  m.kernel.kernel_type = RBF;
  auto d = doc(vec({{1, 1}}));
  EXPECT_EQ(classify_example(&m, d.get()), -0.75);
  EXPECT_EQ(model_length_s(&m), 0.0);
  EXPECT_EQ(kernel_cache_statistic, 0);
}

TEST_F(Kernel, LinearModelDenseAndKernelPathsAgree) {
  auto m = linear_model();
  // w = 2*(1:1, 3:2) - (2:0.5, 3:-1, 4:-4) = (1:2, 2:-0.5, 3:5, 4:4)
  auto d = doc(list_of(vec({{1, 1}, {3, 1}}), vec({{2, 2}, {4, 1}}, 2.0)));
  const double expected = (2 + 5) + 2 * (-1 + 4) - 0.5;
  EXPECT_EQ(classify_example(m.get(), d.get()), expected);
  EXPECT_EQ(kernel_cache_statistic, 6);

  add_weight_vector_to_linear_model(m.get());
  EXPECT_EQ(m->linear_weights, (std::vector<double>{0, 2, -0.5, 5, 4}));
  kernel_cache_statistic = 0;
  EXPECT_EQ(classify_example(m.get(), d.get()), expected);
  EXPECT_EQ(classify_example_linear(m.get(), d.get()), expected);
  EXPECT_EQ(kernel_cache_statistic, 0);

  auto empty = doc(nullptr);
  EXPECT_EQ(classify_example_linear(m.get(), empty.get()), -0.5);
  // Features beyond the model's range carry no weight.
  auto wide = doc(vec({{3, 1}, {9, 100}}));
  EXPECT_EQ(classify_example(m.get(), wide.get()), 4.5);
}

TEST_F(Kernel, WeightVectorLeavesOutFeaturesBeyondTheModel) {
  auto m = linear_model();
  m->support_vectors[1]->vectors->words[1].featnum = 7;  // {1:1, 7:2}
  add_weight_vector_to_linear_model(m.get());
  EXPECT_EQ(m->linear_weights, (std::vector<double>{0, 2, -0.5, 1, 4}));
}

TEST_F(Kernel, ModelNormsAgreeForALinearModel) {
  auto m = linear_model();
  const double norm = std::sqrt(4 + 0.25 + 25 + 16);
  EXPECT_DOUBLE_EQ(model_length_n(m.get()), norm);
  EXPECT_DOUBLE_EQ(model_length_s(m.get()), norm);
  // Four ordered pairs of support vectors, with 1, 2, 2 and 4 element pairs.
  EXPECT_EQ(kernel_cache_statistic, 9);

  m->kernel.kernel_type = POLY;
  EXPECT_EXIT(test::as_program([&] { to_stderr(), model_length_n(m.get()); }), testing::ExitedWithCode(1),
              "^ERROR: model_length_n applies only to linear kernel!\n$");
}

TEST_F(Kernel, DenseSupportVectorsKeepTheirProducts) {
  auto m = linear_model();
  auto probe = vec({{1, 1}, {2, 1}, {3, 1}, {4, 1}});
  add_dense_vectors_to_model(m.get());
  for (long i = 1; i < m->sv_count; ++i) {
    const svector* first = m->support_vectors[i]->vectors.get();
    ASSERT_NE(first->dense, nullptr);
    EXPECT_EQ(first->dense_size, 4);
    EXPECT_EQ(first->next ? first->next->dense.get() : nullptr, nullptr);
  }
  const svector* sv1 = m->support_vectors[1]->vectors.get();
  EXPECT_EQ(std::vector<double>(sv1->dense.get(), sv1->dense.get() + 5), (std::vector<double>{0, 1, 0, 2, 0}));
  EXPECT_EQ(sprod_ss(probe.get(), sv1), 3.0);
}

// A kernel model scores documents on several threads: the models and
// documents are only read (the norms they cache come out the same), and the
// evaluations each piece counts in its own scope add up to the count of one
// thread, whatever the split.
TEST_F(Kernel, ScoringOnThreadsGivesTheScoresAndCountOfOneThread) {
  for (int type : {RBF, CUSTOM}) {
    SCOPED_TRACE(type);
    auto m = std::make_unique<model>();
    m->kernel.kernel_type = type;
    m->kernel.rbf_gamma = 0.25;
    m->kernel.degree = 2;
    m->support_vectors.emplace_back();
    m->alphas.push_back(0.0);
    for (int i = 1; i <= 7; ++i) {
      m->support_vectors.push_back(adopt(doc(vec({{i, 0.5f * i}, {i + 3, 1.0f}}, 1.0, i % 3))));
      m->alphas.push_back(0.1 * i - 0.3);
    }
    m->sv_count = 8;
    std::vector<std::unique_ptr<document>> docs;
    for (int d = 0; d < 40; ++d) docs.push_back(doc(vec({{d % 9 + 1, 1.0f}, {12, 0.25f * d}}, 1.0, d % 3)));
    const model* read_only = m.get();

    kernel_cache_statistic = 0;
    std::vector<double> one;
    for (const auto& d : docs) one.push_back(classify_example(read_only, d.get()));
    const long counted = kernel_cache_statistic;
    ASSERT_GT(counted, 0);
    for (int pieces : {2, 5}) {
      SCOPED_TRACE(pieces);
      worker_threads = pieces;
      for (auto& d : docs) d->vectors->norm_sq = -1.0;  // fresh documents
      std::vector<double> many(docs.size());
      std::vector<long> counts(static_cast<std::size_t>(pieces), 0);
      kernel_cache_statistic = 0;
      const std::vector<bool> failed = run_tasks(pieces, [&](int k) {
        kernel_count_scope scope;
        for (std::size_t i = static_cast<std::size_t>(k); i < docs.size(); i += static_cast<std::size_t>(pieces))
          many[i] = classify_example(read_only, docs[i].get());
        counts[static_cast<std::size_t>(k)] = scope.count();
      });
      for (bool f : failed) EXPECT_FALSE(f);
      EXPECT_EQ(kernel_cache_statistic, 0);  // nothing counted outside the scopes
      for (long c : counts) kernel_cache_statistic += c;
      EXPECT_EQ(kernel_cache_statistic, counted);
      EXPECT_EQ(many, one);
    }
    worker_threads = 0;
  }
}

}  // namespace
}  // namespace korvan
