// The steps both decomposition loops take once a working set is chosen:
// build and solve the subproblem over it, carry the change of the dual
// values into the scores, keep the model's support-vector list current, and
// check the Kuhn-Tucker conditions.
//
// Notation: for variable i, y_i = signs[i], c_i = rhs[i], U_i =
// upper_bounds[i], dist_i = (scores_i - threshold) * y_i and target_i =
// -(tube_width - y_i * c_i).
#pragma once

#include <cstdint>
#include <vector>

#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"
#include "optimizer/kernel_cache.h"
#include "solver/qp_solver.h"

namespace korvan {

// Index lists: variable numbers ended by a negative entry, in arrays of n + 11.
int32_t compute_index(const int32_t* flags, int32_t n, int32_t* list);
void clear_index(int32_t* list);
void add_to_index(int32_t* list, int32_t v);
int32_t index_length(const int32_t* list);

// A value met in the loops that is not a finite number (an overflowing
// kernel, scores built from one) leaves no solution to report: the process
// ends with a message and status 1.
[[noreturn]] void non_finite_value(const char* where);

// Kernel values between the documents of one optimizer call, each computed
// once. With the linear kernel no row cache serves the subproblems, and on
// constraints of hundreds of words (n-slack, 1-slack -w 2) building every
// subproblem's Hessian from sparse products took most of the run, the same
// pairs coming back step after step. A value is filled when a subproblem
// first asks for it and is the kernel's own, so the results are those
// without it; each value read is counted as the evaluation it replaces.
// Holding n * n doubles, it is used only when they fit in the kernel cache
// size (learning_parms::kernel_cache_mb) and every document has one vector,
// and only by calls that run long (see begin_iteration).
class pair_values {
 public:
  // Sizes the table for the call's documents; false (and nothing held)
  // when it does not apply.
  bool prepare(document** docs, int32_t n, const kernel_parms* kp, const learning_parms* lp);
  bool in_use() const { return n_ > 0; }
  double value(const kernel_parms* kp, document** docs, int32_t i, int32_t j);

 private:
  int32_t n_ = 0;
  std::vector<double> values_;  // n x n, not a number until filled
};

void compute_matrices_for_optimization(document** docs, const int32_t* signs, const int32_t* excluded,
                                       double eq_target, const int32_t* chosen,
                                       const int32_t* working_set, const model* m, const double* a,
                                       const double* scores, const double* rhs, int32_t q,
                                       const learning_parms* lp, kernel_parms* kp, qp_problem* qp,
                                       pair_values* pairs = nullptr);

void optimize_svm(document** docs, const int32_t* signs, const int32_t* excluded, double eq_target,
                  const int32_t* chosen, const int32_t* working_set, model* m, double* a,
                  const double* scores, const double* rhs, int32_t q, learning_parms* lp,
                  kernel_parms* kp, qp_problem* qp, double* kt_epsilon_goal, qp_solver_state* solver,
                  double* curvature_scratch, pair_values* pairs = nullptr);

void update_linear_component(document** docs, const int32_t* signs, const int32_t* active_list,
                             const double* a, const double* a_prev, const int32_t* working_set,
                             kernel_parms* kp, kernel_cache* cache, double* scores,
                             double* row_buffer, double* weight_buffer);

int32_t calculate_svm_model(document** docs, const int32_t* signs, const double* a,
                            const double* a_prev, const learning_parms* lp,
                            const int32_t* working_set, model* m);

int check_optimality(const model* m, const int32_t* signs, const double* a, const double* scores,
                     const double* rhs, learning_parms* lp, double* maxdiff,
                     double kt_epsilon_goal, const int32_t* inconsistent,
                     const int32_t* active_list, int32_t* last_unsettled, int32_t iteration,
                     const kernel_parms* kp);

double compute_objective_function(const double* a, const double* scores, const double* rhs,
                                  double tube_width, const int32_t* signs,
                                  const int32_t* active_list);

// Adds x * factor * words of every element of a document's list into vec.
void add_document_ns(double* vec, const document* doc, double x);
// Sets to 0.0 the entries of vec that a document's words index.
void clear_document_ns(double* vec, const document* doc);
// Adds factor * (vec . words) of each of the document's elements to *sum in turn.
void accumulate_document_ns(double* sum, const double* vec, const document* doc);

}  // namespace korvan
