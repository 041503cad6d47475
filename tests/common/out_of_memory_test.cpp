// Both programs run out of memory while reading a file of some megabytes,
// under address-space limits that make the failing allocation land in every
// part of the reading (the example store's chunks, its records, the
// documents' arrays). Each run ends by itself with status 1 and the
// out-of-memory message, or succeeds; none hangs. A failing allocation once
// ended the process while the record store's lock was held, and the ending
// thread's hand-back of its records waited on that lock forever.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVAN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVAN_TEST_SANITIZED 1
#endif
#endif

namespace korvan {
namespace {

using test::captured_output;
using test::spawn;
using test::spawn_options;
using test::temp_dir;

struct ending {
  bool ended = false;  // false: still running at the deadline, and killed
  int status = -1;     // exit status, or -1 when ended by a signal
  std::string err;
};

// Runs the program under the limit and waits at most `patience` for it.
ending run_limited(const std::string& program, const std::vector<std::string>& args, rlim_t bytes,
                   std::chrono::seconds patience) {
  captured_output err;
  spawn_options o;
  o.err = err.fd();
  o.address_space = bytes;
  const pid_t pid = spawn(program, args, o);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  ending e;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      e.ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      test::wait_for(pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (e.ended && WIFEXITED(status)) e.status = WEXITSTATUS(status);
  e.err = err.text();
  return e;
}

std::string many_rankings(int count) {
  std::string text;
  for (int q = 1; q <= count; ++q) {
    text += "1 qid:" + std::to_string(q) + " cost:2 1:0.5 3:0.25 8:1 # a\n";
    for (int d = 0; d < 3; ++d)
      text += "0 qid:" + std::to_string(q) + " " + std::to_string(2 + d) + ":0.75 9:0.125 12:1\n";
  }
  return text;
}

struct sweep {
  int rankings;       // 8 MB of text per 60000: one thread below 16 MiB, several above
  rlim_t lowest_mb;   // the limits, in megabytes
  rlim_t highest_mb;
  rlim_t step_mb;
};

class OutOfMemory : public ::testing::TestWithParam<sweep> {};

TEST_P(OutOfMemory, EveryRunEndsWithTheMessageOrSucceeds) {
#ifdef KORVAN_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than the limits leave";
#endif
  const sweep sw = GetParam();
  temp_dir dir;
  const std::string data = dir.write("many.dat", many_rankings(sw.rankings));
  const std::string model = KORVAN_FIXTURES "/classify/linear.model";
  int refused = 0;
  for (rlim_t megabytes = sw.lowest_mb; megabytes <= sw.highest_mb; megabytes += sw.step_mb) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    const rlim_t limit = megabytes << 20;
    for (const auto& [program, args] :
         {std::pair<std::string, std::vector<std::string>>{KORVAN_LEARN_PATH,
                                                           {"-c", "1", "-#", "1", data, dir.file("m")}},
          {KORVAN_CLASSIFY_PATH, {data, model, dir.file("p")}}}) {
      SCOPED_TRACE(program);
      const ending e = run_limited(program, args, limit, std::chrono::seconds(30));
      ASSERT_TRUE(e.ended) << "still running after 30 seconds";
      if (e.status == 0) continue;
      // A signal (-1) would be a crash: a thread's failure must leave the
      // stores sound for the thread that reads its part again.
      EXPECT_EQ(e.status, 1);
      EXPECT_EQ(e.err.rfind("Out of memory!\n", 0), 0u) << e.err;
      ++refused;
    }
  }
  // The limits reach into the reading of both programs.
  EXPECT_GE(refused, 8);
}

// Both programs read the second file on several threads, whose failures
// are met again by the main thread.
INSTANTIATE_TEST_SUITE_P(Files, OutOfMemory,
                         ::testing::Values(sweep{60000, 12, 60, 2}, sweep{160000, 60, 240, 12}),
                         [](const auto& info) { return std::to_string(info.param.rankings) + "_rankings"; });

// Memory follows the features a training uses, not the largest number: at
// feature 99999999 a dense vector of the weights alone is 800 MB, which the
// learner once summed for the model it had just written.
TEST(FeatureMemory, TrainingAtTheLargestFeatureNumberFitsInAFewMegabytes) {
#ifdef KORVAN_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
  temp_dir dir;
  const std::string data = dir.write("far.dat", "1 qid:0 cost:1 99999999:1\n0 qid:0 1:1\n");
  for (const char* w : {"0", "2", "3", "4"}) {
    SCOPED_TRACE(std::string("-w ") + w);
    const ending e = run_limited(KORVAN_LEARN_PATH, {"-c", "1", "-w", w, "--threads", "1", data, dir.file("m")},
                                 rlim_t{300} << 20, std::chrono::seconds(30));
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.status, 0) << e.err;
  }
}

}  // namespace
}  // namespace korvan
