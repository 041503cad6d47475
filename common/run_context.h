// A run's settings and its trace, as the code of every layer reaches them.
//
// The settings (common/globals.h, worker_threads of common/parallel.h) and
// the sink that the trace lines go to are thread-local: run_scope installs a
// run's on the calling thread for its lifetime and restores what was there
// before; run_tasks (common/parallel.h) hands its caller's to every thread
// it starts. A thread with no sink installed writes to standard output,
// which is what the programs connect their runs to.
#pragma once

#include <cstddef>

#include "common/output_sink.h"

namespace korvan {

// This thread's sink.
output_sink& trace_sink();

// printf, puts, fwrite and fflush of the trace, on this thread's sink.
[[gnu::format(printf, 1, 2)]] void trace_printf(const char* format, ...);
void trace_puts(const char* text);
void trace_write(const char* data, std::size_t size);
void trace_flush();

struct run_settings {
  int verbosity = 0;         // -y
  int struct_verbosity = 1;  // -v
  int threads = 0;           // worker_threads
  output_sink* sink = nullptr;  // null: standard output
};

// This thread's settings.
run_settings current_run_settings();

// Installs `settings` on this thread (the kernel-evaluation count starts at
// 0) and restores the earlier settings and count when it ends.
class run_scope {
 public:
  explicit run_scope(const run_settings& settings);
  ~run_scope();
  run_scope(const run_scope&) = delete;
  run_scope& operator=(const run_scope&) = delete;

 private:
  run_settings outer_;
  long outer_statistic_;
};

}  // namespace korvan
