// Grouping example files into rankings: propensities, pair factors, the
// tolerance rescaling, the feature cut, and the refusals of malformed sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "api/ranking_data.h"
#include "common/example_reader.h"
#include "common/globals.h"
#include "common/parallel.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using test::run_learn;
using test::temp_dir;

struct_sample read_text(const std::string& text, struct_learning_parms* sparm) {
  static temp_dir dir;
  static int n = 0;
  const std::string file = dir.write("set" + std::to_string(n++) + ".dat", text);
  return read_struct_examples(file.c_str(), sparm);
}

TEST(Rankings, GroupByQueryIdWithPropensityAndFactors) {
  struct_learning_parms sparm;
  sparm.loss_function = 2;
  struct_sample s = read_text(
      "1 qid:1 cost:2 1:1\n"
      "0 qid:1 cost:9 1:2\n"  // a cost on a non-relevant document has no effect
      "0 qid:2 2:1\n"
      "1 qid:2 cost:0.5 2:2\n"
      "0 qid:2 2:3\n"
      "0 qid:7 3:1\n"
      "1 qid:7 cost:4 3:2\n"
      "0 qid:7 3:3\n",
      &sparm);
  ASSERT_EQ(s.count, 3);
  const std::vector<int> sizes = {s.examples[0].x.doc_count, s.examples[1].x.doc_count,
                                  s.examples[2].x.doc_count};
  EXPECT_EQ(sizes, (std::vector<int>{2, 3, 3}));
  EXPECT_EQ(s.examples[0].x.propensity, 2);
  EXPECT_EQ(s.examples[0].y.propensity, 2);
  EXPECT_EQ(s.examples[0].y.factors, (std::vector<double>{1, -1}));
  EXPECT_EQ(s.examples[1].y.factors, (std::vector<double>{-0.25, 0.5, -0.25}));
  EXPECT_EQ(s.examples[2].y.factors, (std::vector<double>{-2, 4, -2}));
  EXPECT_EQ(s.examples[2].y.values, (std::vector<double>{0, 1, 0}));
  EXPECT_EQ(s.examples[1].y.loss, 0.0);
  EXPECT_EQ(sparm.epsilon, 0.001);  // loss function 2 keeps the tolerance
}

TEST(Rankings, FactorsCountPairsOverSeveralTargetLevels) {
  // Targets 1, 0, -1, 0: document 0 is above three, the zeros above one and
  // below one, document 2 below three; propensity 2.
  struct_learning_parms sparm;
  sparm.loss_function = 2;
  struct_sample s = read_text("1 cost:2 1:1\n0 1:1\n-1 1:1\n0 1:1\n", &sparm);
  ASSERT_EQ(s.count, 1);  // no qid tokens: one ranking of query id 0
  EXPECT_EQ(s.examples[0].y.factors, (std::vector<double>{3, 0, -3, 0}));
}

