// The processes one training runs on.
//
// A training may be spread over several processes (the MPI learner, see
// mpi/), each holding a contiguous share of the rankings. The few places
// that need all of them (the reader's counts and failures, the trainers'
// sums over the rankings) go through this interface; everything else runs
// on every process alike. The default group is this process alone, so the
// programs built without MPI need nothing from it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/output_sink.h"
#include "common/run_context.h"

namespace korvan {

class communicator {
 public:
  virtual ~communicator() = default;
  virtual int rank() const = 0;
  virtual int size() const = 0;
  // Element by element, every process's values added (or their maximum), in
  // place, on every process. Callers keep the sums within 64 bits.
  virtual void sum(std::span<int64_t> values) = 0;
  virtual void max(std::span<int64_t> values) = 0;
  // Process `root`'s bytes into everyone's buffer of the same size.
  virtual void broadcast(std::span<char> bytes, int root) = 0;
  // Ends every process of the group with `status`.
  [[noreturn]] virtual void abort(int status) = 0;
};

// The group of this process: itself alone unless a program installed
// another (set_process_group, null for the default) before reading.
communicator& process_group();
void set_process_group(communicator* group);

inline bool distributed() { return process_group().size() > 1; }

// Conveniences over process_group().
int64_t sum_over_processes(int64_t value);
int64_t max_over_processes(int64_t value);
// Every process's value, by rank.
std::vector<int64_t> gather_from_processes(int64_t value);

// A failure met by one process and given to all of them (report_from): the
// programs print it on the first process only, and every process ends with
// its status.
class shared_failure : public error {
 public:
  explicit shared_failure(const error& e) : error(e) {}
};

// Runs `work` on every process of the group so that a failure on any of them
// is reported once, as the one-process program reports it, and ends all.
// `work` runs under a failure_deferral (its reports throw before they make
// anything); then the processes agree on the lowest rank that failed, and
// that one calls `redo`, which must meet the same failure without deferral
// (normally `work` again, with whatever it learnt from the others). Alone,
// `work` runs plainly.
template <class Work, class Redo>
void run_agreed(Work&& work, Redo&& redo);

// Which rank failed first, or -1: the agreement's collective step.
int agree_on_failure(bool failed);

// Every process: the process of rank `reporter` calls `redo` (which must
// fail) and its failure is thrown on all as a shared_failure.
template <class Redo>
[[noreturn]] void report_from(int reporter, Redo&& redo);

// The failure's bytes, and the failure thrown from them.
std::string pack_failure(const error& e);
[[noreturn]] void throw_shared_failure(int reporter, std::string packed);

// The programs let only the process of rank 0 write to standard output.
void silence_standard_output();

// Runs `body` on every process with this thread's trace kept aside, then
// writes the processes' traces in rank order on the first one: for a loop
// over the rankings that traces each of them, the trace one process would
// write over all of them (the shares are in file order). Alone, `body` just
// runs.
template <class Body>
void gathered_trace(Body&& body);
void write_gathered_trace(const std::string& mine);

// A program's body on one process of the group, as run_program
// (common/fatal.h) runs it alone: a shared failure is printed by the first
// process only and every process returns its status; a failure of this
// process alone (or of all alike) is printed by the first process, or by
// this one for a failed allocation. *together tells whether every process
// ended here alike (and may take a last collective step).
template <class Body>
void gathered_trace(Body&& body) {
  if (!distributed()) {
    body();
    return;
  }
  string_sink kept;
  long evaluations = kernel_cache_statistic;  // counted on through the scope
  {
    run_settings settings = current_run_settings();
    settings.sink = &kept;
    const run_scope scope(settings);
    kernel_cache_statistic = evaluations;
    body();
    evaluations = kernel_cache_statistic;
  }
  kernel_cache_statistic = evaluations;
  write_gathered_trace(kept.text());
}

template <class Body>
int run_group_program(Body&& body, bool* together) {
  const bool first = process_group().rank() == 0;
  *together = true;
  try {
    return body();
  } catch (const shared_failure& e) {
    return first ? report_failure(e) : e.status();
  } catch (const error& e) {
    *together = false;
    return first ? report_failure(e) : e.status();
  } catch (const std::bad_alloc&) {
    *together = false;
    report_out_of_memory();
    return 1;
  }
}

template <class Work, class Redo>
void run_agreed(Work&& work, Redo&& redo) {
  if (!distributed()) {
    work();
    return;
  }
  bool failed = false;
  try {
    failure_deferral deferral;
    work();
  } catch (const deferred_failure&) {
    failed = true;
  } catch (const error&) {
    failed = true;
  }
  const int first = agree_on_failure(failed);
  if (first < 0) return;
  report_from(first, redo);
}

template <class Redo>
void report_from(int reporter, Redo&& redo) {
  std::string packed;
  if (reporter == process_group().rank()) {
    try {
      redo();
      // A failure that does not come again was most likely memory's.
      packed = pack_failure(error(error_kind::out_of_memory, perror_text("Out of memory!", ENOMEM), 1,
                                  error_stream::standard_error));
    } catch (const error& e) {
      packed = pack_failure(e);
    } catch (const std::bad_alloc&) {
      packed = pack_failure(error(error_kind::out_of_memory, perror_text("Out of memory!", ENOMEM), 1,
                                  error_stream::standard_error));
    }
  }
  throw_shared_failure(reporter, std::move(packed));
}

}  // namespace korvan
