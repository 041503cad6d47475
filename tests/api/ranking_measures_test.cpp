// The ranking application's joint feature map, loss, most violated label and
// evaluation measures, on rankings built in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// The pairs' decisions, one bit each, written ranking after ranking across
// word boundaries, give back the factors and the loss of the label bit for
// bit, and a decision flipped gives the other label's.
TEST(MostViolated, PairDecisionsGiveBackTheLabelBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> score(-2, 2);
  std::vector<uint64_t> bits(256, 0);
  long position = 61;  // the first ranking's bits cross a word
  for (int round = 0; round < 30; ++round) {
    const int n = 1 + static_cast<int>(rng() % 25);
    std::vector<double> t(static_cast<std::size_t>(n)), s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      t[i] = round % 3 ? (i == round % n ? 1.0 : 0.0) : static_cast<double>(rng() % 4);
      s[i] = round == 7 && i == 0 ? std::numeric_limits<double>::quiet_NaN() : score(rng);
    }
    const double p = 1.0 / (1.0 + static_cast<double>(rng() % 7));
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<double> want(static_cast<std::size_t>(n)), got(static_cast<std::size_t>(n), 5.0);
    const double loss = most_violated_factors(t.data(), n, p, s.data(), want.data());
    const long from = position;
    std::vector<double> recorded(static_cast<std::size_t>(n), 5.0);
    EXPECT_EQ(most_violated_factors(t.data(), n, p, s.data(), recorded.data(), bits.data(), &position), loss);
    EXPECT_EQ(recorded, want);
    std::vector<uint64_t> alone(bits.size(), 0);
    long end = from;
    most_violated_decisions(t.data(), n, s.data(), alone.data(), &end);
    EXPECT_EQ(end, position);
    for (long b = from; b < end; ++b) EXPECT_EQ((alone[b >> 6] >> (b & 63)) & 1, (bits[b >> 6] >> (b & 63)) & 1) << b;
    long pairs = 0;
    for_each_pair(t.data(), n, [&pairs](int, int) { ++pairs; });
    EXPECT_EQ(position - from, pairs);
    EXPECT_EQ(factors_of_decisions(t.data(), n, p, bits.data(), from, got.data()), loss);
    EXPECT_EQ(got, want);
    if (pairs == 0) continue;
    // Pair k's scores apart by 10 in the other direction swap it alone.
    const long k = static_cast<long>(rng() % static_cast<unsigned long>(pairs));
    long at = 0;
    int hi = 0, lo = 0;
    for_each_pair(t.data(), n, [&](int i, int j) {
      if (at++ == k) hi = i, lo = j;
    });
    bits[static_cast<std::size_t>((from + k) >> 6)] ^= uint64_t{1} << ((from + k) & 63);
    factors_of_decisions(t.data(), n, p, bits.data(), from, got.data());
    const bool was_kept = !(s[hi] - s[lo] < 1);
    const double step = was_kept ? -p : p;  // the pair's two halves of p * 0.5 turn round
    want[hi] += step;
    want[lo] -= step;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
    bits[static_cast<std::size_t>((from + k) >> 6)] ^= uint64_t{1} << ((from + k) & 63);
  }
  EXPECT_LT(position, 256 * 64);
}

// The usual ranking (one document above the others, which share the lowest
// target) gives the decisions, factors and loss of the general walk, bit for
// bit, with its document anywhere and scores apart by about the margin.
TEST(MostViolated, TheUsualRankingsShortcutAgreesBitForBit) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> score(-1.5, 1.5);
  for (int round = 0; round < 40; ++round) {
    const int n = 2 + static_cast<int>(rng() % 62);
    const int top = static_cast<int>(rng() % static_cast<unsigned>(n));
    std::vector<double> t(static_cast<std::size_t>(n), -1.0), s(static_cast<std::size_t>(n));
    t[top] = 2.0;
    for (double& x : s) x = static_cast<float>(score(rng));
    if (round == 5) s[0] = std::numeric_limits<double>::quiet_NaN();
    const double p = 1.0 / (1.0 + static_cast<double>(rng() % 9));
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<double> want(static_cast<std::size_t>(n)), got(static_cast<std::size_t>(n), 5.0);
    std::vector<uint64_t> bits(2, 0);
    long position = 0;
    const double loss = most_violated_factors(t.data(), n, p, s.data(), want.data(), bits.data(), &position);
    ASSERT_EQ(position, n - 1);
    const uint64_t v = usual_decisions(top, n, s.data());
    EXPECT_EQ(v, bits[0]);
    EXPECT_EQ(usual_factors(top, n, p, v, got.data()), loss);
    EXPECT_EQ(got, want);
  }
}