// Short rankings are counted directly, long ones through a sorted copy;
// both must give the factors of the walk over all pairs, with ties, and the
// pair count that rescales the tolerance.
TEST(Rankings, FactorsOfShortAndLongRankingsMatchTheFullPairWalk) {
  std::mt19937 rng(5);
  for (int n : {1, 2, 15, 64, 65, 300}) {
    SCOPED_TRACE(n);
    // One relevant document (target 1) among targets -2, -1 and 0: ties.
    std::vector<double> targets(static_cast<std::size_t>(n));
    for (double& t : targets) t = -static_cast<double>(rng() % 3);
    targets[0] = 1;
    std::string text;
    for (int k = 0; k < n; ++k) {
      char line[64];
      std::snprintf(line, sizeof line, "%g qid:1%s 1:1\n", targets[static_cast<std::size_t>(k)],
                    k == 0 ? " cost:2" : "");
      text += line;
    }
    struct_learning_parms sparm;
    sparm.loss_function = 1;
    const double epsilon = sparm.epsilon;
    struct_sample s = read_text(text, &sparm);
    ASSERT_EQ(s.count, 1);
    double pairs = 0;
    std::vector<double> expected(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (targets[static_cast<std::size_t>(i)] > targets[static_cast<std::size_t>(j)]) {
          expected[static_cast<std::size_t>(i)] += 0.5 * 2;
          expected[static_cast<std::size_t>(j)] -= 0.5 * 2;
          pairs += 1;
        }
    EXPECT_EQ(s.examples[0].y.factors, expected);
    EXPECT_EQ(sparm.epsilon, epsilon * pairs);
  }
}

TEST(Rankings, LossFunctionOneRescalesEpsilonByAveragePairs) {
  std::string text;
  for (int q = 1; q <= 10; ++q)
    for (int d = 0; d < 5; ++d)
      text += std::string(d == 2 ? "1 cost:1" : "0") + " qid:" + std::to_string(q) + " 1:1\n";
  struct_learning_parms sparm;
  sparm.loss_function = 1;
  read_text(text, &sparm);
  EXPECT_DOUBLE_EQ(sparm.epsilon, 0.004);
}

TEST(Rankings, NumFeaturesCutsEachVectorAtItsFirstHigherFeature) {
  struct_learning_parms sparm;
  sparm.loss_function = 2;
  sparm.num_features = 5;
  struct_sample s = read_text("1 cost:1 2:1 4:2 6:3 9:4\n0 7:1\n", &sparm);
  const word* w = s.examples[0].x.docs[0]->vectors->words.get();
  EXPECT_EQ(w[0].featnum, 2);
  EXPECT_EQ(w[1].featnum, 4);
  EXPECT_EQ(w[2].featnum, 0);
  EXPECT_EQ(s.examples[0].x.docs[1]->vectors->words[0].featnum, 0);
}

TEST(Rankings, InitStructModelReportsTheSetAndSizesPsi) {
  struct_learning_parms sparm;
  sparm.loss_function = 1;
  struct_sample s = read_text("1 qid:1 cost:1 3:1\n0 qid:1 8:1\n0 qid:2 2:1\n1 qid:2 cost:1 1:1\n", &sparm);
  struct_model sm;
  learning_parms lparm;
  kernel_parms kparm;
  testing::internal::CaptureStdout();
  struct_verbosity = 2;
  init_struct_model(s, &sm, &sparm, &lparm, &kparm);
  struct_verbosity = 1;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Training set properties: 8 features, 2 rankings, 4 examples\n"
            "NOTE: Adjusted stopping criterion relative to maximum loss: eps=0.001000\n"
            "Size of Phi: 8\n");
  EXPECT_EQ(sparm.num_features, 8);
  EXPECT_EQ(sm.size_psi, 8);
  EXPECT_EQ(init_struct_constraints(s, &sm, &sparm).count, 0);
}

// Malformed training sets, run through the learner as a process.
TEST(Rankings, MalformedSetsStopTheLearnerWithTheirMessage) {
  struct row {
    const char* name;
    std::vector<std::string> extra_args;
    const char* text;
    const char* message;
  };
  const row rows[] = {
      {"falling qids", {}, "1 qid:2 cost:1 1:1\n0 qid:1 1:1\n",
       "ERROR: Query ID's in data file have to be in increasing order (line 1)!\n"},
      {"qid back down", {}, "1 qid:1 cost:1 1:1\n1 qid:2 cost:1 1:1\n0 qid:1 1:1\n",
       "ERROR: Query ID's in data file have to be in increasing order (line 2)!\n"},
      {"negative qid", {}, "1 qid:-1 cost:1 1:1\n",
       "ERROR: Query ID's in data file have to be positive!\n"},
      {"two relevant", {}, "2 qid:4 cost:1 1:1\n1 qid:4 cost:1 1:1\n0 qid:4 1:1\n",
       "Multiple relevant documents were found in qid 4.\nERROR: Only one relevant doc per qid allowed.\n"},
      {"two relevant, first cost 0", {}, "1 qid:4 cost:0 1:1\n1 qid:4 cost:2 1:1\n",
       "Multiple relevant documents were found in qid 4.\nERROR: Only one relevant doc per qid allowed.\n"},
      {"no relevant", {}, "1 qid:1 cost:1 1:1\n0 qid:3 1:1\n0 qid:3 2:1\n",
       "ERROR: Missing propensity weight in qid 3\n"},
      {"relevant cost 0", {}, "1 qid:5 cost:0 1:1\n0 qid:5 1:1\n",
       "ERROR: Missing propensity weight in qid 5\n"},
      {"loss function 0", {"-l", "0"}, "1 qid:1 cost:1 1:1\n", "Unknown loss function type: 0\n"},
      {"no examples", {}, "# only a comment\n", "no examples"},
  };
  temp_dir dir;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string train = dir.write("train.dat", r.text);
    std::vector<std::string> args = r.extra_args;
    for (const char* a : {"-c", "1"}) args.push_back(a);
    args.push_back(train);
    args.push_back(dir.file("model.dat"));
    const auto result = run_learn(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find(r.message), std::string::npos) << result.out;
  }
}

