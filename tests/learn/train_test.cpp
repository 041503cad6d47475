// The learner's training runs through the program: what it learns, what it
// reports and in which order, and how it refuses what it cannot train.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvan {
namespace {

using test::read_file;
using test::run_classify;
using test::run_learn;
using test::temp_dir;

const std::string two_rankings = KORVAN_FIXTURES "/learn/two_rankings.dat";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class lcg {
 public:
  explicit lcg(uint64_t seed) : s_(seed) {}
  double uniform() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s_ >> 11) / 9007199254740992.0;
  }

 private:
  uint64_t s_;
};

// Rankings of `docs` documents over `features` features, one relevant
// document each: the one a hidden weight vector scores highest (plus
// `noise`), with a propensity of 1 to 4.
std::string click_log(uint64_t seed, int rankings, int docs, int features, double noise) {
  lcg rng(seed);
  std::vector<double> hidden(static_cast<std::size_t>(features) + 1);
  for (auto& h : hidden) h = rng.uniform() * 2 - 1;
  std::ostringstream out;
  for (int r = 1; r <= rankings; ++r) {
    std::vector<std::string> lines;
    double best = -1e9;
    int relevant = 0;
    for (int d = 0; d < docs; ++d) {
      std::ostringstream line;
      double score = noise * (rng.uniform() - 0.5);
      for (int f = 1; f <= features; ++f) {
        if (rng.uniform() < 0.6) continue;
        const double v = std::round(rng.uniform() * 100) / 100;
        if (v == 0) continue;
        line << ' ' << f << ':' << v;
        score += hidden[static_cast<std::size_t>(f)] * v;
      }
      if (score > best) {
        best = score;
        relevant = d;
      }
      lines.push_back(line.str());
    }
    const int propensity = 1 + static_cast<int>(rng.uniform() * 4);
    for (int d = 0; d < docs; ++d) {
      if (d == relevant) out << "1 qid:" << r << " cost:" << propensity << lines[static_cast<std::size_t>(d)] << '\n';
      else out << "0 qid:" << r << lines[static_cast<std::size_t>(d)] << '\n';
    }
  }
  return out.str();
}

TEST(Train, ASeparableSetIsRankedWithoutASwappedPair) {
  temp_dir dir;
  const std::string train = dir.write("train.dat", click_log(5, 40, 5, 8, 0.0));
  for (const char* algorithm : {"0", "1", "2", "3", "4"}) {
    SCOPED_TRACE(std::string("-w ") + algorithm);
    const auto r = run_learn({"-c", "1000", "-w", algorithm, train, dir.file("model")});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto c = run_classify({train, dir.file("model"), dir.file("predictions")});
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_TRUE(contains(c.out, "Total Num Swappedpairs  :      0\n")) << c.out;
    EXPECT_TRUE(contains(c.out, "Avg Rank of Positive Examples:   0.00")) << c.out;
  }
}

// The lines of a run at -v 1 that begin with one of `prefixes`, in order.
void expect_in_order(const std::string& out, const std::vector<std::string>& prefixes) {
  std::size_t at = 0;
  for (const std::string& p : prefixes) {
    const std::size_t found = out.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n" << out;
    EXPECT_TRUE(found == 0 || out[found - 1] == '\n') << p;
    at = found + p.size();
  }
}

TEST(Train, OneSlackReportLinesComeInTheirOrder) {
  temp_dir dir;
  const auto r = run_learn({"-c", "1", two_rankings, dir.file("model")});
  ASSERT_EQ(r.status, 0) << r.out;
  expect_in_order(r.out, {"Reading training examples...done\n",
                          "Training set properties: 3 features, 2 rankings, 5 examples\n",
                          "NOTE: Adjusted stopping criterion relative to maximum loss: eps=",
                          "Iter 1: ",
                          "Final epsilon on KKT-Conditions: ",
                          "Upper bound on duality gap: ",
                          "Dual objective value: dval=",
                          "Primal objective value: pval=",
                          "Total number of constraints in final working set: ",
                          "Number of iterations: ",
                          "Number of calls to 'find_most_violated_constraint': ",
                          "Number of SV: ",
                          "Norm of weight vector: |w|=",
                          "Value of slack variable (on working set): xi=",
                          "Value of slack variable (global): xi=",
                          "Norm of longest difference vector: ||Psi(x,y)-Psi(x,ybar)||=",
                          "Runtime in cpu-seconds: ",
                          "Compacting linear model...done\n",
                          "Writing learned model...done\n"});
  // Every iteration line ends with the working set's statistics.
  EXPECT_TRUE(contains(r.out, "Iter 1: ..*(NumConst=1, SV=1, CEps=")) << r.out;
}

