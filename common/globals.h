// Process-wide settings shared by every layer. Both programs run on one
// thread, so these are plain variables.
#pragma once

namespace korvan {

// Verbosity of the optimizer, the inner solver and the file readers/writers (-y).
extern int verbosity;
// Verbosity of the drivers, the structural layer and the ranking application (-v).
extern int struct_verbosity;
// Number of kernel evaluations; the optimizer resets it at every call. Kept
// wider than 32 bits because long runs evaluate billions of kernels.
extern long kernel_cache_statistic;

}  // namespace korvan
