// The classifier scores and formats the rankings on several threads: every
// split gives the predictions and reports of one thread, for linear and for
// kernel models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "classify/driver.h"
#include "common/parallel.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using test::read_file;
using test::temp_dir;

struct run_output {
  std::string out;          // standard output without its runtime line
  std::string predictions;
};

// The programs end the process, so each run is a child of the test.
run_output classify_with_threads(int threads, const std::vector<std::string>& options,
                                 const std::string& test_file, const std::string& model_file) {
  temp_dir dir;
  const std::string out = dir.file("out"), predictions = dir.file("predictions");
  EXPECT_EXIT(
      test::as_program([&] {
        if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(99);
        worker_threads = threads;
        std::vector<std::string> args{"korvan_classify"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {test_file, model_file, predictions});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::exit(korvan_classify_main(static_cast<int>(args.size()), argv.data()));
      }),
      ::testing::ExitedWithCode(0), "");
  run_output r{read_file(out), read_file(predictions)};
  const std::size_t runtime = r.out.find("Runtime (without IO)");
  if (runtime != std::string::npos) r.out.erase(runtime, r.out.find('\n', runtime) + 1 - runtime);
  return r;
}

TEST(ClassifierThreads, EverySplitWritesAndReportsLikeOneThread) {
  const std::string test_file = KORVAN_EXAMPLES "/test.dat";
  const std::string model_file = KORVAN_EXAMPLES "/handmade.model";
  const run_output one = classify_with_threads(1, {"-v", "2"}, test_file, model_file);
  ASSERT_NE(one.out.find("Classifying test examples...100..200..300..done\n"), std::string::npos) << one.out;
  ASSERT_NE(one.out.find("Avg Rank of Positive Examples:"), std::string::npos) << one.out;
  for (int threads : {2, 7, 16}) {
    SCOPED_TRACE(threads);
    const run_output many = classify_with_threads(threads, {"-v", "2"}, test_file, model_file);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.predictions, one.predictions);
  }
}

// A radial basis function model: the example data's hidden weights and a
// few training documents as support vectors (each element caches its norm,
// shared by the threads that score against it).
std::string rbf_model(const temp_dir& dir) {
  std::ifstream model_in(KORVAN_EXAMPLES "/handmade.model");
  std::ifstream train(KORVAN_EXAMPLES "/train.dat");
  std::string line, text;
  std::vector<std::string> header;
  for (int i = 0; i < 12 && std::getline(model_in, line); ++i) header.push_back(line);
  header[1] = "2 # kernel type";
  header[2] = "3 # kernel parameter -d ";
  header[3] = "0.05 # kernel parameter -g ";
  header[10] = "0.25 # threshold b, each following line is a SV (starting with alpha*y)";
  std::vector<std::string> svs{header[11]};
  std::getline(train, line);  // the comment line
  for (int k = 0; k < 6 && std::getline(train, line); ++k) {
    std::istringstream tokens(line);
    std::string token, sv = std::to_string(0.5 - 0.2 * k);
    tokens >> token;  // the target
    while (tokens >> token)
      if (token.find("qid:") != 0 && token.find("cost:") != 0) sv += " " + token;
    svs.push_back(sv + " #");
  }
  header[9] = std::to_string(svs.size() + 1) + " # number of support vectors plus 1 ";
  header.resize(11);
  for (const std::string& h : header) text += h + "\n";
  for (const std::string& sv : svs) text += sv + "\n";
  return dir.write("rbf.model", text);
}

TEST(ClassifierThreads, KernelModelsSplitLikeLinearOnes) {
  temp_dir dir;
  const std::string test_file = KORVAN_EXAMPLES "/test.dat";
  const std::string model_file = rbf_model(dir);
  const run_output one = classify_with_threads(1, {"-v", "2"}, test_file, model_file);
  ASSERT_NE(one.out.find("Avg Rank of Positive Examples:"), std::string::npos) << one.out;
  ASSERT_EQ(std::count(one.predictions.begin(), one.predictions.end(), '\n'), 3000);
  for (int threads : {3, 16}) {
    SCOPED_TRACE(threads);
    const run_output many = classify_with_threads(threads, {"-v", "2"}, test_file, model_file);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.predictions, one.predictions);
  }
}

}  // namespace
}  // namespace korvan
