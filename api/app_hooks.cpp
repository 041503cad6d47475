#include "api/app_hooks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/fatal.h"
#include "common/parallel.h"

namespace korvan {

namespace {

// Far beyond any machine's processors, but a bound: every thread of a pass
// is started at once.
constexpr long thread_option_limit = 1024;

enum class program { learner, classifier };

// The whole text as a number, or false.
bool whole_real(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text, &end);
  return end != text && *end == '\0' && errno != ERANGE;
}

bool whole_long(const char* text, long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && errno != ERANGE;
}

void parse_threads(const char* value) {
  long n = 0;
  if (!whole_long(value, &n) || n < 0 || n > thread_option_limit) {
    fail(1, "\nThe number of threads must be a whole number from 0 to %ld (--threads %s)!\n\n",
         thread_option_limit, value);
  }
  worker_threads = static_cast<int>(n);
}

void parse_clip(struct_learning_parms* sparm, const char* value) {
  double m = 0;
  if (!whole_real(value, &m) || !std::isfinite(m) || !(m > 0)) {
    fail(1, "\nThe propensity clip must be a finite number above 0 (--clip %s)!\n\n", value);
  }
  sparm->propensity_clip = m;
}

// "full" is nDCG at 10; "full@k" at k.
void parse_eval(struct_learning_parms* sparm, const char* value) {
  long k = 10;
  const std::string_view v(value);
  bool ok = v == "full";
  if (!ok && v.starts_with("full@")) ok = std::isdigit(static_cast<unsigned char>(value[5])) && whole_long(value + 5, &k) && k >= 1 && k <= INT_MAX;
  if (!ok) {
    fail(1, "\nThe evaluation must be full or full@k with a whole k of at least 1 (--eval %s)!\n\n",
         value);
  }
  sparm->full_eval_cutoff = static_cast<int>(k);
}

// Takes the application's "--" options in command-line order; an option
// the program does not know is refused, naming it.
void parse_application_options(struct_learning_parms* sparm, program who) {
  const std::size_t n = std::min(sparm->app_args.size(), static_cast<std::size_t>(std::max(sparm->app_arg_count, 0)));
  for (std::size_t i = 0; i < n; i += 2) {
    const std::string& name = sparm->app_args[i];
    const char* value = i + 1 < n ? sparm->app_args[i + 1].c_str() : "";
    if (name == "--threads") {
      parse_threads(value);
    } else if (name == "--clip" && who == program::learner) {
      parse_clip(sparm, value);
    } else if (name == "--eval" && who == program::classifier) {
      parse_eval(sparm, value);
    } else if (name.starts_with('-')) {
      fail(1, "\nUnrecognized option %s!\n\n", name.c_str());
    }
  }
}

}  // namespace

bool add_application_option(struct_learning_parms* sparm, const char* option, const char* value) {
  if (static_cast<std::size_t>(sparm->app_arg_count) >= 2 * app_option_limit) {
    std::puts("\nToo many application options (at most 10 \"--\" options)!\n");
    return false;
  }
  if (std::strlen(option) > app_arg_text_limit) {
    std::puts("\nAn application option name is too long (at most 299 characters)!\n");
    return false;
  }
  if (std::strlen(value) > app_arg_text_limit) {
    std::printf("\nThe value of the application option %s is too long (at most 299 characters)!\n\n",
                option);
    return false;
  }
  sparm->app_args.emplace_back(option);
  sparm->app_args.emplace_back(value);
  sparm->app_arg_count += 2;
  return true;
}

void korvan_learn_api_init(int /*argc*/, char** /*argv*/) {}
void korvan_learn_api_exit() {}
void korvan_classify_api_init(int /*argc*/, char** /*argv*/) {}
void korvan_classify_api_exit() {}

void parse_struct_parameters(struct_learning_parms* sparm) {
  // The highest feature number is taken from the training set later on.
  sparm->num_features = -1;
  parse_application_options(sparm, program::learner);
}

void parse_struct_parameters_classify(struct_learning_parms* sparm) {
  parse_application_options(sparm, program::classifier);
}

void print_struct_help() {
  std::puts("\nThe following loss functions can be selected with the -l option:");
  std::printf("    %2d  IPS-weighted rank of relevant documents.\n\n", 1);
  std::puts("NOTE: All documents of one query id form one ranking, and query ids must");
  std::puts("      rise through the file. Every ranking needs exactly one relevant");
  std::puts("      document (target above 0); the cost of that document is the");
  std::puts("      propensity weight by which the loss of the whole ranking counts.");
  std::puts("");
  std::puts("         --clip float  -> cap every ranking's propensity weight at this");
  std::puts("                          value (finite, above 0)");
  std::puts("         --threads int -> threads of the large passes (default 0: one per");
  std::puts("                          processor the process may use)");
  std::puts("");
  std::puts("On learning rankings from biased click logs see, for example:");
  std::puts("    - Propensity-weighted risk estimation for ranking from implicit feedback.");
  std::puts("    - Estimating the position bias of clicks for unbiased learning to rank.");
}

void print_struct_help_classify() {}

}  // namespace korvan
