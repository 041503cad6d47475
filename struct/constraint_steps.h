// The working set's common steps, shared by every cutting-plane trainer:
// the most violated constraint of one ranking as a scaled difference,
// appending, pruning, stamping activity after a QP, the cache of the
// correct labels' joint feature vectors, and the final statistics' helpers.
//
// The trainer keeps two arrays parallel to the working set: `alpha` (the
// dual variable of every constraint, the optimizer's starting point and
// result) and `last_active` (the QP count at which the constraint last had a
// non-zero alpha; -1 marks a constraint that is never removed).
#pragma once

#include <memory>
#include <vector>

#include "api/constraint_set.h"
#include "api/ranking.h"
#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"

namespace korvan {

// The difference s*(psi(x, y) - psi(x, ybar)) of the ranking's most violated
// label ybar, as an unsummed list (the ybar elements first), and its
// right-hand side loss/n; s is 1/n under margin rescaling and loss/n under
// slack rescaling. `cached_psi` (psi(x, y), or null) is copied, never consumed.
void find_most_violated_constraint(svector_list* difference_out, double* right_side_out,
                                   const struct_example& example, const svector* cached_psi, int n,
                                   struct_model* sm, struct_learning_parms* sparm, double* argmax_time,
                                   double* psi_time, long* argmax_count);

// The same difference and right-hand side for a label found elsewhere.
void difference_for_label(svector_list* difference_out, double* right_side_out, const struct_example& example,
                          label ybar, const svector* cached_psi, int n, struct_model* sm,
                          struct_learning_parms* sparm);

// Drops every constraint whose last_active a is >= 0 and current_count - a >=
// min_inactive, keeping the order of the others and renumbering their docnum
// (never their gram_index). The dropped documents are freed, or moved to
// `removed` when it is given (a model kept from earlier may still use them).
void remove_inactive_constraints(constraint_set* cset, std::vector<double>* alpha, long current_count,
                                 std::vector<int>* last_active, long min_inactive,
                                 std::vector<std::unique_ptr<document>>* removed = nullptr);

// Appends the constraint w*lhs >= rhs - xi(sid): alpha 0, last_active opt_count.
void append_constraint(constraint_set* cset, std::vector<double>* alpha, std::vector<int>* last_active,
                       svector_list lhs, double rhs, int sid, int opt_count);

// After a QP solution: every removable constraint with a non-zero alpha was
// active at `opt_count`.
void stamp_activity(const constraint_set& cset, const std::vector<double>& alpha,
                    std::vector<int>* last_active, int opt_count);

// A linear model like `like` whose one support vector holds the weights `w`.
std::unique_ptr<model> linear_model_of(const model* like, const std::vector<double>& w);

// How the linear kernel's cached psi(x_i, y_i) is summed into one vector.
enum class psi_sum { sorting, pairwise };

// psi(x_i, y_i) of every ranking under its correct label.
std::vector<svector_list> build_psi_cache(const struct_sample& sample, struct_model* sm,
                                          struct_learning_parms* sparm, const kernel_parms* kparm,
                                          psi_sum how);

// The largest sqrt(K(d, d)) over the first `count` documents; 0 for none.
double length_of_longest_document_vector(const std::vector<std::unique_ptr<document>>& docs, int count,
                                         kernel_parms* kparm);

// The weight dump of verbosity 4: entries 0..size-1 of w, then the slack
// entries that follow (scaled by 1/sqrt(2c)), at most 2n of them and none
// beyond entry w_last.
void printW(const double* w, long size, long n, double c, long w_last);

// The time since `start` (units of get_runtime), never negative.
double elapsed_since(double start);

// The trainers' stop when the optimizer found the optimum beyond what
// double arithmetic resolves (model::out_of_range).
void out_of_range_warning(double c, double ceps, double eps);

}  // namespace korvan
