// The one exception type of the library: every failure a caller can meet.
//
// It carries the report exactly as the programs print it (the bytes, and
// the stream they go to), the exit status the programs end with, and the
// kind of failure, so that an embedder can tell a bad file from a bad
// option without reading the text.
#pragma once

#include <stdexcept>
#include <string>

namespace korvan {

enum class error_kind {
  bad_input,      // an example file, model file or array that cannot be used
  bad_parameter,  // an option or parameter outside what the learner accepts
  io,             // a file that cannot be opened, read or written
  out_of_memory,  // only for reports the library formats itself; a failed allocation is std::bad_alloc
};

// Where the programs print the report: a message on standard output, or
// the perror form ("text: reason") on standard error.
enum class error_stream { standard_output, standard_error };

// What a command-line program shows after the report of a usage error.
enum class usage_hint {
  none,
  help,             // the help text
  pause_then_help,  // "(more)", a key press, then the help text
};

class error : public std::runtime_error {
 public:
  error(error_kind kind, std::string report, int status = 1,
        error_stream stream = error_stream::standard_output, usage_hint usage = usage_hint::none)
      : std::runtime_error(report), kind_(kind), stream_(stream), usage_(usage), status_(status),
        report_(std::move(report)) {}

  error_kind kind() const noexcept { return kind_; }
  // The exact bytes the programs print (line ends included).
  const std::string& report() const noexcept { return report_; }
  error_stream stream() const noexcept { return stream_; }
  usage_hint usage() const noexcept { return usage_; }
  // The exit status the programs end with.
  int status() const noexcept { return status_; }

 private:
  error_kind kind_;
  error_stream stream_;
  usage_hint usage_;
  int status_;
  std::string report_;
};

}  // namespace korvan
