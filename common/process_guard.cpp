#include "common/process_guard.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/output_file.h"

namespace korvan {

namespace {

// The error of the first write of standard output that failed. stdio keeps
// only a flag, and errno has long changed when the process ends.
int stdout_error = 0;
// Set by install_process_guard: the process is one of the programs.
bool guarded = false;

ssize_t write_stdout(void*, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!stdout_error) stdout_error = errno;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

void check_stdout_at_exit() { check_standard_output(); }

extern "C" void end_by_signal(int signal_number) {
  remove_pending_output_files();
  // The handler was reset to the default on entry; the signal is blocked
  // until the handler returns and then ends the process with its own status.
  ::raise(signal_number);
}

void catch_signal(int signal_number) {
  struct sigaction old {};
  if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = end_by_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void check_standard_output() {
  // Only the programs guard their standard output; an embedder's is its own.
  if (!guarded) return;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  const int error = stdout_error ? stdout_error : EIO;
  // Nothing may run after this that reports success; the other exit hooks
  // would only remove the temporary files, which is done here.
  remove_pending_output_files();
  std::fprintf(stderr, "Cannot write to standard output: %s\n", std::strerror(error));
  ::_exit(1);
}

void install_process_guard() {
  guarded = true;
  // glibc lets a program give stdout a stream of its own; this one writes
  // through write_stdout, and buffers as stdio would have. The programs
  // write through stdio only: std::cout keeps the stream it started with.
  static const cookie_io_functions_t functions{nullptr, write_stdout, nullptr, nullptr};
  if (std::FILE* out = ::fopencookie(nullptr, "w", functions)) {
    std::fflush(stdout);
    std::setvbuf(out, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = out;
  }
  std::atexit(check_stdout_at_exit);
  ::signal(SIGPIPE, SIG_IGN);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) catch_signal(s);
}

}  // namespace korvan