TEST(Train, NSlackReportLinesComeInTheirOrder) {
  temp_dir dir;
  const auto r = run_learn({"-c", "1", "-w", "0", two_rankings, dir.file("model")});
  ASSERT_EQ(r.status, 0) << r.out;
  expect_in_order(r.out, {"Training set properties: 3 features, 2 rankings, 5 examples\n",
                          "Setting current working precision to 50.\n",
                          "Iter 1 (2 active): ",
                          "Final epsilon on KKT-Conditions: ",
                          "Upper bound on duality gap: ",
                          "Dual objective value: dval=",
                          "Total number of constraints in final working set: ",
                          "Number of iterations: ",
                          "Number of calls to 'find_most_violated_constraint': ",
                          "Number of SV: ",
                          "Number of non-zero slack variables: ",
                          "Norm of weight vector: |w|=",
                          "Norm. sum of slack variables (on working set): sum(xi_i)/n=",
                          "Norm of longest difference vector: ||Psi(x,y)-Psi(x,ybar)||=",
                          "Runtime in cpu-seconds: ",
                          "Compacting linear model...done\n",
                          "Writing learned model...done\n"});
}

struct refusal {
  std::vector<std::string> options;
  std::string message;
};

const char* const line_search_only =
    "ERROR: --line-search 1 applies to the linear kernel with margin rescaling and -w 2 or 3 only!";

TEST(Train, RefusesWhatItCannotTrainWithStatusOneAndNoModel) {
  temp_dir dir;
  const std::string single = dir.write("single.dat", "1 qid:1 cost:1 1:1\n1 qid:2 cost:1 2:1\n");
  const std::vector<refusal> cases = {
      {{"-w", "2", "-p", "2"}, "ERROR: The joint algorithm does not apply to L2 slack norm!"},
      {{"-w", "3", "-p", "2"}, "ERROR: The joint algorithm does not apply to L2 slack norm!"},
      {{"-w", "4", "-p", "2"}, "ERROR: The joint algorithm does not apply to L2 slack norm!"},
      {{"-w", "0", "-p", "2", "-t", "2"}, "ERROR: Kernels are not implemented for L2 slack norm!"},
      {{"-w", "1", "-p", "2", "-t", "1"}, "ERROR: Kernels are not implemented for L2 slack norm!"},
      {{"-w", "0", "-o", "1"}, "ERROR: Slack-rescaling is not implemented for this loss function!\n"},
      {{"-w", "3", "-o", "1"}, "ERROR: Slack-rescaling is not implemented for this loss function!\n"},
      {{"-w", "4", "-o", "1"}, "ERROR: Slack-rescaling is not implemented for this loss function!\n"},
      {{"-w", "9"}, "No custom algorithm is built into this learner (-w 9)"},
      // The line search needs the linear 1-slack pass over the documents' scores.
      {{"-w", "0", "--line-search", "1"}, line_search_only},
      {{"-w", "1", "--line-search", "1"}, line_search_only},
      {{"-w", "4", "--line-search", "1"}, line_search_only},
      {{"-w", "3", "-t", "2", "--line-search", "1"}, line_search_only},
      {{"-w", "3", "-o", "1", "--line-search", "1"}, line_search_only},
  };
  for (const refusal& c : cases) {
    std::vector<std::string> args = {"-c", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string trace;
    for (const auto& a : c.options) trace += a + " ";
    SCOPED_TRACE(trace);
    args.push_back(two_rankings);
    args.push_back(dir.file("model"));
    const auto r = run_learn(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    EXPECT_FALSE(contains(r.out, "Writing learned model")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("model")));
  }
  // The slack-norm refusals come right after the training set's properties.
  const auto r = run_learn({"-c", "1", "-p", "2", two_rankings, dir.file("model")});
  EXPECT_TRUE(contains(r.out, "5 examples\nNOTE: Adjusted stopping criterion relative to maximum loss: eps=0.001500\n"
                              "ERROR: The joint algorithm does not apply to L2 slack norm!"))
      << r.out;

  // Rankings of one document hold no pair: nothing to learn.
  for (const char* algorithm : {"0", "3"}) {
    const auto n = run_learn({"-c", "1", "-w", algorithm, single, dir.file("model")});
    EXPECT_EQ(n.status, 1) << n.out;
    EXPECT_TRUE(contains(n.out, "there is nothing to learn")) << n.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("model")));
  }
}

