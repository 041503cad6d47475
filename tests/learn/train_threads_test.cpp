// The 1-slack trainers' pass over the rankings runs on several threads; the
// model and every printed figure but the times must not depend on how many,
// nor the model on how much the trainer prints.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/model_handoff.h"
#include "api/ranking_data.h"
#include "common/globals.h"
#include "common/parallel.h"
#include "learn/command_line.h"
#include "solver/qp_solver_state.h"
#include "struct/trainers.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using test::read_file;
using test::run_learn;
using test::temp_dir;

// Rankings of 12 documents over 300 features, so that the chunks' sums
// overlap in many features and a different order of addition would show;
// `spread` multiplies the feature numbers (a large one makes the pass sum
// by feature columns instead of dense arrays).
std::string click_log(int rankings, int spread = 1) {
  uint64_t s = 42;
  const auto uniform = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  std::ostringstream out;
  for (int r = 1; r <= rankings; ++r) {
    const int relevant = static_cast<int>(uniform() * 12);
    for (int d = 0; d < 12; ++d) {
      out << (d == relevant ? "1" : "0") << " qid:" << r;
      if (d == relevant) out << " cost:" << 1 + static_cast<int>(uniform() * 9);
      for (int f = 1; f <= 300; ++f)
        if (uniform() < 0.05) out << ' ' << f * spread << ':' << static_cast<int>(uniform() * 1000) / 1000.0 + 0.001;
      out << '\n';
    }
  }
  return out.str();
}

// Trains in this process with `threads` threads for the pass; returns the
// report and leaves the model in `model_file`.
// With `flat`, the set is read as a flat sample; `trace` is -v.
std::string train(const std::string& file, const std::string& model_file, const char* algorithm, int threads,
                  bool line_search = false, bool flat = false, const char* trace = "1") {
  std::vector<std::string> args = {"korvan_learn", "-c", "3", "-w", algorithm, "--line-search", line_search ? "1" : "0",
                                   "-v", trace, file, model_file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::string trainfile, modelfile;
  struct_learning_parms sparm;
  learning_parms lparm;
  kernel_parms kparm;
  int alg = 0;
  read_input_parameters(static_cast<int>(argv.size()), argv.data(), &trainfile, &modelfile, &verbosity,
                        &struct_verbosity, &sparm, &lparm, &kparm, &alg);
  worker_threads = 1;  // the reading is not what is compared
  testing::internal::CaptureStdout();
  struct_sample sample;
  if (flat) {
    ranking_read how;
    how.flat = true;
    ranking_read_result found;
    sample = read_rankings(trainfile.c_str(), how, &found);
    sparm.epsilon = loss_function_epsilon(sparm.loss_function, sparm.epsilon, found.total_pairs, ranking_total(sample));
  } else {
    sample = read_struct_examples(trainfile.c_str(), &sparm);
  }
  worker_threads = threads;
  struct_model sm;
  svm_learn_struct_joint(sample, &sparm, &lparm, &kparm, &sm, alg);
  write_struct_model(modelfile.c_str(), &sm, &sparm);
  worker_threads = 0;
  return testing::internal::GetCapturedStdout();
}

TEST(TrainThreads, ModelsAndReportsDoNotDependOnTheThreadCount) {
  temp_dir dir;
  const struct {
    const char* algorithm;
    int spread;
    bool line_search;
  } cases[] = {{"2", 1, false}, {"3", 1, false}, {"3", 1000, false}, {"2", 1, true}, {"3", 1000, true}};
  for (const auto& [algorithm, spread, line_search] : cases) {
    SCOPED_TRACE(std::string("-w ") + algorithm + ", features up to " + std::to_string(300 * spread) +
                 (line_search ? ", line search" : ""));
    const std::string file = dir.write("train.dat", click_log(300, spread));
    const std::string one = test::without_times(train(file, dir.file("one"), algorithm, 1, line_search));
    for (int threads : {2, 3, 7}) {
      SCOPED_TRACE(threads);
      const std::string many = test::without_times(train(file, dir.file("many"), algorithm, threads, line_search));
      EXPECT_EQ(one, many);
      EXPECT_EQ(read_file(dir.file("one")), read_file(dir.file("many")));
    }
  }
}

// A flat sample trains to the model of its records, with the same report,
// also where the pass takes its rankings as records (the argmax trace of
// -v 3, which the learner reads records for).
TEST(TrainThreads, AFlatSampleTrainsAsItsRecords) {
  temp_dir dir;
  const std::string file = dir.write("train.dat", click_log(300));
  for (const char* algorithm : {"2", "3"})
    for (const char* trace : {"1", "3"}) {
      SCOPED_TRACE(std::string("-w ") + algorithm + " -v " + trace);
      const std::string records = test::without_times(train(file, dir.file("records"), algorithm, 3, false, false, trace));
      const std::string flat = test::without_times(train(file, dir.file("flat"), algorithm, 3, false, true, trace));
      EXPECT_EQ(records, flat);
      EXPECT_EQ(read_file(dir.file("records")), read_file(dir.file("flat")));
    }
}

TEST(TrainThreads, OneProcessorAndAllGiveTheSameModelFile) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) GTEST_SKIP() << "one processor only";
  temp_dir dir;
  // Large enough (over 10000 documents) for the program to use threads.
  const std::string file = dir.write("train.dat", click_log(1000));
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  for (const char* line_search : {"0", "1"}) {
    SCOPED_TRACE(std::string("--line-search ") + line_search);
    const auto one = test::run_process("/usr/bin/taskset", {"-c", std::to_string(first), KORVAN_LEARN_PATH, "-c", "3",
                                                            "--line-search", line_search, file, dir.file("one")});
    if (one.status != 0 && one.out.empty()) GTEST_SKIP() << "taskset is not available";
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    const auto all = run_learn({"-c", "3", "--line-search", line_search, file, dir.file("all")});
    ASSERT_EQ(all.status, 0) << all.out;
    EXPECT_EQ(test::without_times(one.out), test::without_times(all.out));
    EXPECT_EQ(read_file(dir.file("one")), read_file(dir.file("all")));
  }
}

TEST(TrainThreads, TheArgmaxTraceOfVerbosity3LeavesTheModelAsItIs) {
  temp_dir dir;
  const std::string file = dir.write("train.dat", click_log(300));
  for (const char* algorithm : {"2", "3"}) {
    SCOPED_TRACE(std::string("-w ") + algorithm);
    const auto quiet = run_learn({"-c", "3", "-w", algorithm, "-v", "1", file, dir.file("quiet")});
    ASSERT_EQ(quiet.status, 0) << quiet.out;
    const auto traced = run_learn({"-c", "3", "-w", algorithm, "-v", "3", file, dir.file("traced")});
    ASSERT_EQ(traced.status, 0) << traced.out;
    EXPECT_NE(traced.out.find("w*Psi(x,y_i)="), std::string::npos);
    EXPECT_EQ(read_file(dir.file("quiet")), read_file(dir.file("traced")));
    // A dot before each tenth of the rankings, between the trace lines, so
    // that the last trace line of a pass comes right before the constraint's
    // star (dots printed after the pass would end in ".*").
    const std::size_t first = traced.out.find("Iter 1: ");
    const std::size_t added = traced.out.find("\n*", first);
    ASSERT_NE(added, std::string::npos) << traced.out.substr(0, 400);
    const std::string pass = traced.out.substr(first, added - first);
    EXPECT_NE(pass.find("\n. -> w*Psi(x,y_i)="), std::string::npos) << pass.substr(0, 400);
    EXPECT_EQ(pass.find(".*"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvan
