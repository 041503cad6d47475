// The ranking application's joint feature map, loss, most violated label and
// evaluation measures, on rankings built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/evaluation.h"
#include "api/joint_feature.h"
#include "api/most_violated.h"
#include "api/pair_counts.h"
#include "common/globals.h"
#include "common/model.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using feature_list = std::vector<std::pair<int, float>>;

std::unique_ptr<document> doc_of(const feature_list& features) {
  std::vector<word> w;
  for (auto [f, v] : features) w.push_back({f, v});
  w.push_back({0, 0});
  return create_example(0, 1, 0, 1.0, create_svector(w.data(), "", 1.0));
}

pattern pattern_of(const std::vector<feature_list>& docs, double propensity) {
  pattern x;
  for (const auto& d : docs) x.docs.push_back(doc_of(d));
  x.doc_count = static_cast<int>(x.docs.size());
  x.propensity = propensity;
  return x;
}

label label_of(std::vector<double> values, std::vector<double> factors = {}, double loss = 0.0) {
  label y;
  y.doc_count = static_cast<int>(values.size());
  y.values = std::move(values);
  y.factors = std::move(factors);
  y.loss = loss;
  return y;
}

label scores_of(std::vector<double> scores) { return label_of(std::move(scores), {}, -1.0); }

// A linear model whose dense weights are `w` (index = feature number).
struct_model linear_model(std::vector<double> w, int kernel_type = LINEAR) {
  auto m = std::make_unique<model>();
  m->kernel.kernel_type = kernel_type;
  m->sv_count = 1;
  m->highest_feature = static_cast<long>(w.size()) - 1;
  m->linear_weights = std::move(w);
  struct_model sm;
  EXPECT_EQ(set_inner_model(&sm, std::move(m)), nullptr);
  return sm;
}

// w follows every replacement of the inner model, and is null for a model
// without dense weights.
TEST(StructModel, SettingTheInnerModelPointsTheWeightsAtIt) {
  struct_model sm = linear_model({0, 1, 2});
  const model* first = sm.inner_model.get();
  EXPECT_EQ(sm.w, first->linear_weights.data());
  EXPECT_EQ(sm.w[2], 2.0);
  std::unique_ptr<model> old = set_inner_model(&sm, std::make_unique<model>());
  EXPECT_EQ(old.get(), first);
  EXPECT_EQ(sm.w, nullptr);
  old->linear_weights.assign(100, 4.0);  // storage moved: put it back
  old = set_inner_model(&sm, std::move(old));
  EXPECT_EQ(sm.w, sm.inner_model->linear_weights.data());
  EXPECT_EQ(sm.w[99], 4.0);
}

std::vector<std::pair<int, float>> words_of(const svector* v) {
  std::vector<std::pair<int, float>> out;
  for (const word* w = v->words.get(); w->featnum; ++w) out.emplace_back(w->featnum, w->value);
  return out;
}

TEST(JointFeatureMap, LinearKernelSumsDocumentsIntoOneVector) {
  // 2a - b - c with a = {1:1}, b = {1:2}, c = {2:1}: feature 1 cancels.
  pattern x = pattern_of({{{1, 1.f}}, {{1, 2.f}}, {{2, 1.f}}}, 2.0);
  label y = label_of({1, 0, 0}, {2, -1, -1});
  struct_model sm = linear_model({0, 0, 0});
  struct_learning_parms sparm;
  sparm.num_features = 2;
  svector_list v = psi(x, y, &sm, &sparm);
  EXPECT_EQ(words_of(v.get()), (feature_list{{2, -1.f}}));
  EXPECT_EQ(v->next, nullptr);
  EXPECT_EQ(v->factor, 1.0);
  EXPECT_STREQ(v->comment.get(), "");

  // The scratch accumulator is left clean for the next call.
  label y2 = label_of({1, 0, 0}, {1, 0, 0});
  svector_list v2 = psi(x, y2, &sm, &sparm);
  EXPECT_EQ(words_of(v2.get()), (feature_list{{1, 1.f}}));
  EXPECT_EQ(sm.psi_scratch.touched_count(), 0u);

  // A pass on another thread brings its own accumulator: same sums.
  sparse_accumulator own;
  svector_list v3 = psi(x, y, &sm, &sparm, own);
  EXPECT_EQ(words_of(v3.get()), (feature_list{{2, -1.f}}));
  EXPECT_EQ(own.touched_count(), 0u);
  EXPECT_EQ(own.size(), 2);
}

