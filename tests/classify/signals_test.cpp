// Signals that end a run, as processes: the programs remove the temporary
// file of an output they have not finished and end as the signal would.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/test_support.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;
using test::captured_output;
using test::pipe_pair;
using test::entries;
using test::read_file;
using test::spawn;
using test::spawn_options;
using test::temp_dir;
using test::wait_for;

const std::string model_file = KORVAN_FIXTURES "/classify/linear.model";

bool has_temporary(const std::string& dir) {
  for (const std::string& name : entries(dir))
    if (name.find(".tmp-") != std::string::npos) return true;
  return false;
}

// The classifier is held in the middle of writing its predictions: its
// progress output (-v 2) goes to a pipe of one page that the test does not
// read, so the run blocks once the predictions file has been opened.
TEST(Signals, EndARunWithoutLeavingItsTemporaryFile) {
  temp_dir dir;
  std::string text;
  for (int q = 1; q <= 100000; ++q) text += "1 qid:" + std::to_string(q) + " cost:1 1:1\n";
  const std::string test_file = dir.write("test.dat", text);
  const std::string out_dir = dir.file("out");
  fs::create_directory(out_dir);
  const std::string out = out_dir + "/predictions";
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    {
      std::FILE* f = std::fopen(out.c_str(), "w");
      std::fputs("old\n", f);
      std::fclose(f);
    }
    pipe_pair progress;
    ASSERT_GE(::fcntl(progress.write, F_SETPIPE_SZ, 4096), 0);
    spawn_options o;
    o.out = progress.write;
    const pid_t pid = spawn(KORVAN_CLASSIFY_PATH, {"-v", "2", test_file, model_file, out}, o);
    progress.close_write();
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {
      started = has_temporary(out_dir);
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started) << "the predictions file was never opened";
    ::kill(pid, signal_number);
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(entries(out_dir), std::set<std::string>{"predictions"});
    EXPECT_EQ(read_file(out), "old\n");
  }
}

// The learner stopped while it reads its training file (a FIFO that the
// test keeps open without writing). It does not train yet; once it does,
// the same must hold during training, with the model and alpha files.
TEST(Signals, EndTheLearnerAsTheSignalWould) {
  temp_dir dir;
  const std::string fifo = dir.file("train.dat");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    const int keep_open = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(keep_open, 0);
    captured_output out;
    spawn_options o;
    o.out = out.fd();
    const pid_t pid = spawn(KORVAN_LEARN_PATH, {"-c", "1", fifo, dir.file("model")}, o);
    for (int i = 0; i < 3000 && out.text().find("Reading training examples...") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, signal_number);
    const int status = wait_for(pid);
    ::close(keep_open);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"train.dat"});
  }
}

// Started under nohup, the learner keeps SIGHUP ignored.
TEST(Signals, ASignalIgnoredAtTheStartStaysIgnored) {
  temp_dir dir;
  const std::string fifo = dir.file("train.dat");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int keep_open = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(keep_open, 0);
  captured_output out;
  spawn_options o;
  o.out = out.fd();
  o.ignored = {SIGHUP};
  const pid_t pid = spawn(KORVAN_LEARN_PATH, {"-c", "1", fifo, dir.file("model")}, o);
  for (int i = 0; i < 3000 && out.text().find("Reading training examples...") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(pid, SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  EXPECT_EQ(ended, 0) << "SIGHUP ended the run";
  if (ended == 0) {
    ::kill(pid, SIGTERM);
    status = wait_for(pid);
  }
  ::close(keep_open);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace korvan
