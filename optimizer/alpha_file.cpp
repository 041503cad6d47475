#include "optimizer/alpha_file.h"

#include <cstdio>
#include <utility>

#include "common/globals.h"
#include "common/output_file.h"
#include "common/run_context.h"

namespace korvan {

namespace {
// The keeper of the training running on this thread, if any.
thread_local kept_alpha_file* keeper = nullptr;
}  // namespace

kept_alpha_file::kept_alpha_file() : outer_(keeper) { keeper = this; }
kept_alpha_file::~kept_alpha_file() { keeper = outer_; }

void write_alpha_values(const std::string& name, const std::vector<double>& values) {
  if (verbosity >= 1) {
    trace_printf("Writing alpha file...");
    trace_flush();
  }
  output_file out(name);
  std::FILE* f = out.stream();
  for (double v : values) std::fprintf(f, "%.18g\n", v);
  out.commit();
  if (verbosity >= 1) {
    trace_printf("done\n");
    trace_flush();
  }
}

void write_alpha_file(const std::string& name, const double* a, const int32_t* signs, int32_t n) {
  std::vector<double> values(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = a[i] * signs[i];
  if (keeper) {
    keeper->name_ = name;
    keeper->values_ = std::move(values);
    return;
  }
  write_alpha_values(name, values);
}

}  // namespace korvan
