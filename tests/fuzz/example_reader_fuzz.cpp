// A whole example file through the reader and the grouping into rankings.
// The first byte picks the loss function and the feature bound (as the
// classifier sets it from a model); the rest is the file. A file that is
// read must give rankings that keep every promise of the grouping.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "api/ranking_data.h"
#include "common/error.h"
#include "fuzz/fuzz_support.h"

using namespace korvan;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_output();
  fuzz::keep_memory_small();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static fuzz::memory_file file;
  file.assign(data + 1, size - 1);
  struct_learning_parms sparm;
  sparm.loss_function = data[0] & 1 ? 1 : 2;
  if (data[0] == 0xff) sparm.loss_function = 0;
  sparm.num_features = data[0] & 2 ? (data[0] >> 2) : -1;
  struct_sample sample;
  try {
    sample = read_struct_examples(file.path().c_str(), &sparm);
  } catch (const korvan::error&) {
    return 0;
  }
  if (sample.count < 1 || static_cast<std::size_t>(sample.count) != sample.examples.size()) std::abort();
  // A set without ordered pairs rescales the tolerance to 0.
  if (!(sparm.epsilon >= 0) || !std::isfinite(sparm.epsilon)) std::abort();
  long previous = -1;
  for (const struct_example& ex : sample.examples) {
    const long qid = ex.x.docs.front()->qid;
    if (qid <= previous) std::abort();
    previous = qid;
    if (!(ex.x.propensity > 0) || !std::isfinite(ex.x.propensity)) std::abort();
    if (ex.x.doc_count != static_cast<int>(ex.x.docs.size()) || ex.y.doc_count != ex.x.doc_count) std::abort();
    if (ex.y.values.size() != ex.x.docs.size() || ex.y.factors.size() != ex.x.docs.size()) std::abort();
    int relevant = 0;
    for (std::size_t k = 0; k < ex.x.docs.size(); ++k) {
      const document& d = *ex.x.docs[k];
      if (d.qid != qid) std::abort();
      relevant += ex.y.values[k] > 0;
      if (!std::isfinite(ex.y.factors[k])) std::abort();
      for (const word* w = d.vectors->words.get(); w->featnum; ++w)
        if (!std::isfinite(w->value) || (sparm.num_features > 0 && w->featnum > sparm.num_features))
          std::abort();
    }
    if (relevant != 1) std::abort();
  }
  return 0;
}
