// Reading an example or model file: a file opened for reading, and a window
// of it that always ends on a whole line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace korvan {

// A file opened for reading. A regular file is read at given offsets, so
// that several windows (on several threads) may read it at once; anything
// else (a pipe, a terminal) only from front to back. A directory opens like
// a file on Linux but cannot be read; it is refused at once. Every error
// is a korvan::error naming the file in the perror form.
class input_file {
 public:
  explicit input_file(const char* name);
  ~input_file();
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  // Whether read_at may be given any offset (a regular file).
  bool positional() const { return positional_; }
  // The size the file had when it was opened (regular files; 0 otherwise).
  off_t size() const { return size_; }

  // Fills `buf` with up to `size` bytes from `offset`; fewer only at the end
  // of the file. A file that is not positional ignores the offset and
  // continues where the last read ended.
  std::size_t read_at(char* buf, std::size_t size, off_t offset);

 private:
  const char* name_;
  int fd_ = -1;
  bool positional_ = false;
  off_t size_ = 0;
};

// A window over the file that always ends with a complete line, so that a
// parser can run to a '\n' without checking for the end of the buffer. A
// last line without line end gets one; a line longer than the window widens
// it.
class line_window {
 public:
  line_window(input_file* file, off_t start);

  // The next run of complete lines, as [begin, end); false at end of file.
  bool next(const char** begin, const char** end);

  // The file offset of the `begin` of the last run.
  off_t offset() const { return offset_; }

 private:
  void widen();

  input_file* file_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  off_t offset_;          // file offset of buffer_[0]
  std::size_t held_ = 0;  // bytes in the buffer
  std::size_t used_ = 0;  // bytes handed out by the last call
  bool at_end_ = false;
};

}  // namespace korvan
