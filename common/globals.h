// The settings of a run, shared by every layer.
//
// They are thread-local: each thread holds the settings of the run it works
// for. A program sets them once on its main thread from its command line;
// the library's entries (korvan/korvan.h) install a run's own for the
// duration of the call (run_scope, common/run_context.h), and the threads of
// a pass get their caller's (common/parallel.h). So two trainings on two
// threads never see each other's settings, and code that reads them needs
// no parameter for them.
#pragma once

namespace korvan {

// constinit: a plain thread-local read, without a check for initialisation.

// Verbosity of the optimizer, the inner solver and the file readers/writers (-y).
extern thread_local constinit int verbosity;
// Verbosity of the drivers, the structural layer and the ranking application (-v).
extern thread_local constinit int struct_verbosity;
// Number of kernel evaluations of the run on this thread, and those of the
// pieces of passes on other threads once they are added in; the optimizer
// resets it at every call. Kept wider than 32 bits because long runs
// evaluate billions of kernels.
extern thread_local constinit long kernel_cache_statistic;

}  // namespace korvan
