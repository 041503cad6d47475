// The linear 1-slack pass: its joint constraint after any sequence of passes
// is the one a pass from scratch gives at the same scores.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/ranking_data.h"
#include "common/globals.h"
#include "common/model.h"
#include "common/parallel.h"
#include "common/sparse_vector.h"
#include "struct/joint_pass.h"
#include "support/test_support.h"

namespace korvan {
namespace {

struct constraint {
  std::vector<std::pair<int32_t, float>> words;
  double right_side = 0;
  bool operator==(const constraint&) const = default;
};

constraint constraint_of(const svector_list& v, double right_side) {
  constraint c;
  for (const word* w = v->words.get(); w->featnum; ++w) c.words.emplace_back(w->featnum, w->value);
  c.right_side = right_side;
  return c;
}

class JointPass : public testing::Test {
 protected:
  void SetUp() override {
    ranking_read how;
    how.flat = true;
    ranking_read_result found;
    testing::internal::CaptureStdout();
    sample_ = read_rankings(KORVAN_EXAMPLES "/train.dat", how, &found);
    (void)testing::internal::GetCapturedStdout();
    size_psi_ = sample_.highest_feature;
    auto m = std::make_unique<model>();
    m->kernel.kernel_type = LINEAR;
    m->sv_count = 1;
    m->highest_feature = size_psi_;
    m->linear_weights.assign(static_cast<std::size_t>(size_psi_) + 1, 0.0);
    EXPECT_EQ(set_inner_model(&sm_, std::move(m)), nullptr);
    sm_.size_psi = size_psi_;
    long documents = 0;
    for (const struct_example& ex : sample_.examples) documents += ex.x.doc_count;
    documents_ = static_cast<std::size_t>(documents);
  }
  void TearDown() override { worker_threads = 0; }

  constraint at(linear_joint_pass& pass, const std::vector<double>& scores) {
    double right_side = 0;
    long argmax = 0;
    svector_list v = pass.run_at(scores.data(), &sm_, &sparm_, &right_side, &argmax);
    return constraint_of(v, right_side);
  }
  constraint from_scratch(const std::vector<double>& scores) {
    linear_joint_pass fresh(sample_, size_psi_);
    return at(fresh, scores);
  }

  struct_sample sample_;
  long size_psi_ = 0;
  std::size_t documents_ = 0;
  struct_model sm_;
  struct_learning_parms sparm_;
};

// Scores that move from one pass to the next as a training's do: from all
// equal (every pair violated) through random ones, again the same, a few
// rankings changed, and back to all equal.
TEST_F(JointPass, EveryPassGivesTheConstraintOfAPassFromScratch) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> spread(-1.5, 1.5);
  std::vector<std::vector<double>> steps;
  steps.emplace_back(documents_, 0.0);
  std::vector<double> random(documents_);
  for (double& s : random) s = spread(rng);
  steps.push_back(random);
  steps.push_back(random);
  for (int round = 0; round < 3; ++round) {
    std::vector<double> moved = steps.back();
    for (int k = 0; k < 40; ++k) moved[rng() % documents_] += spread(rng);
    steps.push_back(moved);
  }
  for (double& s : random) s = 3 * spread(rng);
  steps.push_back(random);
  steps.emplace_back(documents_, 0.0);
  for (int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    worker_threads = threads;
    linear_joint_pass pass(sample_, size_psi_);
    for (std::size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE("pass " + std::to_string(k));
      const constraint want = from_scratch(steps[k]);
      ASSERT_FALSE(want.words.empty());
      EXPECT_EQ(at(pass, steps[k]), want);
    }
  }
}

// A pass of another path (here the squared slack norm's), a pass under the
// model rather than given scores, and forget() in between leave the next
// pass's constraint that of a pass from scratch.
TEST_F(JointPass, OtherPathsAndForgettingLeaveTheSumsRight) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> spread(-1.5, 1.5);
  const auto scores = [&] {
    std::vector<double> s(documents_);
    for (double& x : s) x = spread(rng);
    return s;
  };
  linear_joint_pass pass(sample_, size_psi_);
  (void)at(pass, scores());
  sparm_.slack_norm = 2;
  (void)at(pass, scores());
  sparm_.slack_norm = 1;
  std::vector<double> s = scores();
  EXPECT_EQ(at(pass, s), from_scratch(s));

  // Under the model: its weights give the documents' scores.
  std::vector<double>& w = sm_.inner_model->linear_weights;
  for (double& x : w) x = spread(rng);
  std::vector<double> model_scores(documents_);
  pass.score(sm_.inner_model.get(), model_scores.data());
  double right_side = 0;
  long argmax = 0;
  svector_list v = pass.run(&sm_, &sparm_, &right_side, &argmax);
  EXPECT_EQ(constraint_of(v, right_side), from_scratch(model_scores));

  // Under weights that are all zero (of either sign) the words are not read
  // for the scores: the constraint is that of a pass at all-equal scores.
  for (std::size_t f = 0; f < w.size(); ++f) w[f] = f % 2 ? -0.0 : 0.0;
  sm_.inner_model->threshold = 0.25;
  v = pass.run(&sm_, &sparm_, &right_side, &argmax);
  EXPECT_EQ(constraint_of(v, right_side), from_scratch(std::vector<double>(documents_, -0.25)));
  sm_.inner_model->threshold = 0;

  s = scores();
  (void)at(pass, s);
  pass.forget();
  EXPECT_EQ(at(pass, s), from_scratch(s));
  s = scores();
  EXPECT_EQ(at(pass, s), from_scratch(s));
}

}  // namespace
}  // namespace korvan
