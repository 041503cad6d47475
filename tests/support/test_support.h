// Helpers shared by the tests: running the programs as processes and
// writing small fixture files.
#pragma once

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace korvan::test {

struct process_result {
  int status = -1;       // exit status, or -1 when the process did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs `program` with `args`, standard input read from `input`, in the
// working directory `cwd` (the test's own when empty).
process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input = "", const std::string& cwd = "");

inline process_result run_learn(const std::vector<std::string>& args, const std::string& input = "") {
  return run_process(KORVAN_LEARN_PATH, args, input);
}
inline process_result run_classify(const std::vector<std::string>& args, const std::string& input = "",
                                   const std::string& cwd = "") {
  return run_process(KORVAN_CLASSIFY_PATH, args, input, cwd);
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
// The names in a directory, temporary files included.
std::set<std::string> entries(const std::string& dir);

// A learner's report without its "Runtime in cpu-seconds" line, the one
// line that differs between runs of the same training.
std::string without_times(const std::string& out);

}  // namespace korvan::test

#include "common/fatal.h"

namespace korvan::test {

// Runs `f` as a program's body would and ends the process with the status
// the program would end with, after printing its report: for death tests of
// the programs' messages.
template <class F>
[[noreturn]] void as_program(F&& f) {
  std::exit(run_program([&] {
    f();
    return 0;
  }));
}

}  // namespace korvan::test
