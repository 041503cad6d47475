#include "common/cancel.h"
#include "struct/constraint_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "api/joint_feature.h"
#include "api/most_violated.h"
#include "api/ranking_data.h"
#include "common/dense.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/run_context.h"
#include "common/sparse_arith.h"

namespace korvan {

double elapsed_since(double start) { return std::max(0.0, get_runtime() - start); }

void out_of_range_warning(double c, double ceps, double eps) {
  trace_printf("\nWARNING: The optimum of these constraints lies beyond what double arithmetic resolves:\n");
  trace_printf("         the scale of C (%g) or of the data is out of range. Stopping with the model\n", c);
  trace_printf("         found so far (CEps=%.8g, epsilon=%g).\n", ceps, eps);
}

void find_most_violated_constraint(svector_list* difference_out, double* right_side_out,
                                   const struct_example& example, const svector* cached_psi, int n,
                                   struct_model* sm, struct_learning_parms* sparm, double* argmax_time,
                                   double* psi_time, long* argmax_count) {
  check_cancel();  // once per ranking: the passes of every trainer come through here
  const bool timed = struct_verbosity >= 2;
  double start = timed ? get_runtime() : 0.0;
  ++*argmax_count;
  label ybar = sparm->loss_type == 1
                   ? find_most_violated_constraint_slackrescaling(example.x, example.y, sm, sparm)
                   : find_most_violated_constraint_marginrescaling(example.x, example.y, sm, sparm);
  if (timed) *argmax_time += elapsed_since(start);
  if (empty_label(ybar)) trace_printf("ERROR: empty label was returned for example\n");

  if (timed) start = get_runtime();
  difference_for_label(difference_out, right_side_out, example, std::move(ybar), cached_psi, n, sm, sparm);
  if (timed) *psi_time += elapsed_since(start);
}

void difference_for_label(svector_list* difference_out, double* right_side_out, const struct_example& example,
                          label ybar, const svector* cached_psi, int n, struct_model* sm,
                          struct_learning_parms* sparm) {
  svector_list truth = cached_psi ? copy_svector(cached_psi) : psi(example.x, example.y, sm, sparm);
  svector_list violator = psi(example.x, ybar, sm, sparm);
  const double l = loss(example.y, ybar, sparm);
  free_label(std::move(ybar));
  *right_side_out = l / n;
  const double scale = sparm->loss_type == 1 ? l / n : 1.0 / n;
  mult_svector_list(truth.get(), scale);
  mult_svector_list(violator.get(), -scale);
  append_svector_list(violator.get(), std::move(truth));
  *difference_out = std::move(violator);
}

void remove_inactive_constraints(constraint_set* cset, std::vector<double>* alpha, long current_count,
                                 std::vector<int>* last_active, long min_inactive,
                                 std::vector<std::unique_ptr<document>>* removed) {
  int kept = 0;
  for (int j = 0; j < cset->count; ++j) {
    const auto uj = static_cast<std::size_t>(j);
    const int a = (*last_active)[uj];
    if (a < 0 || current_count - a < min_inactive) {
      const auto ui = static_cast<std::size_t>(kept);
      if (kept != j) {
        cset->left_sides[ui] = std::move(cset->left_sides[uj]);
        cset->right_sides[ui] = cset->right_sides[uj];
        (*alpha)[ui] = (*alpha)[uj];
        (*last_active)[ui] = a;
      }
      cset->left_sides[ui]->docnum = kept;
      ++kept;
    } else if (removed) {
      removed->push_back(std::move(cset->left_sides[uj]));
    } else {
      free_example(std::move(cset->left_sides[uj]), true);
    }
  }
  if (kept != cset->count) {
    cset->count = kept;
    cset->left_sides.resize(static_cast<std::size_t>(kept));
    cset->right_sides.resize(static_cast<std::size_t>(kept));
  }
}

void append_constraint(constraint_set* cset, std::vector<double>* alpha, std::vector<int>* last_active,
                       svector_list lhs, double rhs, int sid, int opt_count) {
  const auto at = static_cast<std::size_t>(cset->count);
  cset->left_sides.resize(at + 1);
  cset->right_sides.resize(at + 1);
  alpha->resize(at + 1);
  last_active->resize(at + 1);
  cset->left_sides[at] = create_example(cset->count, 0, sid, 1.0, std::move(lhs));
  cset->right_sides[at] = rhs;
  (*alpha)[at] = 0.0;
  (*last_active)[at] = opt_count;
  ++cset->count;
}

void stamp_activity(const constraint_set& cset, const std::vector<double>& alpha,
                    std::vector<int>* last_active, int opt_count) {
  for (std::size_t j = 0; j < static_cast<std::size_t>(cset.count); ++j)
    if ((*last_active)[j] >= 0 && alpha[j] != 0.0) (*last_active)[j] = opt_count;
}

std::unique_ptr<model> linear_model_of(const model* like, const std::vector<double>& w) {
  auto out = std::make_unique<model>();
  out->highest_feature = like->highest_feature;
  out->training_doc_count = like->training_doc_count;
  out->kernel = like->kernel;
  out->kernel.gram_matrix = nullptr;
  out->max_diff = like->max_diff;
  out->linear_weights.assign(static_cast<std::size_t>(like->highest_feature) + 1, 0.0);
  std::copy_n(w.begin(), std::min(w.size(), out->linear_weights.size()), out->linear_weights.begin());
  out->support_vectors.resize(2);
  out->support_vectors[1] = adopt(create_example(
      -1, 0, 0, 0.0, create_svector_n(out->linear_weights.data(), out->highest_feature, nullptr, 1.0)));
  out->alphas.assign({0.0, 1.0});
  out->sv_count = 2;
  return out;
}

std::vector<svector_list> build_psi_cache(const struct_sample& sample, struct_model* sm,
                                          struct_learning_parms* sparm, const kernel_parms* kparm,
                                          psi_sum how) {
  std::vector<svector_list> cache(static_cast<std::size_t>(sample.count));
  for (std::size_t i = 0; i < cache.size(); ++i) {
    const struct_example& ex = sample.examples[i];
    svector_list f = psi(ex.x, ex.y, sm, sparm);
    if (kparm->kernel_type == LINEAR)
      f = how == psi_sum::sorting ? add_list_sort_ss_r(f.get(), 1e-14) : add_list_ss(f.get());
    cache[i] = std::move(f);
  }
  return cache;
}

double length_of_longest_document_vector(const std::vector<std::unique_ptr<document>>& docs, int count,
                                         kernel_parms* kparm) {
  double longest = 0.0;
  for (int i = 0; i < count; ++i) {
    document* d = docs[static_cast<std::size_t>(i)].get();
    const double length = std::sqrt(kernel(kparm, d, d));
    // A slightly negative K(d, d) of a rounding gives NaN, which is passed over.
    if (length > longest) longest = length;
  }
  return longest;
}

void printW(const double* w, long size, long n, double c, long w_last) {
  trace_printf("---- w ----\n");
  for (long i = 0; i < size; ++i) trace_printf("%f  ", w[i]);
  trace_printf("\n----- xi ----\n");
  const double scale = 1.0 / std::sqrt(2.0 * c);
  for (long i = size; i <= w_last && i < size + 2 * n; ++i) trace_printf("%f ", w[i] * scale);
  trace_printf("\n");
}

}  // namespace korvan
