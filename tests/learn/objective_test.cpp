// The trained model is the minimiser of the problem the learner claims to
// solve: its primal objective is held against a reference minimiser
// computed here by a separately written solver (dual coordinate descent),
// on small generated training sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace korvan {
namespace {

using test::run_classify;
using test::run_learn;
using test::temp_dir;

constexpr int features = 6;

struct doc {
  double target = 0;
  std::vector<double> x = std::vector<double>(features + 1, 0.0);  // index = feature number
};
struct ranking {
  double propensity = 1;
  std::vector<doc> docs;
};
// One ordered pair (a above b) of a ranking: z = x_a - x_b.
struct pair_term {
  int ranking = 0;
  std::vector<double> z;
};

struct data_set {
  const char* name;
  std::vector<ranking> rankings;
};

// A small deterministic generator, so that every run sees the same sets.
class lcg {
 public:
  explicit lcg(uint64_t seed) : s_(seed) {}
  double uniform() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s_ >> 11) / 9007199254740992.0;
  }
  int below(int n) { return static_cast<int>(uniform() * n); }

 private:
  uint64_t s_;
};

// `levels` 2: targets 1 and 0; 3: 1, 0 and -1. Propensities 1..max_propensity,
// drawn so that a few rankings weigh far more than the others.
data_set generate(const char* name, uint64_t seed, int count, int levels, double max_propensity) {
  lcg rng(seed);
  std::vector<double> hidden(features + 1);
  for (int f = 1; f <= features; ++f) hidden[static_cast<std::size_t>(f)] = rng.uniform() * 2 - 1;
  data_set set{name, {}};
  for (int r = 0; r < count; ++r) {
    ranking rk;
    const double u = rng.uniform();
    rk.propensity = std::round(1 + (max_propensity - 1) * u * u * u);
    const int n = 3 + rng.below(3);
    double best = -1e9;
    int relevant = 0;
    for (int d = 0; d < n; ++d) {
      doc dc;
      double score = 0;
      for (int f = 1; f <= features; ++f) {
        if (rng.uniform() < 0.5) continue;
        // Two decimals, so that the file's text is the value the test uses.
        const double v = std::round(rng.uniform() * 100) / 100;
        if (v == 0) continue;
        dc.x[static_cast<std::size_t>(f)] = v;
        score += hidden[static_cast<std::size_t>(f)] * v;
      }
      score += 0.3 * (rng.uniform() - 0.5);
      if (score > best) {
        best = score;
        relevant = d;
      }
      dc.target = levels == 3 ? -static_cast<double>(rng.below(2)) : 0.0;
      rk.docs.push_back(dc);
    }
    rk.docs[static_cast<std::size_t>(relevant)].target = 1;
    set.rankings.push_back(rk);
  }
  return set;
}

// Near-duplicate documents, as click logs have them (the same page under two
// queries, or shown twice): each document is either random or a copy of its
// query's base vector shifted by 0, 1e-4, -1e-4 or 3e-4 in every feature
// used. Such sets make the inner solver's subproblems nearly singular.
data_set near_duplicates(const char* name, uint64_t seed, int queries, int docs, int used, double max_propensity) {
  lcg rng(seed);
  static constexpr double shifts[] = {0.0, 1e-4, -1e-4, 3e-4};
  data_set set{name, {}};
  for (int r = 0; r < queries; ++r) {
    ranking rk;
    const double u = rng.uniform();
    rk.propensity = std::round(1 + (max_propensity - 1) * u * u * u);
    std::vector<double> base(features + 1, 0.0);
    for (int f = 1; f <= used; ++f) base[static_cast<std::size_t>(f)] = std::round(1 + rng.uniform() * 9998) / 1e4;
    for (int d = 0; d < docs; ++d) {
      doc dc;
      const bool copy = rng.uniform() < 0.5;
      const double shift = shifts[rng.below(4)];
      for (int f = 1; f <= used; ++f) {
        const double v = copy ? base[static_cast<std::size_t>(f)] + shift : (1 + rng.uniform() * 9998) / 1e4;
        // Four decimals, so that the file's text is the value the test uses.
        dc.x[static_cast<std::size_t>(f)] = std::round(v * 1e4) / 1e4;
      }
      rk.docs.push_back(dc);
    }
    rk.docs[static_cast<std::size_t>(rng.below(docs))].target = 1;
    set.rankings.push_back(rk);
  }
  return set;
}