// The reader hands its documents over in runs; a ranking that runs past the
// end of one carries on in the next, on one thread or several, and a fault
// after the first run names its line in the whole file.
TEST(Rankings, RankingsCarryOnAcrossTheReadersRuns) {
  const long long_ranking = static_cast<long>(document_run_size);
  std::string text = "0 qid:1 1:1\n1 qid:1 cost:2 1:2\n0 qid:1 1:3\n";
  for (long k = 0; k < long_ranking; ++k)
    text += (k + 1 == long_ranking ? "1 qid:2 cost:1 2:1\n" : "0 qid:2 2:1\n");
  text += "1 qid:3 cost:1 3:1\n0 qid:3 3:2\n";
  const int saved = worker_threads;
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    worker_threads = threads;
    struct_learning_parms sparm;
    sparm.loss_function = 2;
    struct_sample s = read_text(text, &sparm);
    ASSERT_EQ(s.count, 3);
    EXPECT_EQ(s.examples[0].x.doc_count, 3);
    EXPECT_EQ(s.examples[1].x.doc_count, long_ranking);
    EXPECT_EQ(s.examples[2].x.doc_count, 2);
    int expected_docnum = 0;
    for (const auto& r : s.examples)
      for (const auto& d : r.x.docs) ASSERT_EQ(d->docnum, expected_docnum++);
    const auto& long_one = s.examples[1].y;
    EXPECT_EQ(long_one.values.back(), 1);
    EXPECT_EQ(long_one.factors.back(), 0.5 * static_cast<double>(long_ranking - 1));
    EXPECT_EQ(long_one.factors.front(), -0.5);
  }
  worker_threads = saved;

  temp_dir dir;
  const std::string falling = dir.write("falling.dat", text + "0 qid:2 2:1\n");
  const auto result = run_learn({"-c", "1", falling, dir.file("model.dat")});
  EXPECT_EQ(result.status, 1);
  const std::string message = "ERROR: Query ID's in data file have to be in increasing order (line " +
                              std::to_string(long_ranking + 5) + ")!\n";
  EXPECT_NE(result.out.find(message), std::string::npos) << result.out.substr(0, 400);
}

// Rankings are grouped and weighed on several threads; the fault reported is
// the first of the file whatever the threads meet first, and the count of
// capped propensities leaves out a cost equal to the cap.
TEST(Rankings, ThreadsReportTheFirstFaultAndCountTheCappedRankings) {
  constexpr int rankings = 40000;
  const auto set = [](int missing_at, int doubled_at) {
    std::string text;
    for (int q = 1; q <= rankings; ++q) {
      const std::string qid = " qid:" + std::to_string(q);
      const int cost = q % 3 + 1;  // 1, 2 or 3 against a cap of 2
      text += (q == missing_at ? "0" : "1") + qid + " cost:" + std::to_string(cost) + " 1:1\n";
      text += (q == doubled_at ? "1" : "0") + qid + " 2:1\n";
    }
    return text;
  };
  const int saved = worker_threads;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    worker_threads = threads;
    struct_learning_parms sparm;
    sparm.loss_function = 2;
    sparm.propensity_clip = 2;
    const struct_sample s = read_text(set(0, 0), &sparm);
    ASSERT_EQ(s.count, rankings);
    EXPECT_EQ(sparm.clipped_rankings, rankings / 3);  // the costs of 3
    EXPECT_EQ(s.examples[1].y.factors.front(), 0.5 * 2);  // a cost of 3, capped
    EXPECT_EQ(s.examples[3].y.factors.front(), 0.5 * 2);  // a cost of 2, not capped but at the cap
    for (const auto& [missing, doubled, message] :
         {std::tuple{rankings - 5, 30000, "Multiple relevant documents were found in qid 30000."},
          std::tuple{30000, rankings - 5, "ERROR: Missing propensity weight in qid 30000\n"}}) {
      struct_learning_parms p;
      p.loss_function = 2;
      try {
        read_text(set(missing, doubled), &p);
        ADD_FAILURE() << "no fault reported";
      } catch (const error& e) {
        EXPECT_NE(e.report().find(message), std::string::npos) << e.report();
      }
    }
  }
  worker_threads = saved;
}

