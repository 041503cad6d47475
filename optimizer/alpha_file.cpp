#include "optimizer/alpha_file.h"

#include <cstdio>
#include <vector>

#include "common/globals.h"
#include "common/output_file.h"

namespace korvan {

namespace {

// The values of the last optimizer call while the files are deferred.
struct kept_alphas {
  bool deferred = false;
  std::string name;
  std::vector<double> values;  // a_i * y_i
};

kept_alphas& kept() {
  static kept_alphas k;
  return k;
}

void write_values(const std::string& name, const std::vector<double>& values) {
  if (verbosity >= 1) {
    std::printf("Writing alpha file...");
    std::fflush(stdout);
  }
  output_file out(name);
  std::FILE* f = out.stream();
  for (double v : values) std::fprintf(f, "%.18g\n", v);
  out.commit();
  if (verbosity >= 1) {
    std::printf("done\n");
    std::fflush(stdout);
  }
}

}  // namespace

void write_alpha_file(const std::string& name, const double* a, const int32_t* signs, int32_t n) {
  kept_alphas& k = kept();
  std::vector<double> values(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = a[i] * signs[i];
  if (k.deferred) {
    k.name = name;
    k.values.swap(values);
    return;
  }
  write_values(name, values);
}

void defer_alpha_files() { kept().deferred = true; }

void write_kept_alpha_file() {
  kept_alphas& k = kept();
  if (!k.name.empty()) write_values(k.name, k.values);
}

}  // namespace korvan