// A few features with numbers far apart (hashed words, ids) train as if
// they were numbered 1, 2, ... in their order: the same weights and figures,
// under the numbers of the file, and a header counted from the file's
// highest number. A log whose buffers followed the highest number would
// need gigabytes for these five lines.
TEST(Train, FeatureNumbersFarApartTrainAsTheirRanksWould) {
  const std::vector<std::string> wide = {"2", "70000", "5000000", "99999999"};
  const auto log = [](const std::vector<std::string>& f) {
    return "1 qid:1 cost:1 " + f[0] + ":1 " + f[1] + ":0.5 " + f[3] + ":1\n0 qid:1 1:1 " + f[2] + ":2\n0 qid:1 " +
           f[0] + ":0.25 " + f[1] + ":1\n1 qid:2 cost:2 1:1 " + f[2] + ":1\n0 qid:2 " + f[0] + ":1 " + f[3] +
           ":0.5\n";
  };
  // The model's lines with every feature number of the narrow log replaced
  // by the wide one's, and the declared highest feature moved by as much.
  const auto widened = [&wide](const std::string& model) {
    std::istringstream in(model);
    std::string line, out;
    while (std::getline(in, line)) {
      if (contains(line, "# highest feature index")) {
        line = std::to_string(std::atol(line.c_str()) + 99999999 - 5) + line.substr(line.find(' '));
      } else if (!line.empty() && line.find(':') != std::string::npos && !contains(line, "# kernel")) {
        std::istringstream words(line);
        std::string token, mapped;
        while (words >> token) {
          const std::size_t colon = token.find(':');
          if (colon != std::string::npos && token.find_first_not_of("0123456789") == colon) {
            const int f = std::atoi(token.substr(0, colon).c_str());
            if (f >= 2 && f <= 5) token = wide[static_cast<std::size_t>(f - 2)] + token.substr(colon);
          }
          mapped += (mapped.empty() ? "" : " ") + token;
        }
        line = mapped;
      }
      out += line + "\n";
    }
    return out;
  };
  const auto figures = [](const std::string& out) {
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line))
      if (contains(line, "pval=") || contains(line, "dval=") || contains(line, "|w|=") || contains(line, "xi="))
        kept += line + "\n";
    return kept;
  };
  temp_dir dir;
  const std::string far = dir.write("far.dat", log(wide));
  const std::string near = dir.write("near.dat", log({"2", "3", "4", "5"}));
  const std::vector<std::vector<std::string>> cases = {
      {"-w", "3"}, {"-w", "4"}, {"-w", "0"}, {"-w", "1", "-p", "2"}, {"-w", "3", "-t", "2"},
      {"-w", "0", "-t", "1", "-d", "2"}, {"-w", "2", "--line-search", "1"}};
  for (const auto& options : cases) {
    std::string trace;
    for (const auto& o : options) trace += o + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args = {"-c", "1"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> far_args = args, near_args = args;
    far_args.insert(far_args.end(), {far, dir.file("far.model")});
    near_args.insert(near_args.end(), {near, dir.file("near.model")});
    const auto a = run_learn(far_args);
    const auto b = run_learn(near_args);
    ASSERT_EQ(a.status, 0) << a.out;
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_TRUE(contains(a.out, "Training set properties: 99999999 features")) << a.out;
    EXPECT_EQ(figures(a.out), figures(b.out));
    EXPECT_EQ(read_file(dir.file("far.model")), widened(read_file(dir.file("near.model"))));
  }
}

