// Arithmetic on sparse vectors and lists, and the exchange with dense arrays.
//
// A single-element operation reads only the words of the element it is
// given; a list operation weights every element's words by its factor.
// Returned elements are new, own their arrays, have factor 1.0 and no
// comment unless stated. A threshold `min` drops values v with -min <= v <= min.
#pragma once

#include "common/dense.h"
#include "common/sparse_vector.h"

namespace korvan {

// Inner products, accumulated in double precision.
double sprod_ss(const svector* a, const svector* b);
double sprod_ns(const double* vec, const svector* a);
double sprod_ns_boundcheck(const double* vec, const svector* a, long max_feature);

// Linear combinations of single elements.
svector_list multadd_ss_r(const svector* a, const svector* b, double fa, double fb, double min);
svector_list multadd_ss(const svector* a, const svector* b, double fa, double fb);
svector_list add_ss(const svector* a, const svector* b);
svector_list add_ss_r(const svector* a, const svector* b, double min);
svector_list sub_ss(const svector* a, const svector* b);
svector_list sub_ss_r(const svector* a, const svector* b, double min);
svector_list smult_s(const svector* a, double x);     // keeps a's comment
svector_list shift_s(const svector* a, int shift);    // keeps a's comment and factor
int featvec_eq(const svector* a, const svector* b);

// Sums of whole lists. The dual forms sum list a followed by list b without
// changing either.
svector_list add_list_ss_r(const svector* list, double min);
svector_list add_list_ss(const svector* list);
svector_list add_dual_list_ss_r(svector* a, svector* b, double min);
svector_list add_list_sort_ss_r(const svector* list, double min);
svector_list add_list_sort_ss(const svector* list);
svector_list add_dual_list_sort_ss_r(svector* a, svector* b, double min);
svector_list add_list_ns_r(const svector* list, double min);
svector_list add_list_ns(const svector* list);
svector_list add_dual_list_ns_r(svector* a, svector* b, double min);

// List surgery, in place. append_svector_list takes list b over.
void append_svector_list(svector* a, svector_list b);
void mult_svector_list(svector* list, double x);
void setfactor_svector_list(svector* list, double x);

// Dense arrays indexed by feature number and sparse vectors.
void add_vector_ns(double* vec, const svector* a, double x);
void mult_vector_ns(double* vec, const svector* a, double x);
void add_list_n_ns(double* vec, const svector* list, double x);
nvector create_nvector_svector(const svector* a, long max_feature);

}  // namespace korvan
