// The library's records as the layers below take them (for the library's
// own files and the programs).
#pragma once

#include "common/parameters.h"
#include "korvan/korvan.h"

namespace korvan {

struct learn_records {
  struct_learning_parms sparm;
  learning_parms lparm;
  kernel_parms kparm;
  int alg_type = 3;
};

// The learner's records for `p` (not validated here).
learn_records to_records(const learn_parameters& p);

// The checks of validate() in their three groups, in the order the
// learner's command line makes them: the texts' limits (a usage error with
// the help), the values (with a pause and the help), the application's
// refusal of "--" options (no help).
void check_text_limits(const learn_parameters& p);
void check_values(const learn_parameters& p);
void check_application_options(const learn_parameters& p);

}  // namespace korvan
