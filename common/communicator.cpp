#include "common/communicator.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace korvan {

namespace {

class one_process final : public communicator {
 public:
  int rank() const override { return 0; }
  int size() const override { return 1; }
  void sum(std::span<int64_t>) override {}
  void max(std::span<int64_t>) override {}
  void broadcast(std::span<char>, int) override {}
  [[noreturn]] void abort(int status) override { exit_process(status); }
};

one_process alone;
communicator* group = &alone;
int saved_stdout = -1;

}  // namespace

communicator& process_group() { return *group; }
void set_process_group(communicator* g) { group = g ? g : &alone; }

int64_t sum_over_processes(int64_t value) {
  process_group().sum(std::span<int64_t>(&value, 1));
  return value;
}

int64_t max_over_processes(int64_t value) {
  process_group().max(std::span<int64_t>(&value, 1));
  return value;
}

std::vector<int64_t> gather_from_processes(int64_t value) {
  communicator& g = process_group();
  std::vector<int64_t> all(static_cast<std::size_t>(g.size()), 0);
  all[static_cast<std::size_t>(g.rank())] = value;
  g.sum(all);
  return all;
}

int agree_on_failure(bool failed) {
  communicator& g = process_group();
  // The lowest failing rank as the largest of size - rank.
  const int64_t best = max_over_processes(failed ? g.size() - g.rank() : 0);
  return best == 0 ? -1 : g.size() - static_cast<int>(best);
}

void silence_standard_output() {
  std::fflush(stdout);
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet < 0) return;
  saved_stdout = dup(1);
  dup2(quiet, 1);
  close(quiet);
}

void restore_standard_output() {
  if (saved_stdout < 0) return;
  std::fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);
  saved_stdout = -1;
}

void end_without_report() {
  // The process that reports ends the group once it has written its report
  // (its exit with status 1 stops the others); until then this one waits in
  // a step the reporter never joins.
  int64_t step = 0;
  process_group().sum(std::span<int64_t>(&step, 1));
  std::fflush(stdout);
  process_group().abort(1);
  std::_Exit(1);
}

}  // namespace korvan