// A set from a training file (features 1 to `features`, rankings in
// file order).
data_set read_set(const char* name, const std::string& path) {
  data_set set{name, {}};
  std::ifstream in(path);
  std::string line, qid;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string target, token;
    words >> target >> token;
    if (set.rankings.empty() || token != qid) {
      set.rankings.emplace_back();
      qid = token;
    }
    doc dc;
    dc.target = std::stod(target);
    while (words >> token) {
      const std::size_t colon = token.find(':');
      const double value = std::stod(token.substr(colon + 1));
      if (token.compare(0, colon, "cost") == 0) set.rankings.back().propensity = value;
      else dc.x.at(std::stoul(token.substr(0, colon))) = value;
    }
    set.rankings.back().docs.push_back(dc);
  }
  return set;
}

std::string example_file(const data_set& set) {
  std::ostringstream out;
  for (std::size_t r = 0; r < set.rankings.size(); ++r) {
    for (const doc& d : set.rankings[r].docs) {
      out << d.target << " qid:" << r + 1;
      if (d.target > 0) out << " cost:" << set.rankings[r].propensity;
      for (int f = 1; f <= features; ++f)
        if (d.x[static_cast<std::size_t>(f)] != 0) out << ' ' << f << ':' << d.x[static_cast<std::size_t>(f)];
      out << '\n';
    }
  }
  return out.str();
}

std::vector<std::vector<pair_term>> pairs_of(const data_set& set) {
  std::vector<std::vector<pair_term>> all;
  for (std::size_t r = 0; r < set.rankings.size(); ++r) {
    std::vector<pair_term> p;
    const auto& docs = set.rankings[r].docs;
    for (const doc& a : docs)
      for (const doc& b : docs)
        if (a.target > b.target) {
          pair_term t{static_cast<int>(r), std::vector<double>(features + 1)};
          for (int f = 1; f <= features; ++f)
            t.z[static_cast<std::size_t>(f)] = a.x[static_cast<std::size_t>(f)] - b.x[static_cast<std::size_t>(f)];
          p.push_back(t);
        }
    all.push_back(p);
  }
  return all;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// P(w) = 1/2 |w|^2 + (C/n) sum_i p_i sum_pairs max(0, 1 - w.z): the 1-slack
// problem of margin rescaling, and the n-slack one with -p 1 (each ranking's
// slack is p_i times its sum of pair hinges).
double primal_l1(const data_set& set, const std::vector<std::vector<pair_term>>& pairs, const std::vector<double>& w,
                 double c) {
  double hinge = 0;
  for (std::size_t r = 0; r < pairs.size(); ++r) {
    double h = 0;
    for (const pair_term& t : pairs[r]) h += std::max(0.0, 1 - dot(w, t.z));
    hinge += set.rankings[r].propensity * h;
  }
  return 0.5 * dot(w, w) + c / static_cast<double>(set.rankings.size()) * hinge;
}

// Dual coordinate descent over the pairwise expansion: one variable per
// pair in [0, C p_i / n], run until no coordinate moves by more than 1e-13.
std::vector<double> reference_l1(const data_set& set, const std::vector<std::vector<pair_term>>& pairs, double c) {
  std::vector<double> w(features + 1, 0.0);
  std::vector<const pair_term*> all;
  for (const auto& p : pairs)
    for (const pair_term& t : p) all.push_back(&t);
  std::vector<double> a(all.size(), 0.0);
  const double n = static_cast<double>(set.rankings.size());
  for (int epoch = 0; epoch < 200000; ++epoch) {
    double largest = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const std::vector<double>& z = all[k]->z;
      const double zz = dot(z, z);
      if (zz == 0) continue;
      const double bound = c * set.rankings[static_cast<std::size_t>(all[k]->ranking)].propensity / n;
      const double next = std::clamp(a[k] + (1 - dot(w, z)) / zz, 0.0, bound);
      const double step = next - a[k];
      if (step == 0) continue;
      for (std::size_t f = 0; f < w.size(); ++f) w[f] += step * z[f];
      a[k] = next;
      largest = std::max(largest, std::fabs(step) * zz);
    }
    if (largest < 1e-13) break;
  }
  return w;
}

