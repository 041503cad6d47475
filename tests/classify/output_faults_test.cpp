// Outputs that cannot be written, run as processes: standard output on a
// full device or a closed pipe, predictions and models on a full disk, a
// FIFO whose reader leaves, a folder that refuses the temporary file, and a
// folder given as the output file. Each must end with a message and status
// 1, never with status 0, a signal, or a fragment under the final name.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/model.h"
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
const std::string test_file = KORVAN_FIXTURES "/classify/test.dat";

// 60000 rankings of two documents: 1.4 MB of predictions, more than the
// output buffer (1 MiB) and any pipe holds.
std::string big_test_file(const temp_dir& dir) {
  std::string text;
  for (int q = 1; q <= 60000; ++q) {
    const std::string id = std::to_string(q);
    text += "1 qid:" + id + " cost:1 1:1 2:0.5\n0 qid:" + id + " 2:1 3:0.25\n";
  }
  return dir.write("big.dat", text);
}

struct outcome {
  int status = -1;  // raw wait status
  std::string err;
};

// Runs `program` with standard output on `out` (or /dev/null).
outcome run_with_stdout(const std::string& program, const std::vector<std::string>& args, int out) {
  captured_output err;
  spawn_options o;
  o.out = out;
  o.err = err.fd();
  outcome r;
  r.status = wait_for(spawn(program, args, o));
  r.err = err.text();
  return r;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(StandardOutput, AFailedWriteEndsWithItsErrorAndStatusOne) {
  temp_dir dir;
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const std::string big = big_test_file(dir);
  struct run {
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<run> runs = {
      {KORVAN_CLASSIFY_PATH, {test_file, model_file, dir.file("out")}},
      {KORVAN_CLASSIFY_PATH, {"--version"}},
      {KORVAN_CLASSIFY_PATH, {"-?", "x"}},
      // Progress flushed all along: the failure is met long before the end,
      // and its error must still be the one reported.
      {KORVAN_CLASSIFY_PATH, {"-v", "3", big, model_file, dir.file("out")}},
      {KORVAN_LEARN_PATH, {"--version"}},
      {KORVAN_LEARN_PATH, {"-?", "x"}},
  };
  for (const run& r : runs) {
    SCOPED_TRACE(r.args.front());
    const outcome o = run_with_stdout(r.program, r.args, full);
    EXPECT_TRUE(exited_with(o.status, 1)) << o.status;
    EXPECT_EQ(o.err, "Cannot write to standard output: No space left on device\n");
  }
  ::close(full);
  // The predictions themselves were complete.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"big.dat", "out"}));
}

TEST(OutputFiles, AFullDeviceIsReportedAsFullPastTheFirstBuffer) {
  temp_dir dir;
  const std::string big = big_test_file(dir);
  const auto r = test::run_classify({"-v", "0", big, model_file, "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
}

// A small tmpfs fills up long before the predictions end; mounting one
// needs privileges that not every machine grants.
TEST(OutputFiles, AFullDiskKeepsTheOldFileAndLeavesNoTemporary) {
  temp_dir dir;
  const std::string big = big_test_file(dir);
  const std::string disk = dir.file("disk");
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  const std::string out = disk + "/predictions";
  std::FILE* f = std::fopen(out.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("old\n", f);
  std::fclose(f);
  const auto r = test::run_classify({"-v", "0", big, model_file, out});
  // A model file large enough to fill it goes the same way.
  std::string model = "Daxel Version V6.20\n1 # kernel type\n3 # kernel parameter -d \n1 # kernel parameter -g \n"
                      "1 # kernel parameter -s \n1 # kernel parameter -r \nempty# kernel parameter -u \n"
                      "9 # highest feature index \n10 # number of training documents \n"
                      "20001 # number of support vectors plus 1 \n0 # threshold b, each following line is a SV\n";
  for (int i = 0; i < 20000; ++i) model += "0.5 1:0.25 3:0.125 9:1 # support vector " + std::to_string(i) + "\n";
  const std::string source = dir.write("kernel.model", model);
  const std::string model_out = disk + "/model";
  std::FILE* m = std::fopen(model_out.c_str(), "w");
  ASSERT_NE(m, nullptr);
  std::fputs("old model\n", m);
  std::fclose(m);
  const pid_t writer = ::fork();
  if (writer == 0) {
    test::as_program([&] { write_model(model_out.c_str(), read_model(source.c_str()).get()); });
  }
  const int writer_status = wait_for(writer);
  const std::string content = read_file(out);
  const std::string model_content = read_file(model_out);
  const auto names = entries(disk);
  ::umount2(disk.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, out + ": No space left on device\n");
  EXPECT_EQ(content, "old\n");
  EXPECT_TRUE(exited_with(writer_status, 1)) << writer_status;
  EXPECT_EQ(model_content, "old model\n");
  EXPECT_EQ(names, (std::set<std::string>{"model", "predictions"}));
}

TEST(OutputFiles, AClosedPipeIsAFailedWriteNotASignal) {
  temp_dir dir;
  const std::string big = big_test_file(dir);
  {
    // korvan_classify -v 0 big.dat M /dev/stdout | head -1
    pipe_pair p;
    captured_output err;
    spawn_options o;
    o.out = p.write;
    o.err = err.fd();
    const pid_t pid = spawn(KORVAN_CLASSIFY_PATH, {"-v", "0", big, model_file, "/dev/stdout"}, o);
    p.close_write();
    char first[16];
    ASSERT_EQ(::read(p.read, first, sizeof first), static_cast<ssize_t>(sizeof first));
    p.close_read();
    const int status = wait_for(pid);
    EXPECT_TRUE(exited_with(status, 1)) << status;
    EXPECT_EQ(err.text(), "/dev/stdout: Broken pipe\n");
  }
  {
    // The same pipe read to its end: the predictions, then the statistics.
    pipe_pair p;
    spawn_options o;
    o.out = p.write;
    const pid_t pid = spawn(KORVAN_CLASSIFY_PATH, {"-v", "0", test_file, model_file, "/dev/stdout"}, o);
    p.close_write();
    const std::string all = test::read_all(p.read);
    EXPECT_TRUE(exited_with(wait_for(pid), 0));
    EXPECT_EQ(all.substr(0, 23), "1.00000000\n-0.50000000\n");
    EXPECT_NE(all.find("\nTotal Num Swappedpairs  :      3\n"), std::string::npos) << all;
  }
  {
    // The statistics written to a pipe nobody reads any more.
    pipe_pair p;
    p.close_read();
    const outcome o = run_with_stdout(KORVAN_CLASSIFY_PATH, {test_file, model_file, dir.file("out")}, p.write);
    EXPECT_TRUE(exited_with(o.status, 1)) << o.status;
    EXPECT_EQ(o.err, "Cannot write to standard output: Broken pipe\n");
  }
  {
    // A FIFO whose reader quits after a few bytes.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread reader([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      char some[100];
      (void)!::read(fd, some, sizeof some);
      ::close(fd);
    });
    const auto r = test::run_classify({"-v", "0", big, model_file, fifo});
    reader.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fifo + ": Broken pipe\n");
  }
  {
    // A FIFO read to its end receives every prediction.
    const std::string fifo = dir.file("fifo2");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = read_file(fifo); });
    const auto r = test::run_classify({"-v", "0", test_file, model_file, fifo});
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received, "1.00000000\n-0.50000000\n0.75000000\n1.00000000\n-0.50000000\n0.50000000\n"
                        "1.00000000\n1.00000000\n");
  }
}