// A feature that only the relevant documents carry, with the same value:
// in a pass under a model that ranks them low, its terms are all large and
// of one sign, so its sum outgrows 64 bits of fixed point many times over.
// Summed by documents (a high feature number) or by dense sums (a low one),
// the figures and the model are the same.
TEST(Train, ManyLargeTermsOfOneSignSumAlikeOnEitherPath) {
  const auto log = [](const std::string& shared) {
    lcg rng(5);
    std::ostringstream out;
    for (int r = 1; r <= 60; ++r)
      for (int d = 0; d < 8; ++d) {
        const double v = std::round(rng.uniform() * 100) / 100 + 0.01;
        if (d == 3) out << "1 qid:" << r << " cost:1 1:" << v << ' ' << shared << ":1\n";
        else out << "0 qid:" << r << " 1:" << v << '\n';
      }
    return out.str();
  };
  temp_dir dir;
  const std::string far = dir.write("far.dat", log("70000"));
  const std::string near = dir.write("near.dat", log("2"));
  for (const char* algorithm : {"2", "3"}) {
    SCOPED_TRACE(algorithm);
    const auto a = run_learn({"-c", "1000", "-w", algorithm, "-v", "2", far, dir.file("far.model")});
    const auto b = run_learn({"-c", "1000", "-w", algorithm, "-v", "2", near, dir.file("near.model")});
    ASSERT_EQ(a.status, 0) << a.out;
    ASSERT_EQ(b.status, 0) << b.out;
    // The model's lines but the highest feature, which tells the files apart.
    const auto weights = [](std::string model, const std::string& shared) {
      const std::size_t mark = model.find("# highest feature index");
      const std::size_t begin = model.rfind('\n', mark) + 1;
      model.erase(begin, model.find('\n', mark) + 1 - begin);
      const std::size_t at = model.find(" " + shared + ":");
      if (at != std::string::npos) model.replace(at + 1, shared.size(), "shared");
      return model;
    };
    EXPECT_EQ(weights(read_file(dir.file("far.model")), "70000"), weights(read_file(dir.file("near.model")), "2"));
    const auto report = [](const std::string& out) {
      std::istringstream in(out);
      std::string line, kept;
      while (std::getline(in, line))
        if (!contains(line, "Runtime") && !contains(line, "Size of Phi") && !contains(line, "set properties")) kept += line + "\n";
      return kept;
    };
    EXPECT_EQ(report(a.out), report(b.out));
  }
}

// The highest feature index a model file declares.
long highest_feature(const std::string& model) {
  std::istringstream in(model);
  std::string line;
  while (std::getline(in, line))
    if (contains(line, "# highest feature index")) return std::atol(line.c_str());
  return -1;
}

TEST(Train, SquaredSlackModelsCarryNoSlackWeights) {
  temp_dir dir;
  const auto r = run_learn({"-c", "1", "-w", "0", "-p", "2", two_rankings, dir.file("model")});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string model = read_file(dir.file("model"));
  EXPECT_EQ(highest_feature(model), 3) << model;
  // A test document whose features lie where the slack weights were is scored 0.
  const std::string test = dir.write("test.dat", "1 qid:1 cost:1 4:1 5:1 6:1\n0 qid:1 1:0\n");
  const auto c = run_classify({test, dir.file("model"), dir.file("predictions")});
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(read_file(dir.file("predictions")).substr(0, 11), "0.00000000\n");
}

TEST(Train, ACacheRefreshOfLessThanOneRankingStillEnds) {
  temp_dir dir;
  const std::string train = dir.write("train.dat", click_log(7, 50, 4, 6, 1.0));
  // 1% of 50 rankings truncates to none; every refresh visits one at least.
  const auto r = run_learn({"-c", "1", "-w", "4", "-b", "1", train, dir.file("model")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "(upd=  2.0%,eps^=")) << r.out;
  EXPECT_FALSE(contains(r.out, "nan")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("model")));
}

