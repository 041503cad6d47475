// The one exception type of the library: every failure a caller can meet.
//
// It carries the report exactly as the programs print it (the bytes, and
// the stream they go to), the exit status the programs end with, and the
// kind of failure, so that an embedder can tell a bad file from a bad
// option without reading the text.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// One piece of a report and the stream it is printed on. Most reports are
// one piece; a line that does not parse gives the perror form on standard
// error followed by the line on standard output.
struct error_part {
  error_stream stream = error_stream::standard_output;
  std::string text;
};

class error : public std::runtime_error {
 public:
  error(error_kind kind, std::string report, int status = 1,
        error_stream stream = error_stream::standard_output, usage_hint usage = usage_hint::none)
      : error(kind, std::vector<error_part>{error_part{stream, std::move(report)}}, status, usage) {}
  error(error_kind kind, std::vector<error_part> parts, int status = 1, usage_hint usage = usage_hint::none)
      : std::runtime_error(joined(parts)), kind_(kind), usage_(usage), status_(status),
        parts_(std::move(parts)) {}

  error_kind kind() const noexcept { return kind_; }
  // The exact bytes the programs print (line ends included), all parts in
  // order; the same text as what().
  std::string report() const { return what(); }
  // The stream of the (first part of the) report.
  error_stream stream() const noexcept {
    return parts_.empty() ? error_stream::standard_output : parts_.front().stream;
  }
  const std::vector<error_part>& parts() const noexcept { return parts_; }
  usage_hint usage() const noexcept { return usage_; }
  // The exit status the programs end with.
  int status() const noexcept { return status_; }

 private:
  static std::string joined(const std::vector<error_part>& parts) {
    std::string text;
    for (const error_part& p : parts) text += p.text;
    return text;
  }

  error_kind kind_;
  usage_hint usage_;
  int status_;
  std::vector<error_part> parts_;
};

}  // namespace korvan
