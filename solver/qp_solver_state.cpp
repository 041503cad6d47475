#include "solver/qp_solver_state.h"

#include "solver/hildreth_despo.h"

namespace korvan {

void qp_solver_state::reserve(int32_t nx) {
  if (nx < 0) nx = 0;
  if (allocated() && nx <= capacity) return;
  const long n = nx;
  primal.resize(static_cast<std::size_t>(n), 0.0);
  // Room for one equality: its two multipliers come first.
  dual.resize(static_cast<std::size_t>(2 * (n + 1)), 0.0);
  nonoptimal.resize(static_cast<std::size_t>(n), 0);
  buffer.resize(static_cast<std::size_t>(hildreth_despo_work_size(n, 1)), 0.0);
  capacity = nx;
}

}  // namespace korvan
