// Ending the process on an error.
//
// Failures are not returned to callers: the code that detects one reports it
// through fail(), fail_perror() or fail_with(), which end the process with a
// status. Output files that are still being written are removed by their own
// exit hook (see output_file.h).
//
// The reporters are safe on any thread: on a thread that defers its failures
// (see failure_deferral below) they throw before writing anything, so no
// call site has to remember that it may run on a worker.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace korvan {

// Flushes standard output and ends the process. On a thread that defers its
// failures it throws deferred_failure instead. Error exits use the reporters
// below; this is for the help and the version, and for the reporters.
[[noreturn]] void exit_process(int status);

// Writes the message (a printf format and its arguments) to standard output
// and ends the process with `status`.
[[noreturn, gnu::cold, gnu::format(printf, 2, 3)]] void fail(int status, const char* format, ...);

// The perror form: "text: " and the system's text for `error` on standard
// error, then the end with status 1. `error` is the errno of the failure
// being reported, taken where it happened, or 0 for a failure that is no
// system call's (which reads "Success"): never whatever errno holds by the
// time the report is written, which an unrelated call (a thread that could
// not be started, say) may have changed.
[[noreturn, gnu::cold]] void fail_perror(const char* text, int error);

// For a report of several parts: `report()` writes it, then the process ends
// with `status`.
template <class Report>
[[noreturn, gnu::cold]] void fail_with(int status, Report&& report);

// Writes the perror form without ending the process (warnings).
void print_perror(const char* text, int error);

// Reports "Out of memory!" in the perror form (ENOMEM) and ends the process
// with status 1.
[[noreturn]] void out_of_memory();

// Makes every failed allocation (operator new, containers) end the process
// through out_of_memory(). The programs call it first thing in main.
void install_out_of_memory_handler();

// A thread that works for another must not end the process, which the
// other threads still use. While a `failure_deferral` lives on a thread, the
// fatal paths that can be met there (out_of_memory() and the example
// reader's) throw `deferred_failure` before writing anything; the thread
// that started the work then redoes the failed part itself, which meets the
// same failure and reports it as usual. It derives from std::bad_alloc so
// that a failed allocation may throw it out of the new-handler.
struct deferred_failure : std::bad_alloc {
  const char* what() const noexcept override { return "deferred failure"; }
};

class failure_deferral {
 public:
  failure_deferral();
  ~failure_deferral();
  failure_deferral(const failure_deferral&) = delete;
  failure_deferral& operator=(const failure_deferral&) = delete;

 private:
  bool outer_;
};

// Throws deferred_failure on a thread that defers its failures; every
// reporter above calls it before it writes anything.
void throw_if_deferred();

template <class Report>
void fail_with(int status, Report&& report) {
  throw_if_deferred();
  report();
  exit_process(status);
}

// The one allocation wrapper: an array of `count` elements (at least one),
// left uninitialised for trivial types. Never returns null.
template <class T>
std::unique_ptr<T[]> my_malloc(std::size_t count) {
  try {
    return std::make_unique_for_overwrite<T[]>(count == 0 ? 1 : count);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

}  // namespace korvan
