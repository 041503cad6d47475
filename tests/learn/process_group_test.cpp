// The learner on a group of processes, without MPI: the processes are forked
// children joined to the test through sockets, the test adds their values
// for every collective step. The same driver as korvan_learn_mpi's runs in
// each, so that the shares, the exact sums and the agreement on failures
// are tested in every build (the sanitizers included); tests/mpi/ runs the
// real program under mpirun.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/communicator.h"
#include "learn/driver.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using test::read_file;
using test::run_learn;
using test::temp_dir;

int exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

enum step : int64_t { sum_step, max_step, broadcast_step };

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A child's side: every step goes to the test and waits for its answer.
class socket_group final : public communicator {
 public:
  socket_group(int fd, int rank, int size) : fd_(fd), rank_(rank), size_(size) {}
  int rank() const override { return rank_; }
  int size() const override { return size_; }
  void sum(std::span<int64_t> v) override { step(sum_step, 0, v.data(), v.size() * sizeof(int64_t)); }
  void max(std::span<int64_t> v) override { step(max_step, 0, v.data(), v.size() * sizeof(int64_t)); }
  void broadcast(std::span<char> b, int root) override { step(broadcast_step, root, b.data(), b.size()); }
  [[noreturn]] void abort(int status) override { std::_Exit(status); }

 private:
  void step(int64_t kind, int64_t root, void* data, std::size_t bytes) {
    const int64_t head[3] = {kind, root, static_cast<int64_t>(bytes)};
    if (!write_all(fd_, head, sizeof head) || !write_all(fd_, data, bytes) || !read_all(fd_, data, bytes))
      std::_Exit(99);
  }
  int fd_, rank_, size_;
};

struct group_run {
  std::vector<int> status;  // per process
  std::string out;          // the first process's standard output
  std::vector<std::string> err;
};

// Runs the learner with args[r] on process r of args.size() and answers
// their steps until all have ended.
group_run run_group(const std::vector<std::vector<std::string>>& args, const temp_dir& dir) {
  const int k = static_cast<int>(args.size());
  std::vector<int> fds;
  std::vector<pid_t> pids;
  std::fflush(nullptr);
  for (int r = 0; r < k; ++r) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pair[0]);
      std::freopen(dir.file("out" + std::to_string(r)).c_str(), "w", stdout);
      std::freopen(dir.file("err" + std::to_string(r)).c_str(), "w", stderr);
      socket_group group(pair[1], r, k);
      set_process_group(&group);
      if (r != 0) silence_standard_output();
      std::vector<std::string> a = args[static_cast<std::size_t>(r)];
      a.insert(a.begin(), "korvan_learn");
      std::vector<char*> argv;
      for (auto& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      bool together = true;
      const int status =
          run_group_program([&] { return korvan_learn_main(static_cast<int>(a.size()), argv.data()); }, &together);
      std::fflush(nullptr);
      std::_Exit(status);
    }
    ::close(pair[1]);
    fds.push_back(pair[0]);
    pids.push_back(pid);
  }
  // One step at a time, from every process in rank order.
  for (bool open = true; open;) {
    std::vector<std::vector<char>> data(static_cast<std::size_t>(k));
    int64_t head[3] = {0, 0, 0};
    for (int r = 0; r < k && open; ++r) {
      if (!read_all(fds[static_cast<std::size_t>(r)], head, sizeof head)) open = false;
      else {
        data[static_cast<std::size_t>(r)].resize(static_cast<std::size_t>(head[2]));
        open = read_all(fds[static_cast<std::size_t>(r)], data[static_cast<std::size_t>(r)].data(),
                        data[static_cast<std::size_t>(r)].size());
      }
    }
    if (!open) break;
    std::vector<char> answer = data[static_cast<std::size_t>(head[0] == broadcast_step ? head[1] : 0)];
    if (head[0] != broadcast_step) {
      auto* a = reinterpret_cast<int64_t*>(answer.data());
      for (int r = 1; r < k; ++r) {
        const auto* v = reinterpret_cast<const int64_t*>(data[static_cast<std::size_t>(r)].data());
        for (std::size_t i = 0; i < answer.size() / sizeof(int64_t); ++i)
          a[i] = head[0] == sum_step ? a[i] + v[i] : std::max(a[i], v[i]);
      }
    }
    for (int r = 0; r < k; ++r) write_all(fds[static_cast<std::size_t>(r)], answer.data(), answer.size());
  }
  // A process that ended apart leaves the others waiting: they end too.
  for (int fd : fds) ::close(fd);
  group_run result;
  for (int r = 0; r < k; ++r) {
    const int s = exit_status(pids[static_cast<std::size_t>(r)]);
    result.status.push_back(s);
    result.err.push_back(read_file(dir.file("err" + std::to_string(r))));
  }
  result.out = read_file(dir.file("out0"));
  return result;
}

