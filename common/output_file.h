// Output files written so that a failed run never leaves a truncated file
// under the final name.
//
// A regular file (or a name that does not exist yet) is written to a
// temporary file in the same folder and renamed over the final name only
// after a successful flush and close. A device, FIFO or terminal
// (/dev/stdout, a pipe) is written directly and never replaced. Every error
// is reported with the final file name and ends the process with status 1;
// a temporary file is removed on every way out, including exit().
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace korvan {

class output_file {
 public:
  // Opens `path` for writing; on failure perror(path) and exit status 1.
  explicit output_file(std::string path);
  ~output_file();  // removes an uncommitted temporary file
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  std::FILE* stream() const { return stream_; }
  // Ends the process like commit() does when a write has already failed, so
  // that long writers can stop early instead of filling a full disk to the end.
  void check();
  // Flushes, closes and (for a temporary file) renames it over the final
  // name; on any error perror(path) and exit status 1.
  void commit();

 private:
  [[noreturn]] void fail(int error);
  void open_direct(const char* name);
  void open_duplicate(int fd);
  void open_temporary(const std::string& final_name, unsigned mode, bool replaces);
  void attach(int fd);

  std::string path_;
  std::string final_path_;  // the name the temporary file is renamed to
  std::string temp_path_;   // empty when writing the final name directly
  std::FILE* stream_ = nullptr;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace korvan
