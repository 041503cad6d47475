// Process-wide settings shared by every layer. The command lines set them
// before any pass runs on several threads, and the threads only read them,
// so they are plain variables; kernel evaluations on other threads are
// counted apart (kernel_count_scope, common/kernel.h).
#pragma once

namespace korvan {

// Verbosity of the optimizer, the inner solver and the file readers/writers (-y).
extern int verbosity;
// Verbosity of the drivers, the structural layer and the ranking application (-v).
extern int struct_verbosity;
// Number of kernel evaluations on the main thread, and those of the pieces
// of passes on other threads once they are added in; the optimizer resets it
// at every call. Kept wider than 32 bits because long runs evaluate billions
// of kernels.
extern long kernel_cache_statistic;

}  // namespace korvan
