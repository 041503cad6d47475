// Kernels between vectors and documents, and the value of a model on a document.
//
// The radial basis function kernel caches squared norms inside the elements
// it is given, which is why the element arguments are not const.
#pragma once

#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"

namespace korvan {

// Element kernel k(a, b) of types 0..4 (factors not applied); counts one evaluation.
double single_kernel(kernel_parms* kp, svector* a, svector* b);
// The user-defined kernel: the built-in kernel named by the pair's common tag.
double custom_kernel(kernel_parms* kp, svector* a, svector* b);
// Document kernel: sum over element pairs with equal tags, or a Gram lookup for type 5.
double kernel(kernel_parms* kp, document* d1, document* d2);
// Document kernel of two bare lists (no Gram lookup).
double kernel_s(kernel_parms* kp, svector* a, svector* b);
// a.factor * b.factor * k(a, b) when the tags agree, else 0.
double single_kernel_s(kernel_parms* kp, svector* a, svector* b);

// The model's value on a document: kernel expansion minus threshold; dense
// weights for a linear model that has them.
double classify_example(model* m, document* doc);
double classify_example_linear(const model* m, const document* doc);

// Fills m->linear_weights (highest_feature+1 entries) from the support vectors.
void add_weight_vector_to_linear_model(model* m);
double model_length_s(model* m);
double model_length_n(model* m);
void add_dense_vectors_to_model(model* m);

}  // namespace korvan