// A certified lower bound on min P by the ellipsoid method in the feature
// space: every subgradient g at x gives P(w*) >= P(x) - sqrt(g' E g) for the
// ellipsoid E that holds w*, and E starts as the ball |w|^2 <= 2 P(0), which
// holds every minimiser. Coordinate descent crawls where the optimum lies
// far out along nearly dependent pairs (a large C); the ellipsoid shrinks
// at the same pace whatever the conditioning. Runs until the bound is
// within `gap` of the best value seen; returns the bound, or NAN.
double lower_bound_l1(const data_set& set, const std::vector<std::vector<pair_term>>& pairs, double c, double gap) {
  constexpr int d = features;
  std::vector<double> x(features + 1, 0.0), g(features + 1), eg(features + 1);
  const double r2 = 2 * primal_l1(set, pairs, x, c) + 1;
  std::vector<double> e(static_cast<std::size_t>((d + 1) * (d + 1)), 0.0);  // E over features 1..d
  const auto at = [&](int i, int j) -> double& { return e[static_cast<std::size_t>(i * (d + 1) + j)]; };
  for (int i = 1; i <= d; ++i) at(i, i) = r2;
  const double n = static_cast<double>(set.rankings.size());
  double best = INFINITY, bound = -INFINITY;
  for (int iteration = 0; iteration < 100000; ++iteration) {
    const double fx = primal_l1(set, pairs, x, c);
    g = x;
    for (std::size_t r = 0; r < pairs.size(); ++r)
      for (const pair_term& t : pairs[r])
        if (1 - dot(x, t.z) > 0)
          for (int f = 1; f <= d; ++f)
            g[static_cast<std::size_t>(f)] -= c / n * set.rankings[r].propensity * t.z[static_cast<std::size_t>(f)];
    double geg = 0;
    for (int i = 1; i <= d; ++i) {
      eg[static_cast<std::size_t>(i)] = 0;
      for (int j = 1; j <= d; ++j) eg[static_cast<std::size_t>(i)] += at(i, j) * g[static_cast<std::size_t>(j)];
      geg += g[static_cast<std::size_t>(i)] * eg[static_cast<std::size_t>(i)];
    }
    best = std::min(best, fx);
    bound = std::max(bound, fx - std::sqrt(std::max(geg, 0.0)));
    if (best - bound <= gap) return bound;
    if (!(geg > 0)) return NAN;
    const double s = std::sqrt(geg);
    for (int i = 1; i <= d; ++i) {
      eg[static_cast<std::size_t>(i)] /= s;
      x[static_cast<std::size_t>(i)] -= eg[static_cast<std::size_t>(i)] / (d + 1);
    }
    const double grow = static_cast<double>(d * d) / (d * d - 1);
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= d; ++j)
        at(i, j) = grow * (at(i, j) - 2.0 / (d + 1) * eg[static_cast<std::size_t>(i)] * eg[static_cast<std::size_t>(j)]);
    // Rounding must not make E lose its symmetry.
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j < i; ++j) at(i, j) = at(j, i) = 0.5 * (at(i, j) + at(j, i));
  }
  return NAN;
}

// Under the squared slack norm every ranking's constraints share the slack
// xi_i = max over its labels of (sqrt(loss) - w.(psi(y) - psi(ybar)))_+, where
// a label swapping the pair set S has loss p |S| and w.(psi(y) - psi(ybar)) =
// p sum_S w.z; P2(w) = 1/2 |w|^2 + (C/n) sum_i xi_i^2.
double slack_l2(const ranking& rk, const std::vector<pair_term>& pairs, const std::vector<double>& w) {
  std::vector<double> m;
  for (const pair_term& t : pairs) m.push_back(dot(w, t.z));
  std::sort(m.begin(), m.end());
  double best = 0, sum = 0;
  for (std::size_t k = 1; k <= m.size(); ++k) {
    sum += m[k - 1];  // for |S| = k the k smallest margins give the largest value
    best = std::max(best, std::sqrt(rk.propensity * static_cast<double>(k)) - rk.propensity * sum);
  }
  return best;
}

double primal_l2(const data_set& set, const std::vector<std::vector<pair_term>>& pairs, const std::vector<double>& w,
                 double c) {
  double sum = 0;
  for (std::size_t r = 0; r < pairs.size(); ++r) {
    const double xi = slack_l2(set.rankings[r], pairs[r], w);
    sum += xi * xi;
  }
  return 0.5 * dot(w, w) + c / static_cast<double>(set.rankings.size()) * sum;
}

