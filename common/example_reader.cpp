#include "common/example_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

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
// It leaves room for the terminator.
std::size_t feature_bound(std::size_t bytes) { return bytes / 4 + 2; }

// An anonymous mapping, given back when its owner goes.
class mapping {
 public:
  mapping(void* base, std::size_t size) : base_(base), size_(size) {}
  mapping(mapping&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  mapping& operator=(mapping&&) = delete;
  ~mapping() {
    if (base_) ::munmap(base_, size_);
  }
  void* base() const { return base_; }
  std::size_t size() const { return size_; }

 private:
  void* base_;
  std::size_t size_;
};

// The word arrays of every document read from a file. A program keeps its
// examples until it ends, and an allocation of its own per document cost as
// much as parsing the document, so the arrays are cut from large chunks that
// stay until the process ends; the documents only borrow them. Releasing a
// document therefore does not give its words' memory back, and a program
// that reads many files holds all their words. Nothing but the reader uses
// the chunks.
class word_store {
 public:
  static word_store& instance() {
    static word_store store;
    return store;
  }

  // Unused words of the chunks, as [begin, end): a reader takes them and
  // gives back what it leaves (the programs run on one thread, like the
  // rest of the system).
  std::pair<word*, word*> take_spare() { return std::exchange(spare_, {nullptr, nullptr}); }
  void give_back(std::pair<word*, word*> rest) {
    if (rest.second - rest.first > spare_.second - spare_.first) spare_ = rest;
  }

  // A new chunk of at least `count` words. Chunks grow with what the process
  // has read, so that a small file maps little. They are aligned to huge
  // pages and asked to be backed by them, which spares a fault per small
  // page of fresh memory.
  std::pair<word*, word*> new_chunk(std::size_t count) {
    std::size_t bytes = std::clamp(mapped_, min_chunk, max_chunk);
    bytes = std::max(bytes, (count * sizeof(word) + huge_page - 1) / huge_page * huge_page);
    const std::size_t span = bytes + huge_page;
    void* const raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) out_of_memory();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    const std::size_t head = aligned - start;
    if (head > 0) ::munmap(raw, head);
    if (huge_page - head > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), huge_page - head);
    void* const base = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(base, bytes, MADV_HUGEPAGE);
#endif
    chunks_.emplace_back(base, bytes);
    mapped_ += bytes;
    word* const begin = static_cast<word*>(base);
    return {begin, begin + bytes / sizeof(word)};
  }

 private:
  static constexpr std::size_t huge_page = std::size_t{2} << 20;
  static constexpr std::size_t min_chunk = huge_page;
  static constexpr std::size_t max_chunk = std::size_t{64} << 20;

  std::vector<mapping> chunks_;
  std::size_t mapped_ = 0;
  std::pair<word*, word*> spare_{nullptr, nullptr};
};

// The words one read_documents call cuts from the store.
class word_cursor {
 public:
  word_cursor() : free_(word_store::instance().take_spare()) {}
  ~word_cursor() { word_store::instance().give_back(free_); }
  word_cursor(const word_cursor&) = delete;
  word_cursor& operator=(const word_cursor&) = delete;

  std::size_t room() const { return static_cast<std::size_t>(free_.second - free_.first); }
  word* next() const { return free_.first; }

  // Makes room for `count` words, on a new chunk if this one is short. The
  // rest of the old chunk is left unused: no line ever went there, so its
  // pages were never touched.
  void reserve(std::size_t count) {
    if (room() < count) free_ = word_store::instance().new_chunk(count);
  }
  void take(std::size_t count) { free_.first += count; }

 private:
  std::pair<word*, word*> free_;
};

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
  word_cursor words;

  const char* begin;
  const char* end;
  while (window.next(&begin, &end)) {
    for (const char* p = begin; p < end;) {
      const char* const line = p;
      if (*line == '#') {
        p = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line))) + 1;
        continue;
      }
      // The line is parsed straight into the store. The rest of the window
      // bounds its words; only near the end of a chunk is the line itself
      // measured, so that the chunk is used up.
      if (words.room() < feature_bound(static_cast<std::size_t>(end - line))) {
        const char* const newline =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        words.reserve(feature_bound(static_cast<std::size_t>(newline + 1 - line)));
      }
      word* const w = words.next();
      line_fields f;
      if (!parse_example_line(line, w, static_cast<long>(words.room()) - 1, &f))
        fail_empty_line(n, line);
      words.take(static_cast<std::size_t>(f.features) + 1);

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

      svector_list v = create_svector_shallow(borrow<word[]>(w),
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
