// Inputs a log pipeline can produce, given to both programs as processes:
// a folder in place of a file, binary bytes, a line of 10 MB, and feature
// numbers at and beyond the limit. Each either succeeds or ends with a
// message and status 1; none crashes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvan {
namespace {

using test::process_result;
using test::read_file;
using test::run_classify;
using test::run_learn;
using test::temp_dir;

const std::string model_file = KORVAN_FIXTURES "/classify/linear.model";
const std::string test_file = KORVAN_FIXTURES "/classify/test.dat";

process_result learn(const std::string& file, const temp_dir& dir) {
  return run_learn({"-c", "1", file, dir.file("model")});
}

TEST(InputFaults, AFolderInPlaceOfAFileIsRefusedWithItsName) {
  temp_dir dir;
  const std::string folder = dir.path();
  for (const process_result& r :
       {run_classify({folder, model_file, dir.file("out")}), run_classify({test_file, folder, dir.file("out")}),
        learn(folder, dir)}) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, folder + ": Is a directory\n");
  }
}

TEST(InputFaults, BinaryBytesEndWithAMessage) {
  temp_dir dir;
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    std::string bytes(65536, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    // Some rounds keep the look of numbers, to get past the first token.
    if (round % 2) bytes = "1 qid:1 cost:1 1:" + bytes;
    const std::string file = dir.write("binary", bytes);
    for (const process_result& r : {run_classify({file, model_file, dir.file("out")}),
                                    run_classify({test_file, file, dir.file("out")}), learn(file, dir)}) {
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(r.out.empty() && r.err.empty());
    }
  }
}

TEST(InputFaults, ALineOfTenMegabytesIsRead) {
  temp_dir dir;
  std::string line = "1 qid:1 cost:1";
  long k = 0;
  while (line.size() < (10u << 20)) {
    char token[32];
    std::snprintf(token, sizeof token, " %ld:1", ++k);
    line += token;
  }
  const std::string file = dir.write("long.dat", line + "\n0 qid:1 2:1\n");
  const auto r = run_classify({"-v", "0", file, model_file, dir.file("out")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Features above the model's highest are dropped.
  EXPECT_EQ(read_file(dir.file("out")), "0.75000000\n-0.50000000\n");
  const auto l = learn(file, dir);
  EXPECT_NE(l.out.find("Training set properties: " + std::to_string(k) + " features, 1 rankings, 2 examples\n"),
            std::string::npos)
      << l.out.substr(0, 500);

  // One token of 10 MB is refused.
  const std::string token = dir.write("token.dat", "1 qid:1 cost:1 1:" + std::string(10u << 20, '1') + "\n");
  for (const process_result& t : {run_classify({token, model_file, dir.file("out")}), learn(token, dir)}) {
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err.substr(0, 45), "Tokens must be at most 999 characters long!!!");
  }
}

TEST(InputFaults, FeatureNumbersUpToTheLimitAreTakenAndBeyondItRefused) {
  temp_dir dir;
  const std::string at = dir.write("at.dat", "1 qid:1 cost:1 1:1 99999999:1\n0 qid:1 2:1\n");
  EXPECT_EQ(run_classify({"-v", "0", at, model_file, dir.file("out")}).status, 0);
  EXPECT_NE(learn(at, dir).out.find("Training set properties: 99999999 features"), std::string::npos);
  // The model the learner writes at the limit reads back: its header names
  // one feature more than the data, and the weight at the limit scores.
  const std::string learned = read_file(dir.file("model"));
  EXPECT_NE(learned.find("\n100000000 # highest feature index \n"), std::string::npos);
  EXPECT_NE(learned.find(" 99999999:"), std::string::npos);
  const process_result back = run_classify({"-v", "0", at, dir.file("model"), dir.file("scores")});
  EXPECT_EQ(back.status, 0) << back.out;
  const std::string scores = read_file(dir.file("scores"));
  double relevant = 0, other = 0;
  ASSERT_EQ(std::sscanf(scores.c_str(), "%lf\n%lf", &relevant, &other), 2) << scores;
  EXPECT_GT(relevant, other);
  for (const char* number : {"100000000", "2147483648", "9223372036854775808", "99999999999999999999999"}) {
    SCOPED_TRACE(number);
    const std::string line = std::string("1 qid:1 cost:1 1:1 ") + number + ":1";
    const std::string file = dir.write("beyond.dat", line + "\n0 qid:1 2:1\n");
    for (const process_result& r : {run_classify({file, model_file, dir.file("out")}), learn(file, dir)}) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find("\nMaximum feature number exceeds limit defined in MAXFEATNUM!\nLINE: " + line + "\n"),
                std::string::npos)
          << r.out;
    }
  }
}

}  // namespace
}  // namespace korvan
