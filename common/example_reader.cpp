#include "common/example_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/example_line.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/number_parse.h"

namespace korvan {

namespace {

// Large enough that a read costs nothing next to parsing it, small enough to
// stay in the cache while it is parsed.
constexpr std::size_t block_size = std::size_t{1} << 20;

[[noreturn, gnu::cold]] void fail_file(const char* file) {
  std::perror(file);
  exit_process(1);
}

// A file opened for one sequential read. A directory opens like a file on
// Linux but cannot be read; it is refused at once.
class input_file {
 public:
  explicit input_file(const char* name) : name_(name) {
    fd_ = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail_file(name);
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail_file(name);
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      fail_file(name);
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  }
  ~input_file() { ::close(fd_); }
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  // Fills `buf` with up to `size` bytes; fewer only at the end of the file.
  std::size_t read(char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd_, buf + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_file(name_);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  const char* name_;
  int fd_ = -1;
};

// Holds a window of the file that always ends with a complete line, so that
// the parser can run to a '\n' without checking for the end of the buffer.
// A last line without line end gets one; a line longer than the window
// widens it.
class line_window {
 public:
  explicit line_window(input_file* file) : file_(file), buffer_(my_malloc<char>(capacity_ + 1)) {}

  // The next run of complete lines, as [begin, end); false at end of file.
  bool next(const char** begin, const char** end) {
    std::memmove(buffer_.get(), buffer_.get() + used_, held_ - used_);
    held_ -= used_;
    used_ = 0;
    for (;;) {
      if (!at_end_) {
        const std::size_t n = file_->read(buffer_.get() + held_, capacity_ - held_);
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

  std::size_t capacity() const { return capacity_; }

 private:
  void widen() {
    auto wider = my_malloc<char>(2 * capacity_ + 1);
    std::memcpy(wider.get(), buffer_.get(), held_);
    buffer_ = std::move(wider);
    capacity_ *= 2;
  }

  input_file* file_;
  std::size_t capacity_ = block_size;
  std::unique_ptr<char[]> buffer_;
  std::size_t held_ = 0;   // bytes in the buffer
  std::size_t used_ = 0;   // bytes handed out by the last call
  bool at_end_ = false;
};

// The longest run of features a line of `bytes` characters can hold: a
// feature takes at least three characters and a separator, the target one.
std::size_t feature_bound(std::size_t bytes) { return bytes / 4 + 2; }

handle<char[]> copy_comment_range(const char* begin, const char* end) {
  if (begin == end) return copy_comment("");
  const std::size_t n = static_cast<std::size_t>(end - begin);
  auto text = my_malloc<char>(n + 1);
  std::memcpy(text.get(), begin, n);
  text[n] = '\0';
  return handle<char[]>(text.release());
}

[[noreturn, gnu::cold]] void fail_empty_line(long position, const char* line) {
  std::printf("\nParsing error in line %ld!\n", position);
  print_line_content(line);
  exit_process(1);
}

void progress(const char* text) {
  if (verbosity >= 1) {
    std::printf("%s", text);
    std::fflush(stdout);
  }
}

}  // namespace

void read_documents(const char* file, std::vector<std::unique_ptr<document>>* docs,
                    std::vector<double>* targets, long* max_feature, long* count) {
  // One pass does what the measuring pass and the reading pass would do;
  // the progress texts of both still appear in order.
  progress("Scanning examples...");
  input_file in(file);
  progress("done\n");
  progress("Reading examples into memory...");

  docs->clear();
  targets->clear();
  long highest = 0;
  long n = 0;
  line_window window(&in);
  std::size_t scratch_size = feature_bound(window.capacity() + 1);
  auto scratch = my_malloc<word>(scratch_size);

  const char* begin;
  const char* end;
  while (window.next(&begin, &end)) {
    if (feature_bound(static_cast<std::size_t>(end - begin)) > scratch_size) {
      scratch_size = feature_bound(static_cast<std::size_t>(end - begin));
      scratch = my_malloc<word>(scratch_size);
    }
    for (const char* p = begin; p < end;) {
      const char* const line = p;
      if (*line == '#') {
        p = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line))) + 1;
        continue;
      }
      line_fields f;
      if (!parse_example_line(line, scratch.get(), LONG_MAX, &f)) fail_empty_line(n, line);

      // Parsing stopped at the line end, or at a NUL or '#' before it; the
      // comment runs from a '#' to the first NUL or the line end.
      const char* line_end = f.stop;
      const char* comment_begin = f.stop;
      const char* comment_end = f.stop;
      if (*f.stop != '\n') {
        line_end = static_cast<const char*>(
            std::memchr(f.stop, '\n', static_cast<std::size_t>(end - f.stop)));
        if (*f.stop == '#') {
          comment_begin = f.stop + 1;
          const void* nul = std::memchr(comment_begin, '\0',
                                        static_cast<std::size_t>(line_end - comment_begin));
          comment_end = nul ? static_cast<const char*>(nul) : line_end;
        }
      }

      const std::size_t words = static_cast<std::size_t>(f.features) + 1;
      auto w = my_malloc<word>(words);
      std::memcpy(w.get(), scratch.get(), words * sizeof(word));
      svector_list v = create_svector_shallow(handle<word[]>(w.release()),
                                              copy_comment_range(comment_begin, comment_end), 1.0);
      docs->push_back(create_example(n, f.qid, f.sid, f.cost, std::move(v)));
      targets->push_back(f.target);
      if (f.last_feature > highest) highest = f.last_feature;
      ++n;
      if (verbosity >= 1 && n % 100 == 0) {
        std::printf("%ld..", n);
        std::fflush(stdout);
      }
      p = line_end + 1;
    }
  }

  if (verbosity >= 1) std::printf("OK. (%ld examples read)\n", n);
  *max_feature = highest;
  *count = n;
}

namespace {

inline unsigned blank_or_null(unsigned char c) {
  return static_cast<unsigned>(c == 0) | static_cast<unsigned>(c == ' ') |
         static_cast<unsigned>(static_cast<unsigned char>(c - '\t') <= '\r' - '\t');
}

}  // namespace

void nol_ll(const char* file, long* lines, long* max_words, long* max_line_length) {
  input_file in(file);
  auto buffer = my_malloc<char>(block_size);
  long count = 1, longest = 0, most_blanks = 0;
  long length = 0, blanks = 0;  // of the line so far
  for (std::size_t n; (n = in.read(buffer.get(), block_size)) > 0;) {
    const char* p = buffer.get();
    const char* const end = p + n;
    while (p < end) {
      const char* const line_end =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* const stop = line_end ? line_end + 1 : end;
      length += stop - p;
      unsigned long run = 0;
      for (; p < stop; ++p) run += blank_or_null(static_cast<unsigned char>(*p));
      blanks += static_cast<long>(run);
      if (line_end) {
        ++count;
        if (length > longest) longest = length;
        if (blanks > most_blanks) most_blanks = blanks;
        length = 0;
        blanks = 0;
      }
    }
    if (n < block_size) break;
  }
  // The last line counts even without a line end.
  if (length > longest) longest = length;
  if (blanks > most_blanks) most_blanks = blanks;
  *lines = count;
  *max_words = most_blanks;
  *max_line_length = longest;
}

}  // namespace korvan
