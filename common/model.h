// The kernel-expansion model: a threshold, support vectors with one
// coefficient each, and the kernel that combines them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/handle.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"

namespace korvan {

struct model {
  long sv_count = 0;        // support vectors plus 1; slot 0 is unused
  long bounded_count = 0;
  double threshold = 0.0;
  // Slots 1..sv_count-1. A model filled by the optimizer borrows its caller's
  // documents; a loaded, copied or compacted model owns them.
  std::vector<handle<document>> support_vectors;
  std::vector<double> alphas;         // alpha * y of each support vector
  std::vector<long> doc_index;        // empty in loaded, copied and compacted models
  long highest_feature = 0;
  long training_doc_count = 0;
  kernel_parms kernel;
  double loo_error_est = -1.0, loo_recall_est = -1.0, loo_precision_est = -1.0;
  double xialpha_error_est = -1.0, xialpha_recall_est = -1.0, xialpha_precision_est = -1.0;
  std::vector<double> linear_weights;  // highest_feature+1 entries, or empty
  double max_diff = 0.0;
  // Set by the optimizer when a subproblem had negative curvature: the
  // kernel is not positive semi-definite on the documents, the problem has
  // no maximum, and the optimizer stopped where it was.
  bool indefinite = false;
  // Set by the optimizer when the problem's optimum lies so far along
  // directions of no curvature that double arithmetic cannot resolve it
  // (a huge C over nearly parallel rows): it stopped where it was.
  bool out_of_range = false;
};

}  // namespace korvan

namespace korvan {

// Writes the model file; a failed write is an error and leaves any
// earlier file of that name as it was.
void write_model(const char* file, const model* m);
// Reads a model file into a model that owns all it points to.
std::unique_ptr<model> read_model(const char* file);
// The model in a model file's text; errors name `file`.
std::unique_ptr<model> parse_model(const char* file, std::string text);
// The model as a model file carries it, read back: the file keeps some
// numbers to fewer digits (kernel parameters, feature values, the
// threshold), so this is what a program that reads the file scores with.
std::unique_ptr<model> model_as_read_back(const model* m);
// Deep copy that owns its documents.
std::unique_ptr<model> copy_model(const model* m);
// A model that shares the support-vector documents of `m` (and so lives no
// longer than they do), with copies of everything else.
std::unique_ptr<model> borrowing_copy(const model* m);
// Releases a model; whether its documents go with it was decided when they
// were put in (owned or borrowed). The flag states the caller's belief: a
// debug build stops a release whose flag disagrees with what the model holds.
void free_model(std::unique_ptr<model> m, bool release_documents);
// A new model with one support vector that holds the whole weight vector.
std::unique_ptr<model> compact_linear_model(const model* m);

}  // namespace korvan
