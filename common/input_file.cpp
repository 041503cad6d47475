#include "common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fatal.h"

namespace korvan {

namespace {

// Large enough that a read costs nothing next to parsing it, small enough to
// stay in the cache while it is parsed.
constexpr std::size_t block_size = std::size_t{1} << 20;

[[noreturn, gnu::cold]] void fail_file(const char* file, int error) { fail_perror(file, error); }

}  // namespace

input_file::input_file(const char* name) : name_(name) {
  fd_ = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) fail_file(name, errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0) fail_file(name, errno);
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fail_file(name, EISDIR);
  }
  positional_ = S_ISREG(st.st_mode);
  if (positional_) size_ = st.st_size;
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

input_file::~input_file() { ::close(fd_); }

std::size_t input_file::read_at(char* buf, std::size_t size, off_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = positional_ ? ::pread(fd_, buf + got, size - got, offset + static_cast<off_t>(got))
                                  : ::read(fd_, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_file(name_, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

line_window::line_window(input_file* file, off_t start)
    : file_(file), capacity_(block_size), buffer_(my_malloc<char>(capacity_ + 1)), offset_(start) {}

bool line_window::next(const char** begin, const char** end) {
  std::memmove(buffer_.get(), buffer_.get() + used_, held_ - used_);
  held_ -= used_;
  offset_ += static_cast<off_t>(used_);
  used_ = 0;
  for (;;) {
    if (!at_end_) {
      const std::size_t n = file_->read_at(buffer_.get() + held_, capacity_ - held_,
                                           offset_ + static_cast<off_t>(held_));
      held_ += n;
      at_end_ = held_ < capacity_;
    }
    if (at_end_) {
      if (held_ == 0) return false;
      if (buffer_[held_ - 1] != '\n') buffer_[held_++] = '\n';
      used_ = held_;
      break;
    }
    if (const void* last = ::memrchr(buffer_.get(), '\n', held_)) {
      used_ = static_cast<std::size_t>(static_cast<const char*>(last) - buffer_.get()) + 1;
      break;
    }
    widen();
  }
  *begin = buffer_.get();
  *end = buffer_.get() + used_;
  return true;
}

void line_window::widen() {
  auto wider = my_malloc<char>(2 * capacity_ + 1);
  std::memcpy(wider.get(), buffer_.get(), held_);
  buffer_ = std::move(wider);
  capacity_ *= 2;
}

}  // namespace korvan
