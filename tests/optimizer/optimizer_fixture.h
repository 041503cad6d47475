// Small optimizer problems built from dense feature rows, and an independent
// reference solver for the same dual, for the optimizer's tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/globals.h"
#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"
#include "optimizer/kernel_cache.h"
#include "optimizer/svm_learn.h"
#include "solver/qp_solver_state.h"

namespace korvan::test {

// One dual QP: rows x_i (features 1..), right-hand sides c_i, slack ids, costs.
struct qp_case {
  std::vector<std::vector<double>> x;
  std::vector<double> c;
  std::vector<int32_t> sid;
  std::vector<double> cost;
  int32_t features = 0;
};

inline std::unique_ptr<document> make_document(const std::vector<double>& row, int32_t number, int32_t sid,
                                               double cost) {
  std::vector<word> words;
  for (std::size_t f = 0; f < row.size(); ++f) {
    if (row[f] != 0.0) words.push_back({static_cast<int32_t>(f + 1), static_cast<float>(row[f])});
  }
  words.push_back({0, 0.0f});
  return create_example(number, 0, sid, cost, create_svector(words.data(), "", 1.0));
}

// The documents of a case and the pointer array the optimizer takes.
struct case_documents {
  std::vector<std::unique_ptr<document>> owned;
  std::vector<document*> docs;
  explicit case_documents(const qp_case& q) {
    for (std::size_t i = 0; i < q.x.size(); ++i) {
      owned.push_back(make_document(q.x[i], static_cast<int32_t>(i), q.sid[i], q.cost[i]));
      docs.push_back(owned.back().get());
    }
  }
};

// Values rounded to float, as the documents store them.
inline double as_float(double v) { return static_cast<double>(static_cast<float>(v)); }

// The kernel matrix computed here, independently of the library's kernels.
inline std::vector<double> kernel_matrix(const qp_case& q, int type, double gamma) {
  const std::size_t n = q.x.size();
  std::vector<double> k(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double dot = 0.0, dist = 0.0;
      for (std::size_t f = 0; f < q.x[i].size(); ++f) {
        const double a = as_float(q.x[i][f]), b = as_float(q.x[j][f]);
        dot += a * b;
        dist += (a - b) * (a - b);
      }
      k[i * n + j] = type == RBF ? std::exp(-gamma * dist) : dot;
    }
  return k;
}

// W(a) = ½ a'Ka − c'a.
inline double dual_objective(const std::vector<double>& k, const std::vector<double>& c,
                             const std::vector<double>& a) {
  const std::size_t n = a.size();
  double w = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double row = 0.0;
    for (std::size_t j = 0; j < n; ++j) row += k[i * n + j] * a[j];
    w += 0.5 * a[i] * row - c[i] * a[i];
  }
  return w;
}

// Reference minimiser of W over 0 <= a_i <= u_i and, when `shared`, the sum
// over each slack id <= cbound: single-variable and same-set pair steps, each
// exact in its direction, until a sweep gains nothing.
inline std::vector<double> reference_solution(const std::vector<double>& k, const qp_case& q,
                                              const std::vector<double>& u, bool shared, double cbound) {
  const std::size_t n = q.c.size();
  std::vector<double> a(n, 0.0), g(n);
  for (std::size_t i = 0; i < n; ++i) g[i] = -q.c[i];
  int32_t max_sid = 0;
  for (int32_t s : q.sid) max_sid = std::max(max_sid, s);
  std::vector<double> sum(static_cast<std::size_t>(max_sid) + 1, 0.0);
  auto move = [&](std::size_t i, double t) {
    a[i] += t;
    sum[static_cast<std::size_t>(q.sid[i])] += t;
    for (std::size_t j = 0; j < n; ++j) g[j] += t * k[j * n + i];
  };
  // Exact step along a direction with slope d and curvature h within [lo, hi].
  auto step = [](double d, double h, double lo, double hi) {
    double t = h > 1e-14 ? -d / h : (d < 0 ? hi : d > 0 ? lo : 0.0);
    return std::clamp(t, lo, hi);
  };
  for (int sweep = 0; sweep < 200000; ++sweep) {
    double moved = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double hi = u[i] - a[i];
      if (shared) hi = std::min(hi, cbound - sum[static_cast<std::size_t>(q.sid[i])]);
      const double t = step(g[i], k[i * n + i], -a[i], std::max(hi, 0.0));
      if (t != 0.0) {
        moved = std::max(moved, std::fabs(t));
        move(i, t);
      }
    }
    if (shared) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
          if (q.sid[i] != q.sid[j]) continue;
          // t moves from j to i.
          const double h = k[i * n + i] + k[j * n + j] - 2 * k[i * n + j];
          const double t = step(g[i] - g[j], h, std::max(-a[i], a[j] - u[j]), std::min(a[j], u[i] - a[i]));
          if (t != 0.0) {
            moved = std::max(moved, std::fabs(t));
            move(i, t);
            move(j, -t);
          }
        }
    }
    if (moved < 1e-13) break;
  }
  return a;
}

