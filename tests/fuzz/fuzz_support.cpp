#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace korvan::fuzz {

memory_file::memory_file() : fd_(::memfd_create("korvan-fuzz", 0)) {
  if (fd_ < 0) std::abort();
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void memory_file::assign(const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(fd_, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void silence_standard_output() {
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
  ::close(null);
}

void keep_memory_small() {
  if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) std::abort();
}

output_capture::output_capture()
    : fd_(::memfd_create("korvan-fuzz-output", 0)), saved_out_(::dup(STDOUT_FILENO)), saved_err_(::dup(STDERR_FILENO)) {
  if (fd_ < 0 || saved_out_ < 0 || saved_err_ < 0) std::abort();
  std::fflush(stdout);
  ::dup2(fd_, STDOUT_FILENO);
  ::dup2(fd_, STDERR_FILENO);
}

output_capture::~output_capture() {
  std::fflush(stdout);
  ::dup2(saved_out_, STDOUT_FILENO);
  ::dup2(saved_err_, STDERR_FILENO);
  ::close(saved_out_);
  ::close(saved_err_);
  ::close(fd_);
}

std::string output_capture::take() {
  std::fflush(stdout);
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace korvan::fuzz