// Dual coordinate descent over every label of every ranking (all subsets of
// its pairs): variables a_iS >= 0, objective sum a b - 1/2 |sum a z|^2 -
// (n / 4C) sum_i (sum_S a_iS)^2.
std::vector<double> reference_l2(const data_set& set, const std::vector<std::vector<pair_term>>& pairs, double c) {
  struct label_term {
    int ranking;
    double b;
    std::vector<double> z;
  };
  std::vector<label_term> labels;
  for (std::size_t r = 0; r < pairs.size(); ++r) {
    const std::size_t m = pairs[r].size();
    const double p = set.rankings[r].propensity;
    for (uint32_t s = 1; s < (1u << m); ++s) {
      label_term t{static_cast<int>(r), 0, std::vector<double>(features + 1, 0.0)};
      int k = 0;
      for (std::size_t j = 0; j < m; ++j)
        if (s & (1u << j)) {
          ++k;
          for (int f = 1; f <= features; ++f) t.z[static_cast<std::size_t>(f)] += p * pairs[r][j].z[static_cast<std::size_t>(f)];
        }
      t.b = std::sqrt(p * k);
      labels.push_back(t);
    }
  }
  const double n = static_cast<double>(set.rankings.size());
  const double d = n / (2 * c);
  std::vector<double> w(features + 1, 0.0), a(labels.size(), 0.0), sum(pairs.size(), 0.0);
  for (int epoch = 0; epoch < 200000; ++epoch) {
    double largest = 0;
    for (std::size_t k = 0; k < labels.size(); ++k) {
      const label_term& t = labels[k];
      const double h = dot(t.z, t.z) + d;
      const double g = t.b - dot(w, t.z) - d * sum[static_cast<std::size_t>(t.ranking)];
      const double next = std::max(0.0, a[k] + g / h);
      const double step = next - a[k];
      if (step == 0) continue;
      for (std::size_t f = 0; f < w.size(); ++f) w[f] += step * t.z[f];
      sum[static_cast<std::size_t>(t.ranking)] += step;
      a[k] = next;
      largest = std::max(largest, std::fabs(step) * h);
    }
    if (largest < 1e-13) break;
  }
  return w;
}

// The weights of a linear model file: its one support vector's words.
std::vector<double> model_weights(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  std::istringstream words(last);
  std::vector<double> w(features + 1, 0.0);
  double alpha = 0;
  words >> alpha;
  std::string token;
  while (words >> token) {
    const std::size_t colon = token.find(':');
    if (colon == std::string::npos) break;
    const long f = std::atol(token.substr(0, colon).c_str());
    if (f >= 1 && f <= features) w[static_cast<std::size_t>(f)] = alpha * std::atof(token.c_str() + colon + 1);
  }
  return w;
}

// A figure the learner prints as "<prefix><number>".
double reported(const std::string& out, const std::string& prefix) {
  const std::size_t at = out.rfind(prefix);
  if (at == std::string::npos) return NAN;
  return std::atof(out.c_str() + at + prefix.size());
}

struct objective_case {
  const char* algorithm;
  const char* norm;
  bool line_search = false;
};

class Objective : public ::testing::TestWithParam<objective_case> {};

