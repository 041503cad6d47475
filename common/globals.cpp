#include "common/globals.h"

namespace korvan {

thread_local int verbosity = 0;
thread_local int struct_verbosity = 1;
thread_local long kernel_cache_statistic = 0;

}  // namespace korvan
