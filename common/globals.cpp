#include "common/globals.h"

namespace korvan {

thread_local constinit int verbosity = 0;
thread_local constinit int struct_verbosity = 1;
thread_local constinit long kernel_cache_statistic = 0;

}  // namespace korvan
