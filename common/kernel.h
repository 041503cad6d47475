// Kernels between vectors and documents, and the value of a model on a document.
//
// Kernels and scoring only read their arguments, so a model may score
// documents on several threads at once: the one thing they write is the
// squared norm an element caches (see svector::norm_sq), and the count of
// evaluations, which goes to a counter of the thread's own (below).
#pragma once

#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"

namespace korvan {

// Element kernel k(a, b) of types 0..4 (factors not applied); counts one evaluation.
double single_kernel(const kernel_parms* kp, const svector* a, const svector* b);
// The user-defined kernel: the built-in kernel named by the pair's common tag.
double custom_kernel(const kernel_parms* kp, const svector* a, const svector* b);
// Document kernel: sum over element pairs with equal tags, or a Gram lookup for type 5.
double kernel(const kernel_parms* kp, const document* d1, const document* d2);
// Document kernel of two bare lists (no Gram lookup).
double kernel_s(const kernel_parms* kp, const svector* a, const svector* b);
// a.factor * b.factor * k(a, b) when the tags agree, else 0.
double single_kernel_s(const kernel_parms* kp, const svector* a, const svector* b);

// The model's value on a document: kernel expansion minus threshold; dense
// weights for a linear model that has them.
double classify_example(const model* m, const document* doc);
double classify_example_linear(const model* m, const document* doc);

// Fills m->linear_weights (highest_feature+1 entries) from the support vectors.
void add_weight_vector_to_linear_model(model* m);
// The same for a model read from a file, over features 1 to the largest one
// its support vectors hold: the header's count may lie far beyond them (the
// n-slack trainers count one slack feature per ranking), where every weight
// is 0. Scores are those of the full width.
void add_weight_vector_to_loaded_model(model* m);
double model_length_s(const model* m);
double model_length_n(const model* m);
void add_dense_vectors_to_model(model* m);

// Adds evaluations made earlier and reused (a stored value read in place of
// a kernel call) to the counter the kernels count in.
void count_kernel_evaluations(long count);

// Evaluations are counted in kernel_cache_statistic, which belongs to the
// main thread. A piece of a pass that evaluates kernels on another thread
// counts its own while one of these lives on it; the pass adds the pieces'
// counts to kernel_cache_statistic once they are done, in piece order, so
// the total is exact however the work was split (and a piece that failed
// and is done again is counted once).
class kernel_count_scope {
 public:
  kernel_count_scope();
  ~kernel_count_scope();
  kernel_count_scope(const kernel_count_scope&) = delete;
  kernel_count_scope& operator=(const kernel_count_scope&) = delete;

  long count() const { return count_; }

 private:
  long count_ = 0;
  long* outer_;
};

}  // namespace korvan