// A kernel cache of 0 MB has no room in any of the run's optimizer calls:
// the run still trains, and says so once, with no error of an unrelated
// call attached.
TEST(Train, AKernelCacheWithoutRoomIsReportedOnce) {
  temp_dir dir;
  const std::string train = dir.write("train.dat", click_log(3, 40, 4, 6, 1.0));
  for (const char* algorithm : {"0", "1"}) {
    SCOPED_TRACE(algorithm);
    const auto r = run_learn({"-c", "1", "-m", "0", "-t", "2", "-w", algorithm, train, dir.file("model")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "Error: Kernel cache full! => increase cache size: Success\n");
  }
}

TEST(Train, AnOptimizerThatGivesUpOnTheFinalWorkingSetIsReported) {
  temp_dir dir;
  // -# 0: the optimizer abandons a QP as soon as neither its violation nor
  // its objective falls, which on this near-duplicate set at a large C
  // happens on the final working set.
  const auto r = run_learn({"-c", "1000", "-#", "0", KORVAN_FIXTURES "/learn/near_duplicates_12x4.dat", dir.file("model")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "WARNING: The optimizer stopped at maxdiff=")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("model")));
}

// A figure the learner prints as "<prefix><number>".
double reported(const std::string& out, const std::string& prefix) {
  const std::size_t at = out.rfind(prefix);
  if (at == std::string::npos) return NAN;
  return std::atof(out.c_str() + at + prefix.size());
}

// For the non-linear kernels the objective is checked from the outside
// against the trainer's own dual value: the classifier scores the training
// documents, the hinge terms follow, and P(w) - dval bounds the distance to
// the optimum.
TEST(Train, KernelModelsAreWithinEpsilonOfTheirDualBound) {
  temp_dir dir;
  const std::string data = click_log(11, 12, 4, 5, 1.0);
  const std::string train = dir.write("train.dat", data);
  const double c = 2.0;
  for (const char* algorithm : {"0", "1", "2", "3", "4"}) {
    for (const char* kernel : {"1", "2"}) {
      SCOPED_TRACE(std::string("-w ") + algorithm + " -t " + kernel);
      const auto r = run_learn({"-c", "2", "-t", kernel, "-g", "0.5", "-d", "2", "-w", algorithm, train,
                                dir.file("model")});
      ASSERT_EQ(r.status, 0) << r.out;
      const auto p = run_classify({train, dir.file("model"), dir.file("predictions")});
      ASSERT_EQ(p.status, 0) << p.out;

      std::istringstream targets(data), scores(read_file(dir.file("predictions")));
      // Group lines by query id and sum p_i * pair hinges.
      struct line {
        double target, score;
        int qid;
        double cost;
      };
      std::vector<line> lines;
      std::string text;
      while (std::getline(targets, text)) {
        line l{};
        l.target = std::atof(text.c_str());
        l.qid = std::atoi(text.c_str() + text.find("qid:") + 4);
        const std::size_t cost = text.find("cost:");
        l.cost = cost == std::string::npos ? 0 : std::atof(text.c_str() + cost + 5);
        scores >> l.score;
        lines.push_back(l);
      }
      double hinge = 0;
      int rankings = 0;
      for (std::size_t i = 0; i < lines.size();) {
        std::size_t end = i;
        double propensity = 0;
        while (end < lines.size() && lines[end].qid == lines[i].qid) propensity += lines[end++].cost;
        for (std::size_t a = i; a < end; ++a)
          for (std::size_t b = i; b < end; ++b)
            if (lines[a].target > lines[b].target)
              hinge += propensity * std::max(0.0, 1 - (lines[a].score - lines[b].score));
        ++rankings;
        i = end;
      }
      const double eps = reported(r.out, "eps=");
      const double length = reported(r.out, "|w|=");
      const double dval = reported(r.out, "dval=");
      const double primal = 0.5 * length * length + c / rankings * hinge;
      EXPECT_LE(primal - dval, 1.5 * c * eps + 1e-4) << r.out;
      EXPECT_GE(primal - dval, -1e-4) << r.out;
      if (std::string(algorithm) >= "2") {
        // The 1-slack report's global slack is the hinge sum the scores give.
        EXPECT_NEAR(reported(r.out, "Value of slack variable (global): xi="), hinge / rankings, 1e-4) << r.out;
      }
    }
  }
}

}  // namespace
}  // namespace korvan

