#include "optimizer/alpha_file.h"

#include <cstdio>

#include "common/globals.h"
#include "common/output_file.h"
#include "common/run_context.h"

namespace korvan {

void write_alpha_file(const std::string& name, const double* a, const int32_t* signs, int32_t n) {
  if (verbosity >= 1) {
    trace_printf("Writing alpha file...");
    trace_flush();
  }
  output_file out(name);
  std::FILE* f = out.stream();
  for (int32_t i = 0; i < n; ++i) std::fprintf(f, "%.18g\n", a[i] * signs[i]);
  out.commit();
  if (verbosity >= 1) {
    trace_printf("done\n");
    trace_flush();
  }
}

}  // namespace korvan