TEST_P(Objective, LiesWithinOneAndAHalfCEpsilonOfTheReferenceMinimiser) {
  const objective_case oc = GetParam();
  const bool squared = std::string(oc.norm) == "2";
  const std::vector<data_set> sets = {generate("two levels", 1, 14, 2, 3),
                                      generate("three levels", 2, 12, 3, 4),
                                      generate("unequal propensities", 3, 16, 2, 60),
                                      generate("propensities up to 1000", 4, 12, 2, 1000),
                                      near_duplicates("near duplicates, 3 x 5 over 4", 4, 3, 5, 4, 1),
                                      near_duplicates("near duplicates, 8 x 5 over 2", 5, 8, 5, 2, 1),
                                      near_duplicates("near duplicates, unequal propensities", 6, 12, 3, 3, 60)};
  // Heavy-tailed logs (propensities up to 1000, three target levels, near
  // duplicates) at a large C: losses of 1e4 and more per ranking, so that
  // the cutting planes start far from the optimum. Under the squared norm
  // the reference's coordinate descent does not settle at this scale
  // within its epochs, so only the L1 problems take them.
  const std::vector<data_set> heavy = {generate("three levels, propensities up to 1000", 7, 12, 3, 1000),
                                       near_duplicates("near duplicates, propensities up to 1000", 8, 8, 5, 3, 1000)};
  // Values up to about 100 and propensities up to 1000 with near copies:
  // at C = 1 the optimum lies as far out as at a large C on ordinary data.
  const data_set large_values =
      read_set("values up to 100, propensities up to 1000", KORVAN_FIXTURES "/learn/large_values_heavy_costs.dat");
  std::vector<std::pair<const data_set*, double>> runs;
  for (const data_set& set : sets) {
    std::vector<double> cs = {1.0, 20.0};
    // Heavy-tailed propensities at a large C: the optimum lies far out
    // along nearly dependent constraints.
    const std::string name = set.name;
    if (name == "propensities up to 1000") cs.push_back(1000.0);
    // Dual values near a large C, where the scores carry whatever error the
    // kernel rows have, times C.
    // Near copies and three target levels there: a set's sum stops a few
    // units in the last place short of C, and the optimum lies far along
    // directions that move mass within and between sets at once.
    if (!squared && (name == "two levels" || name == "unequal propensities" || name == "propensities up to 1000" ||
                     name == "three levels" || name == "near duplicates, unequal propensities"))
      cs.insert(cs.end(), {1e6, 1e9});
    for (const double c : cs) runs.emplace_back(&set, c);
  }
  if (!squared) {
    for (const data_set& set : heavy) runs.emplace_back(&set, 100.0);
    runs.emplace_back(&large_values, 1.0);
  }
  for (const auto& [set_ptr, c] : runs) {
    const data_set& set = *set_ptr;
    {
      SCOPED_TRACE(std::string(set.name) + ", -w " + oc.algorithm + " -p " + oc.norm + " -c " + std::to_string(c) +
                   (oc.line_search ? " --line-search 1" : ""));
      temp_dir dir;
      const std::string train = dir.write("train.dat", example_file(set));
      std::vector<std::string> args = {"-c", std::to_string(c), "-w", oc.algorithm, "-p", oc.norm};
      if (oc.line_search) args.insert(args.end(), {"--line-search", "1"});
      args.insert(args.end(), {train, dir.file("model")});
      const auto r = run_learn(args);
      ASSERT_EQ(r.status, 0) << r.out;
      const double eps = reported(r.out, "eps=");
      ASSERT_GT(eps, 0) << r.out;
      const auto pairs = pairs_of(set);
      const std::vector<double> w = model_weights(dir.file("model"));
      const double p_model = squared ? primal_l2(set, pairs, w, c) : primal_l1(set, pairs, w, c);
      // At a large C, or at this scale of the data, the reference's
      // coordinate descent ends short of the minimum: a dual bound below it
      // stands in.
      const bool large = c > 1000 || set_ptr == &large_values;
      const std::vector<double> ref =
          large ? std::vector<double>{} : squared ? reference_l2(set, pairs, c) : reference_l1(set, pairs, c);
      const double p_ref = large                ? lower_bound_l1(set, pairs, c, 1e-3 * c * eps)
                           : squared ? primal_l2(set, pairs, ref, c)
                                     : primal_l1(set, pairs, ref, c);
      ASSERT_TRUE(std::isfinite(p_ref));
      if (!squared) {
        EXPECT_LE(p_model, p_ref + 1.5 * c * eps) << "P(model) " << p_model << ", P(reference) " << p_ref << "\n"
                                                  << r.out;
      } else {
        // The working set's optimum lies below P2's, and at the end the
        // search finds no ranking whose largest sqrt-margin violation
        // exceeds its working-set slack by more than epsilon (and half of
        // it for the final QP): P2 of the model stays within what that
        // allows each squared slack.
        double budget = 0;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          const double xi = slack_l2(set.rankings[i], pairs[i], w);
          budget += (xi + 1.5 * eps) * (xi + 1.5 * eps) - xi * xi;
        }
        const double n = static_cast<double>(set.rankings.size());
        EXPECT_LE(p_model, p_ref + c / n * budget)
            << "P2(model) " << p_model << ", P2(reference) " << p_ref << ", P2(0) "
            << primal_l2(set, pairs, std::vector<double>(features + 1, 0.0), c) << "\n" << r.out;
      }
      // The reference is a minimiser (at a large C a bound below the
      // minimum): nothing may beat it beyond rounding.
      EXPECT_GE(p_model, p_ref - 1e-6 * (1 + p_ref));
    }
  }
}