// A flat read holds the rankings a read into records makes: the same
// words, targets, factors and propensities, also for rankings that run
// across the reader's runs, on one thread or several, with features cut and
// propensities capped; and it refuses a set with the same report.
TEST(Rankings, AFlatReadHoldsTheRankingsOfTheRecords) {
  const long long_ranking = static_cast<long>(document_run_size) + 3;
  std::string across = "0 qid:1 1:1\n1 qid:1 cost:2 1:2 4:1\n0 qid:1 1:3\n";
  for (long k = 0; k < long_ranking; ++k) across += (k == 7 ? "1 qid:2 cost:3 2:1 5:2\n" : "0 qid:2 2:1\n");
  across += "2 qid:3 cost:1 3:1\n0 qid:3 3:2\n-1 qid:3 9:1\n";
  struct row {
    const char* name;
    std::string text;
    long num_features;
    double clip;
  };
  const row rows[] = {
      {"levels and costs", "1 qid:1 cost:2 1:1 3:2\n0 qid:1 cost:9 1:2\n0 qid:4 2:1\n1 qid:4 cost:0.5 2:2\n", 0, 0},
      {"across runs", across, 0, 0},
      {"cut and capped", across, 4, 2.5},
  };
  temp_dir dir;
  const int saved = worker_threads;
  for (int threads : {1, 3}) {
    worker_threads = threads;
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + ", threads " + std::to_string(threads));
      const std::string file = dir.write("set.dat", r.text);
      ranking_read how;
      how.num_features = r.num_features;
      how.propensity_clip = r.clip;
      ranking_read_result want, got;
      const struct_sample records = read_rankings(file.c_str(), how, &want);
      how.flat = true;
      const struct_sample flat = read_rankings(file.c_str(), how, &got);
      EXPECT_EQ(got.total_pairs, want.total_pairs);
      EXPECT_EQ(got.clipped, want.clipped);
      EXPECT_EQ(flat.highest_feature, records.highest_feature);
      ASSERT_EQ(flat.count, records.count);
      ASSERT_TRUE(flat.flat_layout);
      for (int i = 0; i < flat.count; ++i) {
        const struct_example& f = flat.examples[static_cast<std::size_t>(i)];
        const struct_example& e = records.examples[static_cast<std::size_t>(i)];
        ASSERT_EQ(f.x.doc_count, e.x.doc_count);
        EXPECT_TRUE(f.x.docs.empty());
        EXPECT_EQ(f.x.propensity, e.x.propensity);
        EXPECT_EQ(f.y.propensity, e.y.propensity);
        for (int k = 0; k < f.x.doc_count; ++k) {
          EXPECT_EQ(targets_of(flat, f)[k], e.y.values[static_cast<std::size_t>(k)]);
          EXPECT_EQ(factors_of(flat, f)[k], e.y.factors[static_cast<std::size_t>(k)]);
          const word* a = words_of(flat, f, k);
          const word* b = words_of(records, e, k);
          for (; a->featnum && a->featnum == b->featnum && a->value == b->value; ++a, ++b) {}
          ASSERT_TRUE(a->featnum == 0 && b->featnum == 0) << "ranking " << i << ", document " << k;
        }
      }
    }
  }

  const std::string faults[] = {
      "1 qid:2 cost:1 1:1\n0 qid:1 1:1\n",
      "1 qid:-1 cost:1 1:1\n",
      "1 qid:4 cost:0 1:1\n1 qid:4 cost:2 1:1\n",
      "1 qid:1 cost:1 1:1\n0 qid:3 1:1\n",
      across + "0 qid:2 2:1\n",
      across + "1 qid:9 cost:1 1:1\n1 qid:9 1:1\n",
  };
  for (int threads : {1, 3}) {
    worker_threads = threads;
    for (const std::string& text : faults) {
      SCOPED_TRACE(text.substr(0, 40));
      const std::string file = dir.write("bad.dat", text);
      const auto report = [&](bool flat) {
        ranking_read how;
        how.flat = flat;
        ranking_read_result found;
        try {
          (void)read_rankings(file.c_str(), how, &found);
        } catch (const error& e) {
          return e.report();
        }
        return std::string("no fault");
      };
      const std::string want = report(false);
      EXPECT_NE(want, "no fault");
      EXPECT_EQ(report(true), want);
    }
  }
  worker_threads = saved;
}

}  // namespace
}  // namespace korvan
