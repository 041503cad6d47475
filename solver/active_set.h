// An exact finisher for the small QP of the dual iteration
//
//   minimise ½ x'Hx + q'x  subject to  l <= x <= u  and (m = 1)  y'x = e
//
// by a primal active-set method: the variables are split into those held at
// a bound and the free ones, the free ones are solved for directly (one
// dense linear system with the equality's multiplier), a step is cut short at
// the first bound it meets, and a held variable whose multiplier has the
// wrong sign is freed. Each iteration costs one elimination of at most n + 1
// unknowns, whatever the conditioning of H, where coordinate descent on the
// dual slows down in proportion to it.
#pragma once

#include <cstdint>

namespace korvan {

// Doubles of scratch needed for n variables and m (0 or 1) equalities.
long active_set_work_size(long n, long m);

// x holds the starting guess on entry (it is clipped to the bounds; the
// equality need not hold yet) and the solution on success. *mu receives the
// equality's multiplier (the gradient of the Lagrangian is Hx + q + mu y; 0
// when m = 0). tolerance is the largest multiplier of the wrong sign left
// in place. Returns false, leaving x in an unspecified state, when a linear
// system is singular or the iteration limit is reached. Allocates nothing.
// *unresolved (when given) is set, and false returned, when the optimum
// lies so far along a direction of no curvature that the rounding of that
// curvature could outweigh the gain along it: beyond what double
// arithmetic resolves (a bound of 1e20 over nearly parallel rows); it is
// left as it was otherwise.
bool finish_active_set(int32_t n, int32_t m, const double* H, const double* q, const double* y, double e,
                       const double* l, const double* u, double tolerance, double* x, double* mu,
                       double* work, bool* unresolved = nullptr);

}  // namespace korvan

namespace korvan {

// The same method for disjoint groups of variables, each with its own
// equality: minimise ½ x'Hx + q'x subject to l <= x <= u and, for every
// group g, the sum of x over the variables of g equals e[g]. group[i] is
// the group of variable i (0 .. groups - 1); every group needs at least one
// variable. mu receives the groups' multipliers (the gradient of the
// Lagrangian is Hx + q + mu[group[i]]). Bounds may be infinite; *unresolved
// as above.
long active_set_groups_work_size(long n, long groups);
bool finish_active_set_groups(int32_t n, int32_t groups, const int32_t* group, const double* H, const double* q,
                              const double* e, const double* l, const double* u, double tolerance, double* x,
                              double* mu, double* work, bool* unresolved = nullptr);

}  // namespace korvan