// The list form borrows the words a document borrows (those of documents
// read from a file, which stay in the reader's store until the process
// ends) and copies the words a document owns, which go with it.
TEST(JointFeatureMap, OtherKernelsBorrowOnlyWordsTheDocumentsBorrow) {
  static word stored[] = {{3, 0.5f}, {0, 0.f}};
  pattern x = pattern_of({{{1, 1.f}}}, 1.0);
  x.docs.push_back(create_example(1, 1, 0, 1.0,
                                  create_svector_shallow(borrow<word[]>(stored), copy_comment("c"), 1.0)));
  x.doc_count = 2;
  label y = label_of({1, 0}, {1, -1});
  struct_model sm = linear_model({0, 0, 0, 0}, RBF);
  struct_learning_parms sparm;
  sparm.num_features = 3;
  svector_list v = psi(x, y, &sm, &sparm);
  ASSERT_NE(v->next, nullptr);
  EXPECT_EQ(v->words.get(), stored);  // the last document first
  EXPECT_FALSE(owns(v->words));
  EXPECT_STREQ(v->comment.get(), "c");
  EXPECT_EQ(v->factor, -1.0);
  const svector* owned = x.docs[0]->vectors.get();
  EXPECT_NE(v->next->words.get(), owned->words.get());
  EXPECT_TRUE(owns(v->next->words));
  EXPECT_EQ(words_of(v->next.get()), (feature_list{{1, 1.f}}));
  // The psi outlives the pattern's own words, and stays whole.
  x.docs.clear();
  EXPECT_EQ(words_of(v->next.get()), (feature_list{{1, 1.f}}));
  EXPECT_EQ(words_of(v.get()), (feature_list{{3, 0.5f}}));
}

TEST(JointFeatureMap, OtherKernelsListCopiesLastDocumentFirst) {
  pattern x = pattern_of({{{1, 1.f}}, {{1, 2.f}}, {{2, 1.f}}}, 2.0);
  label y = label_of({1, 0, 0}, {2, -1, -1});
  struct_model sm = linear_model({0, 0, 0}, POLY);
  struct_learning_parms sparm;
  sparm.num_features = 2;
  svector_list v = psi(x, y, &sm, &sparm);
  std::vector<std::pair<feature_list, double>> got;
  for (const svector* e = v.get(); e; e = e->next.get()) got.emplace_back(words_of(e), e->factor);
  const std::vector<std::pair<feature_list, double>> want = {
      {{{2, 1.f}}, -1}, {{{1, 2.f}}, -1}, {{{1, 1.f}}, 2}};
  EXPECT_EQ(got, want);
}

TEST(RankingLoss, CountsSwappedPairsWithTiesAsSwapped) {
  struct row {
    int loss_function;
    std::vector<double> targets, scores;
    double want;
  };
  const row rows[] = {
      {2, {1, 0, 0}, {0.5, 0.5, 0.1}, 0.5},  // the tie is swapped
      {1, {1, 0, 0}, {0.5, 0.5, 0.1}, 1.0},
      {1, {0, 0, 0}, {1, 2, 3}, 0.0},        // equal targets form no pair
      {2, {0, 0, 0}, {1, 2, 3}, 0.0},
      {2, {}, {}, 0.0},
      {1, {2, 1, 0}, {0, 1, 2}, 3.0},        // three levels, all reversed
      {2, {1, 0, -1}, {3, 2, 1}, 0.0},
  };
  for (const row& r : rows) {
    struct_learning_parms sparm;
    sparm.loss_function = r.loss_function;
    EXPECT_DOUBLE_EQ(loss(label_of(r.targets), scores_of(r.scores), &sparm), r.want)
        << "loss function " << r.loss_function;
  }
  struct_learning_parms sparm;
  sparm.loss_function = 2;
  EXPECT_EQ(loss(label_of({1, 0}), label_of({0, 1}, {}, 0.75), &sparm), 0.75);  // cached loss
}

TEST(RankingLoss, UnknownLossFunctionEndsTheProcess) {
  struct_learning_parms sparm;
  sparm.loss_function = 7;
  EXPECT_EXIT(test::as_program([&] { loss(label_of({1, 0}), scores_of({0, 1}), &sparm); }), testing::ExitedWithCode(1),
              "");
}