// Rankings of 2 to 60 documents, so that the points where the shares would
// be cut fall inside rankings.
std::string click_log(int spread) {
  uint64_t s = 5;
  const auto uniform = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  std::ostringstream out;
  for (int r = 1; r <= 30; ++r) {
    const int docs = r % 5 == 0 ? 60 : 2 + static_cast<int>(uniform() * 10);
    const int relevant = static_cast<int>(uniform() * docs);
    for (int d = 0; d < docs; ++d) {
      out << (d == relevant ? "1" : "0") << " qid:" << r;
      if (d == relevant) out << " cost:" << 1 + static_cast<int>(uniform() * 9);
      for (int f = 1; f <= 100; ++f)
        if (uniform() < 0.1) out << ' ' << f * spread << ':' << static_cast<int>(uniform() * 1000) / 1000.0 + 0.001;
      out << '\n';
    }
  }
  return out.str();
}

std::vector<std::vector<std::string>> same_args(int k, const std::vector<std::string>& args) {
  return std::vector<std::vector<std::string>>(static_cast<std::size_t>(k), args);
}

TEST(ProcessGroup, TheModelAndReportOfOneProcessForAnyNumber) {
  temp_dir dir;
  struct row {
    int spread;
    std::vector<std::string> options;
  };
  const std::vector<row> rows = {
      {1, {"-w", "2", "-c", "5"}},
      {1, {"-w", "3", "-c", "50", "-y", "1"}},
      {1, {"-w", "4", "-c", "5"}},
      {1, {"-w", "4", "-c", "5", "-v", "3"}},  // a trace line for every ranking
      {1, {"-w", "2", "-c", "5", "-v", "3"}},
      {1000, {"-w", "3", "-c", "5"}},          // summed by documents
  };
  for (const row& w : rows) {
    const std::string data = dir.write("train.dat", click_log(w.spread));
    std::vector<std::string> args = w.options;
    args.insert(args.end(), {data, dir.file("one.model")});
    const test::process_result one = run_learn(args);
    ASSERT_EQ(one.status, 0) << one.out;
    args.back() = dir.file("group.model");
    for (int k : {2, 3, 5}) {
      SCOPED_TRACE(w.options[1] + " spread " + std::to_string(w.spread) + " on " + std::to_string(k));
      const group_run g = run_group(same_args(k, args), dir);
      EXPECT_EQ(g.status, std::vector<int>(static_cast<std::size_t>(k), 0));
      EXPECT_EQ(read_file(dir.file("group.model")), read_file(dir.file("one.model")));
      EXPECT_EQ(test::without_times(g.out), test::without_times(one.out));
      for (const std::string& e : g.err) EXPECT_EQ(e, "");
    }
  }
}

TEST(ProcessGroup, TheFirstFailureOfTheFileIsReportedOnceByTheFirstProcess) {
  temp_dir dir;
  const std::string text = click_log(1);
  // Each a fault that one process meets: in a late share, a token that does
  // not parse, then an empty line, a query id that falls back, a ranking
  // with two relevant documents; a fault in two shares reports the first.
  struct row {
    const char* name;
    std::string text;
  };
  const auto line_at = [&](double share) { return text.find('\n', static_cast<std::size_t>(text.size() * share)) + 1; };
  std::vector<row> rows;
  {
    std::string t = text;
    t.insert(t.find(' ', line_at(0.8)) + 1, std::string("5:1x "));
    rows.push_back({"token", t});
  }
  {
    std::string t = text;
    t.insert(line_at(0.7), 1, '\n');
    t.insert(line_at(0.3), 1, '\n');
    rows.push_back({"empty lines in two shares", t});
  }
  {
    std::string t = text;
    t.insert(line_at(0.9), std::string("0 qid:2 1:1\n"));
    rows.push_back({"query id", t});
  }
  {
    // Second relevant documents in two shares (the lines found are not
    // their rankings' relevant ones).
    std::string t = text;
    t[line_at(0.3)] = '1';
    t[line_at(0.7)] = '1';
    rows.push_back({"relevant", t});
  }
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    const std::string data = dir.write("bad.dat", w.text);
    const std::vector<std::string> args = {"-y", "1", "-c", "1", data, dir.file("m.model")};
    const test::process_result one = run_learn(args);
    ASSERT_EQ(one.status, 1);
    for (int k : {2, 4}) {
      const group_run g = run_group(same_args(k, args), dir);
      EXPECT_EQ(g.status, std::vector<int>(static_cast<std::size_t>(k), 1)) << k;
      EXPECT_EQ(g.out, one.out) << k;
      EXPECT_EQ(g.err[0], one.err) << k;
      for (std::size_t r = 1; r < g.err.size(); ++r) EXPECT_EQ(g.err[r], "") << k;
      EXPECT_FALSE(exists(dir.file("m.model")));
    }
  }
}

TEST(ProcessGroup, AFileOneProcessCannotOpenEndsAll) {
  temp_dir dir;
  const std::string data = dir.write("train.dat", click_log(1));
  const std::string missing = dir.file("missing.dat");
  const test::process_result one = run_learn({"-c", "1", missing, dir.file("m.model")});
  std::vector<std::vector<std::string>> args = same_args(3, {"-c", "1", data, dir.file("m.model")});
  args[1][2] = missing;
  const group_run g = run_group(args, dir);
  EXPECT_EQ(g.status, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(g.out, one.out);
  EXPECT_EQ(g.err[0], one.err);
  EXPECT_EQ(g.err[1], "");
  EXPECT_FALSE(exists(dir.file("m.model")));
}

}  // namespace
}  // namespace korvan
