// A model file through read_model; a model that is read must have a
// threshold and coefficients that are numbers, support vectors within its
// highest feature, and must score its own support vectors without fault.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/kernel.h"
#include "common/model.h"
#include "common/error.h"
#include "fuzz/fuzz_support.h"

using namespace korvan;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::memory_file file;
  file.assign(data, size);
  try {
    std::unique_ptr<model> m = read_model(file.path().c_str());
    if (m->kernel.kernel_type < LINEAR || m->kernel.kernel_type > CUSTOM) std::abort();
    if (!std::isfinite(m->threshold) || m->sv_count < 1 ||
        m->support_vectors.size() != static_cast<std::size_t>(m->sv_count) ||
        m->alphas.size() != static_cast<std::size_t>(m->sv_count))
      std::abort();
    for (long i = 1; i < m->sv_count; ++i) {
      if (!std::isfinite(m->alphas[static_cast<std::size_t>(i)])) std::abort();
      for (const word* w = m->support_vectors[static_cast<std::size_t>(i)]->vectors->words.get(); w->featnum; ++w)
        if (w->featnum > m->highest_feature || !std::isfinite(w->value)) std::abort();
    }
    if (m->kernel.kernel_type == LINEAR) add_weight_vector_to_linear_model(m.get());
    for (long i = 1; i < m->sv_count && i <= 8; ++i)
      (void)classify_example(m.get(), m->support_vectors[static_cast<std::size_t>(i)].get());
  } catch (const korvan::error&) {
  }
  return 0;
}
