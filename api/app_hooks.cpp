#include "api/app_hooks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "common/fatal.h"
#include "common/run_context.h"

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

void parse_threads(struct_learning_parms* sparm, const char* value) {
  long n = 0;
  if (!whole_long(value, &n) || n < 0 || n > thread_option_limit) {
    fail_as(error_kind::bad_parameter, 1, "\nThe number of threads must be a whole number from 0 to %ld (--threads %s)!\n\n",
         thread_option_limit, value);
  }
  sparm->threads = static_cast<int>(n);
}

void parse_clip(struct_learning_parms* sparm, const char* value) {
  double m = 0;
  if (!whole_real(value, &m) || !std::isfinite(m) || !(m > 0)) {
    fail_as(error_kind::bad_parameter, 1, "\nThe propensity clip must be a finite number above 0 (--clip %s)!\n\n", value);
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
    fail_as(error_kind::bad_parameter, 1, "\nThe evaluation must be full or full@k with a whole k of at least 1 (--eval %s)!\n\n",
         value);
  }
  sparm->full_eval_cutoff = static_cast<int>(k);
}

// A whole number from 1 to the largest int, in decimal digits only.
bool read_iteration_limit(const std::string& text, int* limit) {
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > std::numeric_limits<int>::max()) return false;
  *limit = static_cast<int>(value);
  return true;
}

// Takes the application's "--" options in command-line order; an option
// the program does not know is refused, naming it.
void parse_application_options(struct_learning_parms* sparm, program who) {
  const std::size_t n = std::min(sparm->app_args.size(), static_cast<std::size_t>(std::max(sparm->app_arg_count, 0)));
  for (std::size_t i = 0; i < n; i += 2) {
    const std::string& name = sparm->app_args[i];
    const char* value = i + 1 < n ? sparm->app_args[i + 1].c_str() : "";
    if (name == "--threads") {
      parse_threads(sparm, value);
    } else if (name == "--max-iterations" && who == program::learner) {
      if (!read_iteration_limit(value, &sparm->iteration_limit))
        fail_as(error_kind::bad_parameter, 1,
                "\nThe value of --max-iterations must be a whole number from 1 to %d (not '%s')!\n\n",
                std::numeric_limits<int>::max(), value);
    } else if (name == "--line-search" && who == program::learner) {
      if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0)
        fail_as(error_kind::bad_parameter, 1, "\nThe value of --line-search must be 0 or 1!\n\n");
      sparm->line_search = value[0] == '1';
    } else if (name == "--clip" && who == program::learner) {
      parse_clip(sparm, value);
    } else if (name == "--eval" && who == program::classifier) {
      parse_eval(sparm, value);
    } else if (name.starts_with('-')) {
      fail_as(error_kind::bad_parameter, 1, "\nUnrecognized option %s!\n\n", name.c_str());
    }
  }
}

}  // namespace

std::string application_option_refusal(std::size_t options_so_far, const char* option, const char* value) {
  if (options_so_far >= app_option_limit)
    return "\nToo many application options (at most 10 \"--\" options)!\n\n";
  if (std::strlen(option) > app_arg_text_limit)
    return "\nAn application option name is too long (at most 299 characters)!\n\n";
  if (std::strlen(value) > app_arg_text_limit)
    return "\nThe value of the application option " + std::string(option) +
           " is too long (at most 299 characters)!\n\n";
  return std::string();
}

bool add_application_option(struct_learning_parms* sparm, const char* option, const char* value) {
  const std::string refusal =
      application_option_refusal(static_cast<std::size_t>(sparm->app_arg_count) / 2, option, value);
  if (!refusal.empty()) {
    trace_write(refusal.data(), refusal.size());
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
  trace_puts("\nThe following loss functions can be selected with the -l option:");
  trace_printf("    %2d  IPS-weighted rank of relevant documents.\n\n", 1);
  trace_puts("NOTE: All documents of one query id form one ranking, and query ids must");
  trace_puts("      rise through the file. Every ranking needs exactly one relevant");
  trace_puts("      document (target above 0); the cost of that document is the");
  trace_puts("      propensity weight by which the loss of the whole ranking counts.");
  trace_puts("");
  trace_puts("         --clip float  -> cap every ranking's propensity weight at this");
  trace_puts("                          value (finite, above 0)");
  trace_puts("         --threads int -> threads of the large passes (default 0: one per");
  trace_puts("                          processor the process may use)");
  trace_puts("         --line-search [0,1] -> 1: -w 2 and 3 (linear) search the objective");
  trace_puts("                          between the best point and each QP solution");
  trace_puts("         --max-iterations int -> stop the trainer after this many");
  trace_puts("                          iterations, with a warning (default 100000)");
  trace_puts("");
  trace_puts("On learning rankings from biased click logs see, for example:");
  trace_puts("    - Propensity-weighted risk estimation for ranking from implicit feedback.");
  trace_puts("    - Estimating the position bias of clicks for unbiased learning to rank.");
}

void print_struct_help_classify() {}

}  // namespace korvan
