#include "common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#ifdef KORVAN_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef KORVAN_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

#include "common/fatal.h"

namespace korvan {

namespace {

// Large enough that a read costs nothing next to parsing it, small enough to
// stay in the cache while it is parsed.
constexpr std::size_t block_size = std::size_t{1} << 20;

[[noreturn, gnu::cold]] void fail_file(const char* file, int error) { fail_perror(file, error); }

const char* format_name(compression c) { return c == compression::gzip ? "gzip" : "zstd"; }

}  // namespace

compression compression_of(const unsigned char* head, std::size_t size) {
  if (size >= 2 && head[0] == 0x1f && head[1] == 0x8b) return compression::gzip;
  if (size >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd)
    return compression::zstd;
  return compression::none;
}

bool reads_compression(compression c) {
  switch (c) {
    case compression::none:
      return true;
    case compression::gzip:
#ifdef KORVAN_HAVE_ZLIB
      return true;
#else
      return false;
#endif
    case compression::zstd:
#ifdef KORVAN_HAVE_ZSTD
      return true;
#else
      return false;
#endif
  }
  return false;
}

// Turns the stored bytes of a compressed file into its text. A stream that
// is corrupt or ends early is refused naming the file, and stays refused.
class input_file::decoder {
 public:
  decoder(const char* name, compression format) : name_(name), format_(format) {}
  virtual ~decoder() = default;
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;

  // Fills `out` with up to `size` bytes of text; fewer only at the end of
  // the text.
  std::size_t read(input_file* file, char* out, std::size_t size) {
    if (failed_) report();
    return decode(file, out, size);
  }

 protected:
  virtual std::size_t decode(input_file* file, char* out, std::size_t size) = 0;

  [[noreturn]] void corrupt(const char* why) {
    failed_ = true;
    reason_ = why ? why : "invalid data";
    truncated_ = false;
    report();
  }
  [[noreturn]] void truncated() {
    failed_ = true;
    truncated_ = true;
    report();
  }
  [[noreturn]] void no_memory() {
    failed_ = true;
    out_of_memory_ = true;
    report();
  }

  // The next stored bytes of the file (the derived decoders have no access
  // of their own).
  static std::size_t read_stored(input_file* file, unsigned char* buf, std::size_t size) {
    return file->read_stored(reinterpret_cast<char*>(buf), size);
  }

  static constexpr std::size_t stored_size = std::size_t{1} << 18;
  std::unique_ptr<unsigned char[]> stored_ = my_malloc<unsigned char>(stored_size);

 private:
  [[noreturn]] void report() {
    if (out_of_memory_) out_of_memory();
    if (truncated_)
      fail(1, "\nCompressed file %s is truncated: its %s stream ends early\n", name_, format_name(format_));
    fail(1, "\nCompressed file %s is corrupt (%s: %s)\n", name_, format_name(format_), reason_.c_str());
  }

  const char* name_;
  compression format_;
  bool failed_ = false;
  bool truncated_ = false;
  bool out_of_memory_ = false;
  std::string reason_;
};

namespace {

#ifdef KORVAN_HAVE_ZLIB
// Members of a gzip file follow one another (as `cat a.gz b.gz` makes them);
// the text is theirs in turn.
class gzip_decoder final : public input_file::decoder {
 public:
  explicit gzip_decoder(const char* name) : decoder(name, compression::gzip) {
    // 16 + window bits: a gzip header and trailer, checked.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) no_memory();
  }
  ~gzip_decoder() override { inflateEnd(&z_); }

 protected:
  std::size_t decode(input_file* file, char* out, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      if (z_.avail_in == 0) {
        const std::size_t n = read_stored(file, stored_.get(), stored_size);
        if (n == 0) {
          if (in_member_) truncated();
          break;
        }
        z_.next_in = stored_.get();
        z_.avail_in = static_cast<uInt>(n);
      }
      const std::size_t want = std::min<std::size_t>(size - done, UINT_MAX);
      z_.next_out = reinterpret_cast<Bytef*>(out + done);
      z_.avail_out = static_cast<uInt>(want);
      const int r = inflate(&z_, Z_NO_FLUSH);
      done += want - z_.avail_out;
      in_member_ = true;
      if (r == Z_STREAM_END) {
        // The next member, if any, starts a stream of its own.
        if (inflateReset(&z_) != Z_OK) corrupt(z_.msg);
        in_member_ = false;
      } else if (r == Z_MEM_ERROR) {
        no_memory();
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        corrupt(z_.msg);
      }
    }
    return done;
  }