// Runs the optimizer on a case; returns the solution.
struct run_result {
  std::vector<double> alpha;
  int32_t sv_count = 0;
  double max_diff = 0.0;
  long bounded_count = 0;
  double threshold = 0.0;
};

struct run_settings {
  int kernel_type = LINEAR;
  double gamma = 1.0;
  double cbound = 1.0;
  bool shared = false;
  double kt_epsilon = 1e-5;
  int iter_to_shrink = 100;
  int cache_mb = 0;  // 0: no cache
  int max_qp_size = 10;
  int new_vars = 0;
  int max_iterations = 100000;
  std::vector<double> start;  // empty: no starting point
};

// `outcome` (or null) receives what the call adapted; the request it is
// given must come back as it went in.
inline run_result run_optimizer(const qp_case& q, const run_settings& s, optimizer_outcome* outcome = nullptr) {
  case_documents d(q);
  learning_parms lp;
  lp.c_bound = s.cbound;
  lp.shared_slack = s.shared ? 1 : 0;
  lp.kt_epsilon = s.kt_epsilon;
  lp.iter_to_shrink = s.iter_to_shrink;
  lp.max_qp_size = s.max_qp_size;
  lp.new_vars_in_qp = s.new_vars;
  lp.max_iterations = s.max_iterations;
  kernel_parms kp;
  kp.kernel_type = s.kernel_type;
  kp.rbf_gamma = s.gamma;
  const auto n = static_cast<int32_t>(q.c.size());
  std::unique_ptr<kernel_cache> cache;
  if (s.cache_mb > 0) cache = kernel_cache_init(std::max(n, 1), s.cache_mb);
  model m;
  run_result r;
  r.alpha = s.start;
  if (!s.start.empty()) r.alpha.resize(q.c.size(), 0.0);
  const learning_parms request = lp;
  const optimizer_outcome o = svm_learn_optimization(d.docs.data(), q.c.data(), n, q.features, lp, kp, cache.get(),
                                                     &m, s.start.empty() ? nullptr : r.alpha.data());
  EXPECT_EQ(lp.c_bound, request.c_bound);
  EXPECT_EQ(lp.kt_epsilon, request.kt_epsilon);
  EXPECT_EQ(lp.max_qp_size, request.max_qp_size);
  EXPECT_EQ(lp.use_threshold, request.use_threshold);
  EXPECT_TRUE(lp.upper_bounds.empty());
  if (s.start.empty()) {
    // Read the solution back from the model.
    r.alpha.assign(q.c.size(), 0.0);
    for (long k = 1; k < m.sv_count; ++k)
      r.alpha[static_cast<std::size_t>(m.support_vectors[static_cast<std::size_t>(k)]->docnum)] =
          m.alphas[static_cast<std::size_t>(k)];
  }
  r.sv_count = static_cast<int32_t>(m.sv_count - 1);
  r.max_diff = m.max_diff;
  r.bounded_count = m.bounded_count;
  r.threshold = m.threshold;
  if (outcome != nullptr) *outcome = o;
  if (cache) kernel_cache_cleanup(std::move(cache));
  return r;
}

// A random case: n rows of `features` features, a share of them zero.
inline qp_case random_case(std::mt19937& rng, int n, int features, int sets, double density = 0.6) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  qp_case q;
  q.features = features;
  for (int i = 0; i < n; ++i) {
    std::vector<double> row(static_cast<std::size_t>(features), 0.0);
    for (double& v : row)
      if (unit(rng) < density) v = 2.0 * unit(rng) - 1.0;
    q.x.push_back(row);
    q.c.push_back(0.2 + unit(rng));
    q.sid.push_back(sets > 0 ? 1 + static_cast<int32_t>(rng() % static_cast<unsigned>(sets)) : 0);
    q.cost.push_back(1.0);
  }
  return q;
}

}  // namespace korvan::test