// The output goes to a temporary file beside the final one and is renamed
// over it; a folder that refuses new files is reported, naming the folder,
// and the old file stays as it was (not overwritten in place).
TEST(OutputFiles, AFolderThatRefusesTheTemporaryFileIsNamed) {
  temp_dir dir;
  const std::string folder = dir.file("locked");
  fs::create_directory(folder);
  const std::string out = dir.write("locked/predictions", "old\n");
  spawn_options o;
  if (::geteuid() == 0) {
    // root may create files anywhere: run as an ordinary user who owns the
    // file but not the folder.
    const uid_t nobody = 65534;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(out.c_str(), nobody, nobody), 0);
    o.uid = nobody;
  } else {
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  }
  captured_output err;
  o.err = err.fd();
  const int status = wait_for(spawn(KORVAN_CLASSIFY_PATH, {test_file, model_file, out}, o));
  ::chmod(folder.c_str(), 0755);
  if (exited_with(status, 126)) GTEST_SKIP() << "cannot run as another user";
  EXPECT_TRUE(exited_with(status, 1)) << status;
  EXPECT_EQ(err.text(), out + ": cannot create a temporary file in the folder " + folder +
                            " to replace the file safely: Permission denied\n");
  EXPECT_EQ(read_file(out), "old\n");
  EXPECT_EQ(entries(folder), std::set<std::string>{"predictions"});
}

TEST(OutputFiles, AFolderGivenAsTheOutputFileIsRefused) {
  temp_dir dir;
  const auto r = test::run_classify({test_file, model_file, dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, dir.path() + ": Is a directory\n");
  EXPECT_TRUE(entries(dir.path()).empty());
}

}  // namespace
}  // namespace korvan
