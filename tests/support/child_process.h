// Programs started as processes that a test keeps control of while they
// run: given descriptors for their standard streams, signalled, waited for,
// optionally run as another user. Header only, for the tests that need it.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvan::test {

struct spawn_options {
  int in = -1;   // standard input; -1: /dev/null
  int out = -1;  // standard output; -1: /dev/null
  int err = -1;  // standard error; -1: /dev/null
  uid_t uid = static_cast<uid_t>(-1);  // run as this user (root only); -1: as the test
  std::vector<int> ignored;             // signals the program starts with ignored (as under nohup)
  rlim_t address_space = RLIM_INFINITY; // limit of the program's virtual memory in bytes (as ulimit -v)
};

// Starts `program` with `args`; returns its process id.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                   const spawn_options& o = {}) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(o.in >= 0 ? o.in : null, 0);
    ::dup2(o.out >= 0 ? o.out : null, 1);
    ::dup2(o.err >= 0 ? o.err : null, 2);
    for (int s : o.ignored) ::signal(s, SIG_IGN);
    if (o.address_space != RLIM_INFINITY) {
      const rlimit limit{o.address_space, o.address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    }
    if (o.uid != static_cast<uid_t>(-1) && (::setgid(o.uid) != 0 || ::setuid(o.uid) != 0)) ::_exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// The raw wait status of `pid`.
inline int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

// The raw wait status of `pid` if it ends within `seconds`; otherwise the
// process is killed, reaped, and the result is nullopt. A bound against
// hangs, not a measure of speed: keep it many times the expected time.
inline std::optional<int> wait_within(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      wait_for(pid);
      return std::nullopt;
    }
    ::usleep(2000);
  }
}

// A pipe whose ends close with it.
struct pipe_pair {
  int read = -1;
  int write = -1;
  pipe_pair() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
  ~pipe_pair() {
    close_read();
    close_write();
  }
  pipe_pair(const pipe_pair&) = delete;
  pipe_pair& operator=(const pipe_pair&) = delete;
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Everything that can still be read from `fd` until its end.
inline std::string read_all(int fd) {
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// An unnamed file that takes a process's output, read back at the end.
class captured_output {
 public:
  captured_output() : file_(std::tmpfile()) {
    if (!file_) throw std::runtime_error("tmpfile failed");
  }
  ~captured_output() { std::fclose(file_); }
  captured_output(const captured_output&) = delete;
  captured_output& operator=(const captured_output&) = delete;
  int fd() const { return ::fileno(file_); }
  std::string text() const {
    std::string all;
    char buf[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd(), buf, sizeof buf, at);
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  std::FILE* file_;
};

}  // namespace korvan::test