TEST(ApplicationHooks, LearningStatsCompactALinearModelOnly) {
  for (int kernel_type : {LINEAR, POLY}) {
    struct_model sm;
    sm.inner_model = std::make_unique<model>();
    model& m = *sm.inner_model;
    m.kernel.kernel_type = kernel_type;
    m.highest_feature = 3;
    m.sv_count = 3;
    m.alphas = {0, 2, -1};
    m.support_vectors.resize(3);
    m.support_vectors[1] = adopt(doc_of({{1, 1.f}, {3, 1.f}}));
    m.support_vectors[2] = adopt(doc_of({{1, 2.f}, {2, 1.f}}));
    struct_sample sample;
    constraint_set cset;
    struct_learning_parms sparm;
    testing::internal::CaptureStdout();
    print_struct_learning_stats(sample, &sm, cset, nullptr, &sparm);
    const std::string out = testing::internal::GetCapturedStdout();
    if (kernel_type == LINEAR) {
      EXPECT_EQ(out, "Compacting linear model...done\n");
      ASSERT_EQ(sm.inner_model->sv_count, 2);
      EXPECT_EQ(sm.w, sm.inner_model->linear_weights.data());
      // 2 * {1:1, 3:1} - {1:2, 2:1}: feature 1 cancels.
      EXPECT_EQ(words_of(sm.inner_model->support_vectors[1]->vectors.get()),
                (feature_list{{2, -1.f}, {3, 2.f}}));
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(sm.inner_model->sv_count, 3);
    }
  }
}

TEST(ApplicationHooks, FinalizeIterationNeverAsksForMore) {
  struct_sample sample;
  struct_model sm;
  constraint_set cset;
  struct_learning_parms sparm;
  EXPECT_EQ(finalize_iteration(0.5, 1, sample, &sm, cset, nullptr, &sparm), 0);
}

// Scores of the documents under a one-feature model with weight 1 are the
// documents' values of feature 1.
pattern scored_pattern(const std::vector<double>& scores, double propensity) {
  std::vector<feature_list> docs;
  for (double s : scores) docs.push_back({{1, static_cast<float>(s)}});
  return pattern_of(docs, propensity);
}

TEST(MostViolated, DecidesEveryPairAgainstTheMargin) {
  struct row {
    std::vector<double> targets, scores;
    double propensity;
    std::vector<double> factors;
    double loss;
  };
  const row rows[] = {
      {{1, 0, 0}, {0.5, 0, -1}, 2, {0, 1, -1}, 2},      // (0,1) missed, (0,2) met
      {{1, 0}, {1, 0}, 2, {1, -1}, 0},                  // a difference of exactly 1 meets it
      {{1, 0, 0}, {0, 0, 0}, 2, {-2, 1, 1}, 4},         // all equal: every pair swapped
      {{1}, {5}, 3, {0}, 0},                            // one document
      {{0, 0}, {9, -9}, 1, {0, 0}, 0},                  // equal targets form no pair
  };
  for (const row& r : rows) {
    pattern x = scored_pattern(r.scores, r.propensity);
    label y = label_of(r.targets);
    struct_model sm = linear_model({0, 1});
    struct_learning_parms sparm;
    label ybar = find_most_violated_constraint_marginrescaling(x, y, &sm, &sparm);
    EXPECT_EQ(ybar.factors, r.factors);
    EXPECT_EQ(ybar.loss, r.loss);
    EXPECT_EQ(ybar.values, r.scores);
    EXPECT_EQ(ybar.doc_count, static_cast<int>(r.scores.size()));
  }
}

// The plain walk over all n^2 ordered pairs, as the reference for the walk
// that skips documents without anything below them.
label reference_most_violated(const std::vector<double>& t, const std::vector<double>& s, double p) {
  const int n = static_cast<int>(t.size());
  const double d = p * 0.5;
  label ybar = label_of(s, std::vector<double>(t.size(), 0.0));
  double a = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (!(t[i] > t[j])) continue;
      if (s[i] - s[j] >= 1 || std::isnan(s[i] - s[j])) {
        ybar.factors[i] += d;
        ybar.factors[j] -= d;
      } else {
        ybar.factors[j] += d;
        ybar.factors[i] -= d;
        a += d;
      }
    }
  ybar.loss = 2 * a;
  return ybar;
}

TEST(MostViolated, AgreesWithTheFullPairWalkBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> score(-3, 3);
  for (int round = 0; round < 20; ++round) {
    const int n = round < 10 ? 1000 : 1 + static_cast<int>(rng() % 40);
    std::vector<double> t(static_cast<std::size_t>(n)), s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Several target levels in later rounds; one relevant document in the first ones.
      t[i] = round < 10 ? (i == n / 3 ? 1.0 : 0.0) : static_cast<double>(rng() % 4) - 1.0;
      s[i] = static_cast<float>(score(rng));
    }
    if (round == 19) t[0] = std::numeric_limits<double>::quiet_NaN();
    const double p = 1.0 / (1.0 + static_cast<double>(rng() % 9));
    pattern x = scored_pattern(s, p);
    struct_model sm = linear_model({0, 1});
    struct_learning_parms sparm;
    label got = find_most_violated_constraint_marginrescaling(x, label_of(t), &sm, &sparm);
    label want = reference_most_violated(t, s, p);
    ASSERT_EQ(got.factors, want.factors) << "round " << round;
    ASSERT_EQ(got.loss, want.loss) << "round " << round;
  }
}

