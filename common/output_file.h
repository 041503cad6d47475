// Output files written so that a failed run never leaves a truncated file
// under the final name.
//
// A regular file (or a name that does not exist yet) is written to a
// temporary file in the same folder and renamed over the final name only
// after a successful flush and close. A device, FIFO or terminal
// (/dev/stdout, a pipe) is written directly and never replaced. Every error
// is reported with the final file name, with the error of the write that
// failed (a korvan::error in the perror form, status 1); a temporary file is
// removed on every way out: by the destructor when an error unwinds, and by
// the signal handlers of process_guard.h. A
// folder that refuses the temporary file is reported, naming the folder:
// the file is not written in place, where a failure would leave a fragment.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace korvan {

class output_file {
 public:
  // Opens `path` for writing; on failure the perror form of path, status 1.
  explicit output_file(std::string path);
  ~output_file();  // removes an uncommitted temporary file
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  std::FILE* stream() const { return stream_; }

  // Where the stream's writes go; keeps the error of the first that failed.
  struct sink {
    int fd = -1;
    int error = 0;
  };
  // Fails like commit() does when a write has already failed, so
  // that long writers can stop early instead of filling a full disk to the end.
  void check();
  // Flushes, closes and (for a temporary file) renames it over the final
  // name; on any error the perror form of path, status 1.
  void commit();

 private:
  [[noreturn]] void fail(int error);
  void open();
  void release() noexcept;
  int write_error() const;
  void open_direct(const char* name);
  void open_duplicate(int fd);
  void open_temporary(const std::string& final_name, unsigned mode, bool replaces);
  void attach(int fd);

  std::string path_;
  std::string final_path_;  // the name the temporary file is renamed to
  std::string temp_path_;   // empty when writing the final name directly
  int pending_slot_ = -1;    // where the temporary name waits for removal
  std::unique_ptr<sink> sink_;
  std::FILE* stream_ = nullptr;
  std::unique_ptr<char[]> buffer_;
};

// Removes every temporary file not yet renamed. Safe in a signal handler.
void remove_pending_output_files();

}  // namespace korvan