// Under the squared slack norm a label that swaps the pair set S is violated
// by sqrt(p |S|) - p * (sum of S's score differences): the search must find
// the largest over every subset of pairs, which is tried here one by one.
TEST(MostViolated, SquaredSlackNormFindsTheLargestSquareRootViolation) {
  std::mt19937 rng(5);
  for (const double p : {1.0, 4.0, 60.0, 1000.0}) {
    std::uniform_real_distribution<double> score(-2 / std::sqrt(p), 2 / std::sqrt(p));
    for (int round = 0; round < 40; ++round) {
      const int n = 2 + static_cast<int>(rng() % 4);
      std::vector<double> t(static_cast<std::size_t>(n)), s(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        t[i] = round % 2 ? (i == 0 ? 1.0 : 0.0) : static_cast<double>(rng() % 3);
        s[i] = static_cast<float>(score(rng));
      }
      std::vector<double> margins;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          if (t[i] > t[j]) margins.push_back(s[i] - s[j]);
      double best = 0;
      for (uint32_t set = 1; set < (1u << margins.size()); ++set) {
        double k = 0, sum = 0;
        for (std::size_t b = 0; b < margins.size(); ++b)
          if (set & (1u << b)) {
            ++k;
            sum += margins[b];
          }
        best = std::max(best, std::sqrt(p * k) - p * sum);
      }
      pattern x = scored_pattern(s, p);
      struct_model sm = linear_model({0, 1});
      struct_learning_parms sparm;
      sparm.slack_norm = 2;
      const label got = find_most_violated_constraint_marginrescaling(x, label_of(t), &sm, &sparm);
      // The label's own violation: sqrt(loss) - w.(psi(y) - psi(ybar)),
      // with psi(y) the label that keeps every pair.
      std::vector<double> apart(t.size());
      for (std::size_t i = 0; i < t.size(); ++i) apart[i] = 10 * t[i];
      const label kept = reference_most_violated(t, apart, p);
      double margin = 0;
      for (int i = 0; i < n; ++i) margin += (kept.factors[i] - got.factors[i]) * s[i];
      SCOPED_TRACE("p " + std::to_string(p) + ", round " + std::to_string(round));
      EXPECT_NEAR(std::sqrt(got.loss) - margin, best, 1e-9 * (1 + best));
      if (best == 0) {
        EXPECT_EQ(got.loss, 0.0);
      }
    }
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

namespace korvan {
namespace {

// --eval full on rankings whose values were worked out by hand, ties included.
TEST(FullInformation, MeasuresOfHandComputedQueries) {
  struct query_case {
    const char* name;
    std::vector<double> targets, scores;
    int cutoff;
    double ndcg, mean_rank, swapped;
    bool has_pairs;
  };
  const double l3 = std::log2(3.0);
  const query_case cases[] = {
      // Order d3 (0), then the tie of d1 (2) and d2 (1) with the less
      // relevant first, then d4: DCG 1/log2(3) + 3/2, ideal 3 + 1/log2(3).
      // Ranks: d1 and d2 each have the other and d3 at least as high.
      {"graded with a tie", {2, 1, 0, 0}, {0.5, 0.5, 0.9, 0.1}, 10, (1 / l3 + 1.5) / (3 + 1 / l3), 2.0, 0.6, true},
      {"graded with a tie at 2", {2, 1, 0, 0}, {0.5, 0.5, 0.9, 0.1}, 2, (1 / l3) / (3 + 1 / l3), 2.0, 0.6, true},
      // Two relevant documents of one grade around an irrelevant one.
      {"two relevant", {1, 0, 1}, {3, 2, 1}, 10, 1.5 / (1 + 1 / l3), 1.0, 0.5, true},
      {"two relevant at 1", {1, 0, 1}, {3, 2, 1}, 1, 1.0, 1.0, 0.5, true},
      // All scores equal: the worst order, every pair swapped.
      {"all tied", {0, 1, 0}, {4, 4, 4}, 10, (1 / std::log2(4.0)) / 1.0, 2.0, 1.0, true},
      // Every document relevant and of one grade: no pair.
      {"one grade", {3, 3}, {1, 2}, 10, 1.0, 0.5, 0.0, false},
      // A score that is not finite orders nothing.
      {"not finite", {1, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, 10, 1 / l3, 1.0, 1.0, true},
  };
  std::vector<int> order;
  for (const query_case& c : cases) {
    SCOPED_TRACE(c.name);
    const full_information_query q =
        evaluate_full_information(label_of(c.targets), scores_of(c.scores), c.cutoff, &order);
    EXPECT_TRUE(q.evaluated);
    EXPECT_NEAR(q.ndcg, c.ndcg, 1e-12);
    EXPECT_DOUBLE_EQ(q.mean_rank, c.mean_rank);
    EXPECT_EQ(q.has_pairs, c.has_pairs);
    EXPECT_DOUBLE_EQ(q.swapped_fraction, c.swapped);
  }
}

TEST(FullInformation, QueriesWithoutRelevantDocumentAreSkippedAndCounted) {
  std::vector<int> order;
  full_information_stats stats;
  add_full_information(evaluate_full_information(label_of({2, 1, 0, 0}), scores_of({0.5, 0.5, 0.9, 0.1}), 10, &order), &stats);
  add_full_information(evaluate_full_information(label_of({0, 0}), scores_of({1, 2}), 10, &order), &stats);
  add_full_information(evaluate_full_information(label_of({0, -1}), scores_of({1, 2}), 10, &order), &stats);
  add_full_information(evaluate_full_information(label_of({3, 3}), scores_of({1, 2}), 10, &order), &stats);
  EXPECT_EQ(stats.evaluated, 2);
  EXPECT_EQ(stats.skipped, 2);
  EXPECT_EQ(stats.with_pairs, 1);  // the single-grade query has no pair to swap
  EXPECT_DOUBLE_EQ(stats.rank_sum, 2.5);
  EXPECT_DOUBLE_EQ(stats.swapped_sum, 0.6);
}

}  // namespace
}  // namespace korvan
