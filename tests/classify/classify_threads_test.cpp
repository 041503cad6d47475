// The classifier scores and formats a linear model's rankings on several
// threads: every split gives the predictions and reports of one thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
      {
        if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(99);
        worker_threads = threads;
        std::vector<std::string> args{"korvan_classify"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {test_file, model_file, predictions});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::exit(korvan_classify_main(static_cast<int>(args.size()), argv.data()));
      },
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

}  // namespace
}  // namespace korvan
