#include "common/globals.h"

namespace korvan {

int verbosity = 0;
int struct_verbosity = 1;
long kernel_cache_statistic = 0;

}  // namespace korvan