 private:
  z_stream z_{};
  bool in_member_ = false;
};
#endif

#ifdef KORVAN_HAVE_ZSTD
// Frames follow one another as gzip members do.
class zstd_decoder final : public input_file::decoder {
 public:
  explicit zstd_decoder(const char* name) : decoder(name, compression::zstd), z_(ZSTD_createDStream()) {
    if (!z_ || ZSTD_isError(ZSTD_initDStream(z_))) no_memory();
  }
  ~zstd_decoder() override { ZSTD_freeDStream(z_); }

 protected:
  std::size_t decode(input_file* file, char* out, std::size_t size) override {
    ZSTD_outBuffer o{out, size, 0};
    while (o.pos < o.size) {
      bool at_end = false;
      if (in_.pos == in_.size) {
        const std::size_t n = read_stored(file, stored_.get(), stored_size);
        in_ = ZSTD_inBuffer{stored_.get(), n, 0};
        at_end = n == 0;
      }
      const std::size_t before = o.pos;
      const std::size_t r = ZSTD_decompressStream(z_, &o, &in_);
      if (ZSTD_isError(r)) {
        if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) no_memory();
        corrupt(ZSTD_getErrorName(r));
      }
      // With no input left and nothing handed out, the stream ends here: it
      // must end with a frame handed out whole (the call just made answers
      // with the size of a next frame's header instead).
      if (at_end && o.pos == before) {
        if (pending_ != 0) truncated();
        break;
      }
      pending_ = r;  // 0 when a frame ended and all of it was handed out
    }
    return o.pos;
  }

 private:
  ZSTD_DStream* z_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  std::size_t pending_ = 0;
};
#endif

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
  // The first bytes tell a compressed file. A stream that cannot seek keeps
  // them to hand out first.
  unsigned char head[sizeof head_];
  std::size_t got = 0;
  if (positional_) {
    got = read_raw(reinterpret_cast<char*>(head), sizeof head, 0);
  } else {
    got = read_raw(reinterpret_cast<char*>(head_), sizeof head_, 0);
    std::memcpy(head, head_, got);
    head_size_ = got;
  }
  format_ = compression_of(head, got);
  if (format_ == compression::none) return;
  if (!reads_compression(format_)) {
    fail(1, "\nFile %s is %s-compressed, but this build reads no %s files (it was built without %s)\n",
         name, format_name(format_), format_name(format_), format_ == compression::gzip ? "zlib" : "libzstd");
  }
  // Its text is read front to back.
  positional_ = false;
  size_ = 0;
#ifdef KORVAN_HAVE_ZLIB
  if (format_ == compression::gzip) decoder_ = std::make_unique<gzip_decoder>(name);
#endif
#ifdef KORVAN_HAVE_ZSTD
  if (format_ == compression::zstd) decoder_ = std::make_unique<zstd_decoder>(name);
#endif
}

input_file::input_file(const char* name, const char* data, std::size_t size)
    : name_(name), positional_(true), size_(static_cast<off_t>(size)), memory_(data) {}

input_file::~input_file() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t input_file::read_raw(char* buf, std::size_t size, off_t offset) {
  if (read_error_) fail_file(name_, read_error_);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = positional_ ? ::pread(fd_, buf + got, size - got, offset + static_cast<off_t>(got))
                                  : ::read(fd_, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error_ = errno;
      fail_file(name_, read_error_);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::size_t input_file::read_stored(char* buf, std::size_t size) {
  std::size_t got = 0;
  if (head_used_ < head_size_) {
    got = std::min(size, head_size_ - head_used_);
    std::memcpy(buf, head_ + head_used_, got);
    head_used_ += got;
  }
  if (got < size) {
    const std::size_t n = read_raw(buf + got, size - got, stored_offset_);
    stored_offset_ += static_cast<off_t>(n);
    got += n;
  }
  return got;
}

std::size_t input_file::read_at(char* buf, std::size_t size, off_t offset) {
  if (memory_) {
    if (offset >= size_) return 0;
    const std::size_t n = std::min(size, static_cast<std::size_t>(size_ - offset));
    std::memcpy(buf, memory_ + offset, n);
    return n;
  }
  if (decoder_) return decoder_->read(this, buf, size);
  if (positional_) return read_raw(buf, size, offset);
  return read_stored(buf, size);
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