// A run that a stop ends before convergence returns the best model a pass
// has seen: cutting-plane steps can end far above an earlier point, so the
// last model of a run cut after k iterations may be worse than that of a run
// cut earlier. The runs share their path, so where every model goes through
// a pass (not the shrinking sweeps of -w 1 or the cached iterations of
// -w 4) the primal objective of the model written can only fall as the
// limit rises. The figures printed are the model's (the n-slack trainers
// and -w 4 print its true objective only when they end with an earlier
// model).
TEST(ObjectiveAtAStop, AnEarlyStopEndsWithTheBestModelSeen) {
  const data_set set = generate("three levels", 2, 12, 3, 4);
  const temp_dir dir;
  const std::string train = dir.write("train.dat", example_file(set));
  const auto pairs = pairs_of(set);
  const double c = 100;
  struct stop_case {
    const char* algorithm;
    const char* norm;
    bool every_model_measured;
    bool prints_primal;
  };
  const stop_case cases[] = {{"2", "1", true, true},  {"3", "1", true, true},  {"0", "1", true, false},
                             {"0", "2", true, false}, {"1", "1", false, false}, {"4", "1", false, false}};
  for (const stop_case& sc : cases) {
    const bool squared = std::string(sc.norm) == "2";
    double previous = HUGE_VAL;
    for (int limit = 1; limit <= 8; ++limit) {
      SCOPED_TRACE(std::string("-w ") + sc.algorithm + " -p " + sc.norm + " --max-iterations " +
                   std::to_string(limit));
      const auto r = run_learn({"-c", "100", "-w", sc.algorithm, "-p", sc.norm, "--max-iterations",
                                std::to_string(limit), train, dir.file("model")});
      ASSERT_EQ(r.status, 0) << r.out;
      const std::vector<double> w = model_weights(dir.file("model"));
      const double p_model = squared ? primal_l2(set, pairs, w, c) : primal_l1(set, pairs, w, c);
      const bool kept = r.out.find("The last model is not the best one found") != std::string::npos;
      if (sc.prints_primal || kept) {
        EXPECT_NEAR(p_model, reported(r.out, "pval="), 1e-4 * (1 + p_model)) << r.out;
      }
      // Under -p 2 the length printed includes the slack features: their
      // squares add up to the risk's share of the objective.
      if (!squared) {
        EXPECT_NEAR(std::sqrt(dot(w, w)), reported(r.out, "|w|="), 1e-4) << r.out;
      } else if (kept) {
        EXPECT_NEAR(std::sqrt(2 * p_model), reported(r.out, "|w|="), 1e-4 * (1 + p_model)) << r.out;
      }
      if (sc.every_model_measured) {
        EXPECT_LE(p_model, previous * (1 + 1e-9)) << r.out;
      }
      previous = p_model;
    }
  }
}

