// Reporting failures to the caller.
//
// The code that detects a failure reports it through fail(), fail_perror()
// or fail_with(): each throws a korvan::error (common/error.h) that carries
// the report as the programs print it and the status they end with. Only the
// programs print it (report_failure below) and choose to end. Output files
// still being written are removed by their destructors as the exception
// passes (see output_file.h).
//
// The reporters are safe on any thread: on a thread that defers its failures
// (see failure_deferral below) they throw deferred_failure instead, so no
// call site has to remember that it may run on a worker.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace korvan {

// Flushes standard output and ends the process: for the programs only (the
// help, the version and their end), never for library code. On a thread
// that defers its failures it throws deferred_failure instead.
[[noreturn]] void exit_process(int status);

// The message (a printf format and its arguments) for standard output, with
// `status`; kind bad_input.
[[noreturn, gnu::cold, gnu::format(printf, 2, 3)]] void fail(int status, const char* format, ...);
// The same with a kind of its own.
[[noreturn, gnu::cold, gnu::format(printf, 3, 4)]] void fail_as(error_kind kind, int status,
                                                               const char* format, ...);

// The perror form: "text: " and the system's text for `error`, for standard
// error, with status 1. `error` is the errno of the failure being reported,
// taken where it happened, or 0 for a failure that is no system call's
// (which reads "Success"): never whatever errno holds by the time the report
// is made, which an unrelated call (a thread that could not be started, say)
// may have changed. The kind is io for a system call's error, out_of_memory
// for ENOMEM and bad_input for 0.
[[noreturn, gnu::cold]] void fail_perror(const char* text, int error);

// The perror form's text ("text: reason\n").
std::string perror_text(const char* text, int error);

// Builds the parts of a report of several parts, in the order the programs
// print them.
class failure_report {
 public:
  [[gnu::format(printf, 2, 3)]] void printf(const char* format, ...);   // standard output
  [[gnu::format(printf, 2, 3)]] void eprintf(const char* format, ...);  // standard error
  void write(const char* data, std::size_t size);                       // standard output
  void perror(const char* text, int error);                             // standard error
  std::vector<error_part> take() { return std::move(parts_); }

 private:
  void append(error_stream stream, std::string text);
  std::vector<error_part> parts_;
};

// For a report of several parts: `report(r)` fills the failure_report r,
// which is thrown with `status`.
template <class Report>
[[noreturn, gnu::cold]] void fail_with(int status, Report&& report, error_kind kind = error_kind::bad_input);

// Writes the perror form without ending anything (warnings).
void print_perror(const char* text, int error);

// A failed allocation: std::bad_alloc (deferred_failure on a deferring
// thread).
[[noreturn]] void out_of_memory();

// What the programs print for a failed allocation: "Out of memory!" in the
// perror form (ENOMEM) on standard error; their status is 1.
void report_out_of_memory();

// Prints a failure exactly as the programs do: each part to its stream, in
// order, standard output flushed. Returns the exit status.
int report_failure(const error& e);

// Runs a program's body; a korvan::error or a failed allocation is reported
// as the programs report it and its status returned.
template <class Body>
int run_program(Body&& body) {
  try {
    return body();
  } catch (const error& e) {
    return report_failure(e);
  } catch (const std::bad_alloc&) {
    report_out_of_memory();
    return 1;
  }
}

// A thread that works for another must not report a failure of its own: the
// first failure in the order of the work wins, whatever thread meets it.
// While a `failure_deferral` lives on a thread, the reporters (and a failed
// allocation) throw `deferred_failure` before making anything; the thread
// that started the work then redoes the failed part itself, which meets the
// same failure and reports it as usual. It derives from std::bad_alloc so
// that the allocation paths may throw it.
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
// reporter above calls it first.
void throw_if_deferred();

template <class Report>
void fail_with(int status, Report&& report, error_kind kind) {
  throw_if_deferred();
  failure_report r;
  report(r);
  throw error(kind, r.take(), status);
}

// The one allocation wrapper: an array of `count` elements (at least one),
// left uninitialised for trivial types. Never returns null; a failed
// allocation throws (see out_of_memory()).
template <class T>
std::unique_ptr<T[]> my_malloc(std::size_t count) {
  try {
    return std::make_unique_for_overwrite<T[]>(count == 0 ? 1 : count);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

}  // namespace korvan
