#include "solver/hildreth_despo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "solver/qp_solver_state.h"
#include "solver/small_matrix.h"

namespace korvan {
namespace {

// The solver state of the calls these tests make, started afresh where a
// test needs a known history.
qp_solver_state qp_state;

using dense = std::vector<double>;
using flags = std::vector<int32_t>;

constexpr double sentinel = -12345.0;

struct subproblem {
  int n = 0;
  int m = 0;
  dense H, q, y, l, u, x0;
  double c0 = 0.0;

  dense x, lambda, work;
  flags frozen;
  double progress = sentinel;

  int solve(int smallround, double lindep = 1e-8, double kt_epsilon = 1e-8) {
    x.assign(n, sentinel);
    lambda.assign(2 * (n + m), sentinel);
    frozen.assign(n, -1);
    work.assign(hildreth_despo_work_size(n, m), sentinel);
    progress = sentinel;
    return optimize_hildreth_despo(n, m, 1e-5, kt_epsilon, 1e-10, 200, 0, smallround, qp_state.smallroundcount, lindep,
                                   H.data(), q.data(), y.data(), &c0, l.data(), u.data(), x.data(),
                                   x0.data(), lambda.data(), frozen.data(), work.data(), &progress);
  }
  double objective(const dense& point) const {
    return calculate_qp_objective(n, H.data(), q.data(), point.data());
  }
};

class HildrethDespo : public testing::Test {
 protected:
  void SetUp() override { qp_state = qp_solver_state{}; }
  void TearDown() override { qp_state = qp_solver_state{}; }
};

// Pairs of identical (or opposite) vectors get an analytic step to the
// pair's optimum along the equality. When the pair stays singular after the
// conditioning term (vectors parallel to the labels) the inversion freezes
// b2 and, for n = 2, nothing is left to solve; otherwise the dual iteration
// solves the pair, unless a raised dependence threshold freezes it whole, in
// which case the analytic step is the answer.
TEST_F(HildrethDespo, AnalyticPairStep) {
  struct row {
    const char* name;
    dense H, y, q, x0;
    double c0;
    double lindep;
    dense x;
    flags frozen;
    double tolerance;
  };
  const dense identical = {1, 1, 1, 1};
  const dense opposite = {1, -1, -1, 1};
  const row rows[] = {
      // All the weight goes to the smaller partial gradient.
      {"identical, equal labels", identical, {1, 1}, {-1, -0.5}, {0.5, 0.5}, -1, 1e-8, {1, 0},
       {0, 1}, 1e-15},
      // x0 - x1 is fixed and the objective falls along x0 + x1: both to the top.
      {"opposite, opposite labels", opposite, {1, -1}, {-1, -1}, {0.5, 0.5}, 0, 1e-8, {1, 1},
       {0, 1}, 1e-15},
      // x0 = x1 = t minimising 2t² - t/2.
      {"identical, opposite labels", identical, {1, -1}, {-1, 0.5}, {0.2, 0.2}, 0, 1e-8,
       {0.125, 0.125}, {0, 0}, 1e-5},
      {"identical, opposite labels, all dependent", identical, {1, -1}, {-1, 0.5}, {0.2, 0.2}, 0,
       100, {0.125, 0.125}, {1, 1}, 1e-15},
      // x0 + x1 = 1 minimising ½(x0 - x1)² - x0.
      {"opposite, equal labels", opposite, {1, 1}, {-1, 0}, {0.5, 0.5}, -1, 1e-8, {0.75, 0.25},
       {0, 0}, 1e-5},
      {"opposite, equal labels, all dependent", opposite, {1, 1}, {-1, 0}, {0.5, 0.5}, -1, 100,
       {0.75, 0.25}, {1, 1}, 1e-15},
      {"opposite, equal labels, all dependent, from a corner", opposite, {1, 1}, {-1, 0}, {1, 0},
       -1, 100, {0.75, 0.25}, {1, 1}, 1e-15},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    subproblem p;
    p.n = 2;
    p.m = 1;
    p.H = c.H;
    p.y = c.y;
    p.q = c.q;
    p.x0 = c.x0;
    p.c0 = c.c0;
    p.l = {0, 0};
    p.u = {1, 1};
    EXPECT_EQ(p.solve(0, c.lindep), RESULT_OPTIMAL);
    EXPECT_NEAR(p.x[0], c.x[0], c.tolerance);
    EXPECT_NEAR(p.x[1], c.x[1], c.tolerance);
    EXPECT_EQ(p.frozen, c.frozen);
    EXPECT_NEAR(p.progress, p.objective(p.x0) - p.objective(p.x), 1e-15);
    EXPECT_GE(p.progress, 0.0);
    EXPECT_NEAR(p.y[0] * p.x[0] + p.y[1] * p.x[1] + p.c0, 0.0, 1e-5);
  }
}

// The step's arithmetic, x + (u - x) or x - (x - l), can land one unit in
// the last place outside the box; the values must stay within their bounds.
// Identical vectors, equal labels: one variable of the pair is emptied into
// the other up to a bound, and the full one is then frozen there.
TEST_F(HildrethDespo, AnalyticPairStepEndsInsideTheBoxes) {
  struct row {
    dense q, x0, l, u;
    int at;        // the variable driven to a bound
    double bound;  // that bound, exactly
  };
  const row rows[] = {
      // 0.032 + (0.3 - 0.032) is 0.30000000000000004.
      {{-0.5, -1}, {0.29, 0.032}, {0, 0}, {0.3, 0.3}, 1, 0.3},
      // 0.379 - (0.379 - 0.1) is 0.09999999999999998.
      {{-0.5, -1}, {0.379, 0.6}, {0.1, 0.1}, {2, 2}, 0, 0.1},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.x0[0]);
    subproblem p;
    p.n = 2;
    p.m = 1;
    p.H = {1, 1, 1, 1};
    p.y = {1, 1};
    p.q = c.q;
    p.x0 = c.x0;
    p.c0 = -(c.x0[0] + c.x0[1]);
    p.l = c.l;
    p.u = c.u;
    EXPECT_EQ(p.solve(0), RESULT_OPTIMAL);
    EXPECT_EQ(p.x[c.at], c.bound);
    for (int i = 0; i < 2; ++i) {
      EXPECT_GE(p.x[i], p.l[i]) << i;
      EXPECT_LE(p.x[i], p.u[i]) << i;
    }
  }
}

// A start slightly off the equality: the step keeps y'x as the start has
// it, so its target is the minimiser on the line through the start, not the
// point of the equality's line with the same second coordinate.
TEST_F(HildrethDespo, AnalyticPairStepAimsAlongTheLineThroughTheStart) {
  for (double offset : {0.0, 1e-3, -1e-3}) {
    SCOPED_TRACE(offset);
    subproblem p;
    p.n = 2;
    p.m = 1;
    p.H = {1, 1, 1, 1};  // identical vectors, opposite labels
    p.y = {1, -1};
    p.q = {-1, 0.5};
    p.x0 = {0.2, 0.2 + offset};
    p.c0 = 0;
    p.l = {0, 0};
    p.u = {1, 1};
    // With x1 = t + offset: ½(2t + offset)² - t/2 + offset/2, least at
    // t = 1/8 - offset/2. Everything is dependent at this threshold, so the
    // step is the answer.
    EXPECT_EQ(p.solve(0, 100), RESULT_OPTIMAL);
    EXPECT_EQ(p.frozen, (flags{1, 1}));
    EXPECT_NEAR(p.x[0], 0.125 - offset / 2, 1e-15);
    EXPECT_NEAR(p.x[1], 0.125 + offset / 2, 1e-15);
    EXPECT_GE(p.progress, 0.0);
  }
}

// The pair: the smallest y-weighted gradient that may fall (the first of
// equals) and the largest that may rise (the last of equals). A small round
// without equality optimizes b1 on an even count and b2 on an odd one, which
// shows which variables were picked.
TEST_F(HildrethDespo, PairSelectionBreaksTiesTowardsTheFirstAndTheLast) {
  struct row {
    const char* name;
    dense x0, y;
    int b1, b2;
  };
  // H = I and q = -x0 make every gradient 0: all tie.
  const row rows[] = {
      {"all free", {0.5, 0.5, 0.5, 0.5}, {1, 1, 1, 1}, 0, 3},
      // At the upper bound with y = 1 a variable cannot rise: not b1.
      // At the lower bound with y = 1 it cannot fall: not b2.
      {"first full, last empty", {1, 0.5, 0.5, 0}, {1, 1, 1, 1}, 1, 2},
      // With y = -1 the roles of the bounds swap.
      {"negative labels", {0, 0.5, 0.5, 1}, {-1, 1, 1, -1}, 1, 2},
      // Every variable full: none may rise, so b1 is missing and both
      // become the last that may fall.
      {"none may rise", {1, 1, 1, 1}, {1, 1, 1, 1}, 3, 3},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    subproblem p;
    p.n = 4;
    p.m = 0;
    p.H.assign(16, 0.0);
    for (int i = 0; i < 4; ++i) p.H[i * 4 + i] = 1.0;
    p.x0 = c.x0;
    p.q.clear();
    for (double v : c.x0) p.q.push_back(-v);
    p.y = c.y;
    p.l.assign(4, 0.0);
    p.u.assign(4, 1.0);
    // (With b1 = b2 an odd count frees whatever the double exchange moved
    // to the second place; only the even count says which was picked.)
    for (int32_t count : {0, 1}) {
      if (count == 1 && c.b1 == c.b2) continue;
      qp_state.smallroundcount = count;
      p.solve(1);
      flags want(4, 1);
      want[count == 0 ? c.b1 : c.b2] = 0;
      EXPECT_EQ(p.frozen, want) << "count " << count;
    }
  }
}

// The ridge a·yy' added to a nearly singular pair decides what the
// dependence test keeps: a flat variable's pivot becomes a = 0.093274, and
// the second of two collinear vectors (v, 2v) keeps a pivot of a / (1 + a)
// with a = 0.078274. Thresholds just below and above pin both constants.
TEST_F(HildrethDespo, RidgeConstantsOfFlatAndCollinearPairs) {
  struct row {
    const char* name;
    dense H, q;
    double lindep;
    flags frozen;
  };
  // On x0 + x1 = 1 both objectives are least at (0.5, 0.5).
  const dense flat = {0, 0, 0, 1}, flat_q = {-1, -1.5};
  const dense collinear = {1, 2, 2, 4}, collinear_q = {-1, -2.5};
  const double collinear_pivot = 0.078274 / 1.078274;
  const row rows[] = {
      {"flat, below", flat, flat_q, 0.09327, {0, 0}},
      {"flat, above", flat, flat_q, 0.09328, {1, 0}},
      {"collinear, below", collinear, collinear_q, collinear_pivot * (1 - 1e-6), {0, 0}},
      {"collinear, above", collinear, collinear_q, collinear_pivot * (1 + 1e-6), {0, 1}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    subproblem p;
    p.n = 2;
    p.m = 1;
    p.H = c.H;
    p.y = {1, 1};
    p.q = c.q;
    p.x0 = {0.8, 0.2};
    p.c0 = -1;
    p.l = {0, 0};
    p.u = {1, 1};
    const int result = p.solve(0, c.lindep);
    EXPECT_EQ(p.frozen, c.frozen);
    if (c.frozen == flags{0, 0}) {
      EXPECT_EQ(result, RESULT_OPTIMAL);
      EXPECT_NEAR(p.x[0], 0.5, 1e-5);
    } else {
      // One variable left on the equality: nothing to solve.
      EXPECT_EQ(result, RESULT_SINGLE_VARIABLE);
      EXPECT_EQ(p.x, p.x0);
    }
    // Either way the point stays feasible and no worse than the start.
    EXPECT_NEAR(p.x[0] + p.x[1], 1.0, 1e-5);
    EXPECT_LE(p.objective(p.x), p.objective(p.x0) + 1e-12);
  }
}

// With more variables the pair is moved to the front for the inversion; the
// dependent one must come back frozen at its own position.
TEST_F(HildrethDespo, DependentPairMemberIsFrozenInItsOwnPlace) {
  subproblem p;
  p.n = 3;
  p.m = 1;
  // Variables 1 and 2 have identical vectors, variable 0 its own.
  p.H = {1, 0, 0,
         0, 1, 1,
         0, 1, 1};
  p.y = {1, 1, 1};
  p.q = {-0.3, -1, -0.5};
  p.x0 = {0.5, 0.5, 0.5};
  p.c0 = -1.5;
  p.l = {0, 0, 0};
  p.u = {1, 1, 1};
  // Pair (1, 2): the step empties variable 2, which is then frozen at 0;
  // the rest solves ½x0² + ½x1² - 0.3x0 - x1 on x0 + x1 = 1.5, x1 <= 1.
  EXPECT_EQ(p.solve(0), RESULT_OPTIMAL);
  EXPECT_EQ(p.frozen, (flags{0, 0, 1}));
  EXPECT_NEAR(p.x[0], 0.5, 1e-5);
  EXPECT_EQ(p.x[1], 1.0);
  EXPECT_EQ(p.x[2], 0.0);
  EXPECT_GT(p.progress, 0.0);
}

// Without equality a small round optimizes one variable of the pair, the
// other one on even and odd small-round counts.
TEST_F(HildrethDespo, SmallRoundWithoutEqualityAlternatesWithParity) {
  subproblem p;
  p.n = 5;
  p.m = 0;
  p.H.assign(25, 0.0);
  for (int i = 0; i < 5; ++i) p.H[i * 5 + i] = 2.0;
  p.q = {-1, -4, 0, 1, -2};  // steepest descent at 1, ascent at 3
  p.y.assign(5, 1.0);
  p.x0.assign(5, 0.0);
  p.l.assign(5, -10.0);
  p.u.assign(5, 10.0);

  struct row {
    int32_t count;
    flags frozen;
    dense x;
  };
  const row rows[] = {
      {0, {1, 0, 1, 1, 1}, {0, 2, 0, 0, 0}},
      {1, {1, 1, 1, 0, 1}, {0, 0, 0, -0.5, 0}},
      {2, {1, 0, 1, 1, 1}, {0, 2, 0, 0, 0}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.count);
    qp_state.smallroundcount = c.count;
    EXPECT_EQ(p.solve(1), RESULT_OPTIMAL);
    EXPECT_EQ(p.frozen, c.frozen);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(p.x[i], c.x[i], 1e-9) << i;
  }

  // Not a small round: everything is optimized.
  EXPECT_EQ(p.solve(0), RESULT_OPTIMAL);
  EXPECT_EQ(p.frozen, (flags{0, 0, 0, 0, 0}));
  const dense optimum = {0.5, 2, 0, -0.5, 1};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(p.x[i], optimum[i], 1e-9) << i;
}

TEST_F(HildrethDespo, SmallRoundWithEqualityOptimizesBothOfThePair) {
  subproblem p;
  p.n = 4;
  p.m = 1;
  p.H = {1, 0, 0, 0,
         0, 1, 0, 0,
         0, 0, 1, 0,
         0, 0, 0, 1};
  p.q = {0, -3, 0, 2};
  p.y = {1, 1, 1, 1};
  p.x0 = {1, 1, 1, 1};
  p.c0 = -4;
  p.l.assign(4, 0.0);
  p.u.assign(4, 5.0);
  qp_state.smallroundcount = 1;
  // Pair (1, 3); their sum stays 2: minimise ½x1² - 3x1 + ½x3² + 2x3.
  EXPECT_EQ(p.solve(1), RESULT_OPTIMAL);
  EXPECT_EQ(p.frozen, (flags{1, 0, 1, 0}));
  EXPECT_EQ(p.x[0], 1.0);
  EXPECT_EQ(p.x[2], 1.0);
  EXPECT_NEAR(p.x[1], 2.0, 1e-5);
  EXPECT_EQ(p.x[3], 0.0);
}

TEST_F(HildrethDespo, FlatVariableWithoutEqualityGoesToItsBound) {
  struct row {
    double q0;
    double x0;
  };
  for (const row c : {row{-1, 3}, row{1, -2}}) {
    SCOPED_TRACE(c.q0);
    subproblem p;
    p.n = 2;
    p.H = {0, 0, 0, 1};
    p.q = {c.q0, -1};
    p.y = {1, 1};
    p.x0 = {0, 0};
    p.l = {-2, -5};
    p.u = {3, 5};
    EXPECT_EQ(p.solve(0), RESULT_OPTIMAL);
    EXPECT_EQ(p.x[0], c.x0);
    EXPECT_EQ(p.frozen, (flags{1, 0}));
    EXPECT_NEAR(p.x[1], 1.0, 1e-12);
  }
}

TEST_F(HildrethDespo, EqualityWithOneFreeVariableLeavesEverythingAsItWas) {
  subproblem p;
  p.n = 1;
  p.m = 1;
  p.H = {1};
  p.q = {-1};
  p.y = {1};
  p.x0 = {0.25};
  p.c0 = -0.25;
  p.l = {0};
  p.u = {1};
  EXPECT_EQ(p.solve(0), RESULT_SINGLE_VARIABLE);
  EXPECT_EQ(p.x, p.x0);
  EXPECT_EQ(p.progress, sentinel);
  EXPECT_EQ(p.lambda, dense(4, sentinel));
}

// Every box narrower than twice alpha_epsilon: no variable can move, so no
// pair is selected.
TEST_F(HildrethDespo, NoSelectablePair) {
  for (int m : {0, 1}) {
    SCOPED_TRACE(m);
    subproblem p;
    p.n = 3;
    p.m = m;
    p.H = {2, 1, 0,
           1, 2, 1,
           0, 1, 2};
    p.q = {-1, 1, -1};
    p.y = {1, 1, -1};
    p.x0 = {0.5, 0.25, 1};
    p.c0 = -(0.5 + 0.25 - 1);
    p.l = p.x0;
    p.u = {0.5 + 1e-11, 0.25 + 1e-11, 1 + 1e-11};

    // A small round optimizes nothing at all.
    const int small = p.solve(1);
    EXPECT_EQ(small, m == 0 ? RESULT_OPTIMAL : RESULT_SINGLE_VARIABLE);
    EXPECT_EQ(p.frozen, (flags{1, 1, 1}));
    EXPECT_EQ(p.x, p.x0);

    // A full solve keeps the variables in their boxes.
    p.solve(0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_GE(p.x[i], p.l[i]);
      EXPECT_LE(p.x[i], p.u[i]);
    }
  }
}

}  // namespace
}  // namespace korvan
