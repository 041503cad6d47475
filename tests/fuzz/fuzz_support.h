// Shared pieces of the fuzz harnesses.
//
// The code under test reports every error as a korvan::error: the harness
// prints it as the programs do (capture()), the unwinding releases what the
// run held, and the next input starts clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fatal.h"

namespace korvan::fuzz {

// A file in memory (memfd) that holds the bytes of one input; `path()`
// names it for the readers, which open it like any regular file.
class memory_file {
 public:
  memory_file();
  void assign(const std::uint8_t* data, std::size_t size);
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Points standard output at /dev/null: the messages of millions of inputs
// would drown the fuzzer's own reports.
void silence_standard_output();

// The reader keeps the words of every file it reads until the process ends,
// which millions of inputs add up to; without huge pages a small input
// keeps a few small pages only.
void keep_memory_small();

// Runs `body` with standard output and standard error captured; returns
// the bytes written to both (a failure's report as the programs print it),
// in order, and sets `status` to the exit status (-1 when the body returned).
template <class Body>
std::string capture(Body body, int* status);

// The plumbing of capture(), without the template.
class output_capture {
 public:
  output_capture();
  ~output_capture();
  output_capture(const output_capture&) = delete;
  output_capture& operator=(const output_capture&) = delete;
  std::string take();

 private:
  int fd_;
  int saved_out_;
  int saved_err_;
};

template <class Body>
std::string capture(Body body, int* status) {
  output_capture c;
  *status = run_program([&] {
    body();
    return -1;
  });
  return c.take();
}

}  // namespace korvan::fuzz
