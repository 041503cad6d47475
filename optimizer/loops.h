// The two decomposition loops: the plain loop for independent slacks and
// the shared-slack loop for constraints whose slack variables are shared
// per slack id.
#pragma once

#include <cstdint>

#include "common/model.h"
#include "common/parameters.h"
#include "common/sparse_vector.h"
#include "optimizer/kernel_cache.h"
#include "optimizer/shrinking.h"
#include "solver/qp_solver_state.h"

namespace korvan {

// Processor time of each phase of the loops, in hundredths of a second.
struct time_profile {
  double kernel_time = 0.0;
  double optimizer_time = 0.0;
  double final_time = 0.0;
  double update_time = 0.0;
  double model_time = 0.0;
  double check_time = 0.0;
  double select_time = 0.0;
};

// Each returns one more than the number of iterations performed and leaves
// the last largest violation in *maxdiff (and in m->max_diff).
int32_t optimize_to_convergence(document** docs, int32_t* signs, int32_t n, int32_t feature_count,
                                learning_parms* lp, kernel_parms* kp, kernel_cache* cache,
                                shrink_state* shrink, model* m, int32_t* inconsistent, double* a,
                                double* scores, double* rhs, time_profile* timing, double* maxdiff,
                                int32_t heldout, int32_t mode, qp_solver_state* solver);

int32_t optimize_to_convergence_sharedslack(document** docs, int32_t* signs, int32_t n,
                                            int32_t feature_count, learning_parms* lp,
                                            kernel_parms* kp, kernel_cache* cache,
                                            shrink_state* shrink, model* m, double* a,
                                            double* scores, double* rhs, time_profile* timing,
                                            double* maxdiff, qp_solver_state* solver);

// The shared-slack loop's own pieces; sids holds the slack id of every variable.
void compute_shared_slacks(const int32_t* sids, const int32_t* signs, const double* scores,
                           const double* rhs, const int32_t* active_list, const learning_parms* lp,
                           double* slack);
int32_t select_next_qp_slackset(const int32_t* sids, const int32_t* signs, const double* a,
                                const double* scores, const double* slack, const double* alphaslack,
                                const double* rhs, const learning_parms* lp,
                                const int32_t* active_list, double* largest_violation);
int check_optimality_sharedslack(const int32_t* sids, const model* m, const int32_t* signs,
                                 const double* a, const double* scores, const double* rhs,
                                 const double* slack, const double* alphaslack,
                                 learning_parms* lp, double* maxdiff, double kt_epsilon_goal,
                                 const int32_t* active_list, int32_t* last_unsettled,
                                 int32_t iteration, const kernel_parms* kp);

// The smallest tolerance the loops aim for. A goal of 0 could never be met,
// and the inner solver's relaxation (times 10) would keep it at 0.
constexpr double kt_epsilon_floor = 1e-10;

}  // namespace korvan