TEST(MostViolated, SlackRescalingIsRefused) {
  pattern x = scored_pattern({1, 0}, 1);
  struct_model sm = linear_model({0, 1});
  struct_learning_parms sparm;
  EXPECT_EXIT(test::as_program([&] { find_most_violated_constraint_slackrescaling(x, label_of({1, 0}), &sm, &sparm); }),
              testing::ExitedWithCode(1), "");
}

TEST(MostViolated, TraceLineAtVerbosityThree) {
  pattern x = scored_pattern({0.5, 0, -1}, 2);
  struct_model sm = linear_model({0, 1});
  struct_learning_parms sparm;
  sparm.num_features = 1;
  label y = label_of({1, 0, 0}, {2, -1, -1});
  struct_verbosity = 3;
  testing::internal::CaptureStdout();
  find_most_violated_constraint_marginrescaling(x, y, &sm, &sparm);
  const std::string out = testing::internal::GetCapturedStdout();
  struct_verbosity = 1;
  // psi(x,y) = 2*0.5 - 0 + 1 = 2; psi(x,ybar) with factors 0, 1, -1 = 0 + 0 + 1 = 1.
  EXPECT_EQ(out, " -> w*Psi(x,y_i)=2.000000, w*Psi(x,ybar)=1.000000, loss(y,ybar)=2.000000\n");
}

TEST(Evaluation, PerRankingMeasures) {
  struct row {
    std::vector<double> targets, scores;
    double swapped, fraction, rank;
  };
  const row rows[] = {
      {{1, 0, 0}, {0.2, 0.5, 0.2}, 2, 1.0, 2},  // one pair by a higher score, one by a tie
      {{1, 0}, {3, 1}, 0, 0.0, 0},
      {{2, 0}, {0, 1}, 1, 1.0, 0},              // target 2 is relevant but not "exactly 1"
      {{1, 0, 0, 0}, {1, 1, 1, 1}, 3, 1.0, 3},  // all equal: rank n - 1
      {{}, {}, 0, 0.0, 0},
  };
  for (const row& r : rows) {
    const label y = label_of(r.targets), ypred = scores_of(r.scores);
    EXPECT_EQ(swappedpairs(y, ypred), r.swapped);
    EXPECT_EQ(fracswappedpairs(y, ypred), r.fraction);
    EXPECT_EQ(rankofpos(y, ypred), r.rank);
  }
}

TEST(Evaluation, SnipsAverageRankAndSummaryLines) {
  struct_sample sample;
  sample.count = 2;
  sample.examples.resize(2);
  sample.examples[0].y = label_of({1, 0, 0});
  sample.examples[0].y.propensity = 1;
  sample.examples[1].y = label_of({1, 0, 0});
  sample.examples[1].y.propensity = 3;
  struct_testing_stats stats;
  stats.rank_sum = 99;  // example 0 starts the sums afresh
  eval_prediction(0, sample.examples[0], scores_of({3, 2, 1}), nullptr, nullptr, &stats);  // rank 0
  eval_prediction(1, sample.examples[1], scores_of({1, 2, 1}), nullptr, nullptr, &stats);  // rank 2
  EXPECT_EQ(stats.rank_sum, 6);
  EXPECT_EQ(stats.propensity_sum, 4);
  testing::internal::CaptureStdout();
  print_struct_testing_stats(sample, nullptr, nullptr, &stats);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Total Num Swappedpairs  :      2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Avg Swappedpairs Percent:  50.00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Avg Rank of Positive Examples:   1.50 (via SNIPS Estimator ["), std::string::npos)
      << out;
}

TEST(Evaluation, PredictionLinesMatchPrintf) {
  const std::vector<double> values = {-0.25, 0, 1e-9, -1e-9, 123456789.123456789, 0.5e-8, 1.5e-8,
                                      -2.5e-8, 1e300, std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()};
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(write_label(f, scores_of(values)));
  std::rewind(f);
  std::string got(1 << 16, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), f));
  std::fclose(f);
  std::string want;
  char buf[512];
  for (double v : values) {
    std::snprintf(buf, sizeof buf, "%.8f\n", v);
    want += buf;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.substr(0, 12), "-0.25000000\n");
}

}  // namespace
}  // namespace korvan
