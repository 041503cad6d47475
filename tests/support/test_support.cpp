/*
 * Runs programs to completion for the tests and handles the files and texts around them. Input and
 * both output streams of a child go through temporary files rather than pipes, so it can write at
 * length while the parent just waits; the outputs are read back after it ends. The other helpers
 * manage a scratch directory and turn files, listings and reports into values a test can compare.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvan::test {

namespace {

// Rewinds first, since the child's writes moved the offset its duplicated descriptor shares with
// this one.
std::string slurp_fd(int fd) {
  std::string text;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// The name is unlinked at once, so the file lasts only until its last descriptor closes.
int temp_fd(const char* tag) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/korvan-" + tag + "-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input, const std::string& cwd) {
  const int in = temp_fd("in"), out = temp_fd("out"), err = temp_fd("err");
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("cannot write the standard input of a test process");
  ::lseek(in, 0, SEEK_SET);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  process_result r;
  // Death by a signal gives -1; 126 can mean that cwd could not be entered, 127 that the program
  // could not be executed.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = slurp_fd(out);
  r.err = slurp_fd(err);
  ::close(in);
  ::close(out);
  ::close(err);
  return r;
}

temp_dir::temp_dir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/korvan-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // With an error code passed, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string& name, const std::string& content) const {
  const std::string p = file(name);
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Each kept line gets a newline back, so a last line without one gains it.
std::string without_times(const std::string& out) {
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line))
    if (line.find("Runtime in cpu-seconds") == std::string::npos) kept += line + '\n';
  return kept;
}

}  // namespace korvan::test
