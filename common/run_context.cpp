#include "common/run_context.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/globals.h"
#include "common/parallel.h"

namespace korvan {

namespace {
thread_local output_sink* current_sink = nullptr;
}  // namespace

output_sink& trace_sink() { return current_sink ? *current_sink : standard_output_sink(); }

void trace_printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  trace_sink().vprintf(format, args);
  va_end(args);
}

void trace_puts(const char* text) { trace_sink().puts(text); }
void trace_write(const char* data, std::size_t size) { trace_sink().write(data, size); }
void trace_flush() { trace_sink().flush(); }

run_settings current_run_settings() {
  return run_settings{verbosity, struct_verbosity, worker_threads, current_sink};
}

run_scope::run_scope(const run_settings& settings)
    : outer_(current_run_settings()), outer_statistic_(kernel_cache_statistic) {
  verbosity = settings.verbosity;
  struct_verbosity = settings.struct_verbosity;
  worker_threads = settings.threads;
  current_sink = settings.sink;
  kernel_cache_statistic = 0;
}

run_scope::~run_scope() {
  verbosity = outer_.verbosity;
  struct_verbosity = outer_.struct_verbosity;
  worker_threads = outer_.threads;
  current_sink = outer_.sink;
  kernel_cache_statistic = outer_statistic_;
}

}  // namespace korvan