namespace korvan {
namespace {

// The bundled log with every cost above `cap` replaced by the cap, and the
// number of rankings that changed.
std::string capped_log(const std::string& log, double cap, int* capped) {
  std::istringstream in(log);
  std::ostringstream out;
  *capped = 0;
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(" cost:");
    if (at != std::string::npos) {
      const std::size_t begin = at + 6, end = line.find(' ', begin);
      if (std::strtod(line.substr(begin, end - begin).c_str(), nullptr) > cap) {
        std::ostringstream c;
        c << cap;
        line = line.substr(0, begin) + c.str() + line.substr(end);
        ++*capped;
      }
    }
    out << line << '\n';
  }
  return out.str();
}

TEST(Train, ClippingCapsThePropensitiesBeforeTraining) {
  temp_dir dir;
  const std::string train = KORVAN_EXAMPLES "/train.dat";
  const auto plain = run_learn({"-c", "1", train, dir.file("plain")});
  ASSERT_EQ(plain.status, 0) << plain.out;

  // Above the largest cost (10): nothing changes but the NOTE line.
  const auto high = run_learn({"-c", "1", "--clip", "10.5", train, dir.file("high")});
  ASSERT_EQ(high.status, 0) << high.out;
  EXPECT_TRUE(contains(high.out, "NOTE: Propensity weights clipped at 10.5: 0 of 500 rankings clipped\n")) << high.out;
  EXPECT_FALSE(contains(plain.out, "clipped"));
  EXPECT_EQ(read_file(dir.file("high")), read_file(dir.file("plain")));

  // A small cap trains the model of a file whose costs were capped by hand.
  int capped = 0;
  const std::string by_hand = dir.write("capped.dat", capped_log(read_file(train), 2.5, &capped));
  ASSERT_GT(capped, 0);
  const auto low = run_learn({"-c", "1", "--clip", "2.5", train, dir.file("low")});
  ASSERT_EQ(low.status, 0) << low.out;
  EXPECT_TRUE(contains(low.out, "NOTE: Propensity weights clipped at 2.5: " + std::to_string(capped) +
                                    " of 500 rankings clipped\n"))
      << low.out;
  const auto hand = run_learn({"-c", "1", by_hand, dir.file("hand")});
  ASSERT_EQ(hand.status, 0) << hand.out;
  EXPECT_EQ(read_file(dir.file("low")), read_file(dir.file("hand")));
  EXPECT_NE(read_file(dir.file("low")), read_file(dir.file("plain")));
}

// The same model and the same report (times aside) for every thread count.
TEST(Train, EveryThreadCountTrainsTheSameModel) {
  temp_dir dir;
  const std::string train = KORVAN_EXAMPLES "/train.dat";
  const auto strip_times = [](const std::string& out) {
    std::istringstream in(out);
    std::string kept;
    for (std::string line; std::getline(in, line);)
      if (!contains(line, "time") && !contains(line, "Runtime")) kept += line + '\n';
    return kept;
  };
  std::string first_model, first_out;
  for (const char* threads : {"1", "2", "7", "0"}) {
    SCOPED_TRACE(threads);
    const auto r = run_learn({"-c", "10", "--threads", threads, train, dir.file("m")});
    ASSERT_EQ(r.status, 0) << r.out;
    if (first_model.empty()) {
      first_model = read_file(dir.file("m"));
      first_out = strip_times(r.out);
    }
    EXPECT_EQ(read_file(dir.file("m")), first_model);
    EXPECT_EQ(strip_times(r.out), first_out);
  }
}

}  // namespace
}  // namespace korvan
