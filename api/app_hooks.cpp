#include "api/app_hooks.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/fatal.h"

namespace korvan {

namespace {

// The ranking application has no options of its own, so any "--" option
// that reaches it is refused, naming the first one.
void reject_application_options(const struct_learning_parms* sparm) {
  if (sparm->app_arg_count > 0 && !sparm->app_args.empty() && sparm->app_args[0].starts_with('-')) {
    fail(1, "\nUnrecognized option %s!\n\n", sparm->app_args[0].c_str());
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

namespace {

// A whole number from 1 to the largest int, written in decimal digits only.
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

}  // namespace

void parse_struct_parameters(struct_learning_parms* sparm) {
  // The highest feature number is taken from the training set later on.
  sparm->num_features = -1;
  // The learner's own "--" options leave the list; whatever remains is the
  // application's, which knows none.
  std::vector<std::string> rest;
  for (std::size_t k = 0; k + 1 < sparm->app_args.size() && k + 1 < static_cast<std::size_t>(sparm->app_arg_count);
       k += 2) {
    const std::string& option = sparm->app_args[k];
    const std::string& value = sparm->app_args[k + 1];
    if (option == "--max-iterations") {
      if (!read_iteration_limit(value, &sparm->iteration_limit))
        fail(1, "\nThe value of --max-iterations must be a whole number from 1 to %d (not '%s')!\n\n",
             std::numeric_limits<int>::max(), value.c_str());
      continue;
    }
    rest.push_back(option);
    rest.push_back(value);
  }
  sparm->app_args = std::move(rest);
  sparm->app_arg_count = static_cast<int>(sparm->app_args.size());
  reject_application_options(sparm);
}

void parse_struct_parameters_classify(struct_learning_parms* sparm) { reject_application_options(sparm); }

void print_struct_help() {
  std::puts("\nThe following loss functions can be selected with the -l option:");
  std::printf("    %2d  IPS-weighted rank of relevant documents.\n\n", 1);
  std::puts("NOTE: All documents of one query id form one ranking, and query ids must");
  std::puts("      rise through the file. Every ranking needs exactly one relevant");
  std::puts("      document (target above 0); the cost of that document is the");
  std::puts("      propensity weight by which the loss of the whole ranking counts.");
  std::puts("");
  std::puts("On learning rankings from biased click logs see, for example:");
  std::puts("    - Propensity-weighted risk estimation for ranking from implicit feedback.");
  std::puts("    - Estimating the position bias of clicks for unbiased learning to rank.");
}

void print_struct_help_classify() {}

}  // namespace korvan