// The same under a kernel, whose models are sums over constraints. The
// risk of the model written comes from the classifier's scores of the
// training documents; |w| is the one printed. A long run at a large C
// prunes constraints of the model it keeps, which must survive that.
TEST(ObjectiveAtAStop, AKernelRunEndsWithTheBestModelSeen) {
  const data_set set = generate("three levels", 2, 12, 3, 4);
  const temp_dir dir;
  const std::string train = dir.write("train.dat", example_file(set));
  struct cut {
    double primal;  // of the model written
    bool kept;      // an earlier model than the last
  };
  const auto run_cut = [&](const char* algorithm, const char* c, int limit) {
    const auto r = run_learn({"-c", c, "-t", "2", "-g", "0.3", "-w", algorithm, "--max-iterations",
                              std::to_string(limit), train, dir.file("model")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run_classify({train, dir.file("model"), dir.file("scores")}).status, 0);
    std::istringstream lines(test::read_file(dir.file("scores")));
    double risk = 0;
    for (const ranking& rk : set.rankings) {
      std::vector<double> score(rk.docs.size());
      for (double& v : score) lines >> v;
      for (std::size_t a = 0; a < rk.docs.size(); ++a)
        for (std::size_t b = 0; b < rk.docs.size(); ++b)
          if (rk.docs[a].target > rk.docs[b].target) risk += rk.propensity * std::max(0.0, 1 - (score[a] - score[b]));
    }
    const double length = reported(r.out, "|w|=");
    const cut result{0.5 * length * length + std::atof(c) / static_cast<double>(set.rankings.size()) * risk,
                     r.out.find("The last model is not the best one found") != std::string::npos};
    if (result.kept || std::string(algorithm) == "3") {
      EXPECT_NEAR(result.primal, reported(r.out, "pval="), 1e-4 * (1 + result.primal)) << r.out;
    }
    return result;
  };
  struct stop_case {
    const char* algorithm;
    bool every_model_measured;
  };
  for (const stop_case& sc : {stop_case{"3", true}, stop_case{"0", true}, stop_case{"4", false}}) {
    double previous = HUGE_VAL;
    for (int limit = 1; limit <= 8; ++limit) {
      SCOPED_TRACE(std::string("-c 100 -t 2 -g 0.3 -w ") + sc.algorithm + " --max-iterations " + std::to_string(limit));
      const cut result = run_cut(sc.algorithm, "100", limit);
      if (sc.every_model_measured) {
        EXPECT_LE(result.primal, previous * (1 + 1e-6));
      }
      previous = result.primal;
    }
  }
}

// A long run at a large C keeps an early model while it goes on pruning
// its working set; the model written must still be that one, whole. On the
// first 150 lines of the bundled log (15 rankings, one relevant document
// each, its cost the ranking's propensity) the run below ends with the
// model of twenty and more iterations before the last, constraints pruned
// in between.
TEST(ObjectiveAtAStop, AKeptKernelModelOutlivesThePruningOfItsConstraints) {
  std::ifstream in(std::string(KORVAN_EXAMPLES) + "/train.dat");
  std::string text, line;
  for (int n = 0; n < 150 && std::getline(in, line);)
    if (!line.empty() && line[0] != '#') {
      text += line + "\n";
      ++n;
    }
  const temp_dir dir;
  const std::string train = dir.write("train.dat", text);
  const auto r = run_learn({"-c", "1e5", "-t", "2", "-g", "0.3", "-w", "3", "--max-iterations", "70", train,
                            dir.file("model")});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_NE(r.out.find("The last model is not the best one found"), std::string::npos) << r.out;
  ASSERT_EQ(run_classify({train, dir.file("model"), dir.file("scores")}).status, 0);
  // Per ranking: its propensity and the (target, score) of its documents.
  std::map<std::string, std::pair<double, std::vector<std::pair<double, double>>>> rankings;
  std::istringstream lines(text), scores(test::read_file(dir.file("scores")));
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    double target = 0, score = 0;
    std::string qid, word;
    words >> target >> qid;
    scores >> score;
    auto& rk = rankings[qid];
    while (words >> word)
      if (word.rfind("cost:", 0) == 0) rk.first = std::atof(word.c_str() + 5);
    rk.second.emplace_back(target, score);
  }
  double risk = 0;
  for (const auto& [qid, rk] : rankings)
    for (const auto& [ta, sa] : rk.second)
      for (const auto& [tb, sb] : rk.second)
        if (ta > tb) risk += rk.first * std::max(0.0, 1 - (sa - sb));
  const double length = reported(r.out, "|w|=");
  const double primal = 0.5 * length * length + 1e5 / static_cast<double>(rankings.size()) * risk;
  EXPECT_NEAR(primal, reported(r.out, "pval="), 1e-4 * primal) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Trainers, Objective,
                         ::testing::Values(objective_case{"0", "1"}, objective_case{"1", "1"},
                                           objective_case{"2", "1"}, objective_case{"3", "1"},
                                           objective_case{"4", "1"}, objective_case{"0", "2"},
                                           objective_case{"1", "2"}, objective_case{"2", "1", true},
                                           objective_case{"3", "1", true}),
                         [](const auto& info) {
                           return std::string("w") + info.param.algorithm + "_p" + info.param.norm +
                                  (info.param.line_search ? "_line_search" : "");
                         });

}  // namespace
}  // namespace korvan
