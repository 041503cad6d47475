// The learner's parameters: their checks and the command line.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/app_hooks.h"
#include "common/fatal.h"
#include "common/option_value.h"
#include "korvan/korvan.h"
#include "korvan/records.h"

namespace korvan {

namespace {

// A subproblem of q variables needs about 7q² doubles in the optimizer and
// the inner solver; a cache beyond 1 TiB is no cache a machine can hold.
constexpr int max_qp_size_limit = 10000;
constexpr int kernel_cache_mb_limit = 1 << 20;

[[noreturn]] void usage_error(std::string text, usage_hint usage) {
  throw error(error_kind::bad_parameter, std::move(text), 1, error_stream::standard_output, usage);
}

// The checks of the values report their message, pause and show the help.
[[noreturn]] void refuse_value(std::string text) { usage_error(std::move(text), usage_hint::pause_then_help); }

// As puts writes it.
std::string line(const char* text) { return std::string(text) + "\n"; }

template <class... Args>
std::string format(const char* f, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, f, args...);
  return text;
}

// atof takes nan and inf, which every test above lets through (a
// comparison with nan is false) and which no run can use.
void refuse_non_finite(const learn_parameters& p) {
  if (!std::isfinite(p.c)) refuse_value(line("\nYou have to specify a value for the parameter '-c' (C>0)!\n"));
  if (!std::isfinite(p.epsilon)) refuse_value(line("\nThe epsilon parameter must be greater than zero!\n"));
  if (!std::isfinite(p.batch_size)) refuse_value(line("\nThe batch size must be in the interval ]0,100]!\n"));
  const struct {
    double value;
    const char* message;
  } kernel_values[] = {
      {p.kernel.gamma, "\nThe parameter gamma of the rbf kernel (-g) must be a finite number!\n"},
      {p.kernel.coef_lin, "\nThe parameter s of the sigmoid/poly kernel (-s) must be a finite number!\n"},
      {p.kernel.coef_const, "\nThe parameter c of the sigmoid/poly kernel (-r) must be a finite number!\n"},
  };
  for (const auto& k : kernel_values)
    if (!std::isfinite(k.value)) refuse_value(line(k.message));
}

}  // namespace

void check_text_limits(const learn_parameters& p) {
  // A text that does not fit is refused rather than cut.
  if (p.kernel.custom.size() > custom_text_limit)
    usage_error(line("\nThe parameter of the user defined kernel (-u) is too long (at most 49 characters)!\n"),
                usage_hint::help);
  // The text is one line of the model file's header; a line end in it
  // would make the file unreadable.
  if (p.kernel.custom.find_first_of("\r\n") != std::string::npos)
    usage_error(line("\nThe parameter of the user defined kernel (-u) must not contain a line end!\n"),
                usage_hint::help);
  if (p.alpha_file.size() > alpha_file_limit)
    usage_error(line("\nThe alpha file name (-a) is too long (at most 199 characters)!\n"), usage_hint::help);
  for (std::size_t k = 0; k < p.app_options.size(); ++k) {
    const std::string refusal =
        application_option_refusal(k, p.app_options[k].first.c_str(), p.app_options[k].second.c_str());
    if (!refusal.empty()) usage_error(refusal, usage_hint::help);
  }
}

void check_values(const learn_parameters& p) {
  if (p.max_qp_size < 2)
    refuse_value(format("\nMaximum size of QP-subproblems not in valid range: %ld [2..]\n",
                        static_cast<long>(p.max_qp_size)));
  if (p.max_qp_size < p.new_vars_in_qp)
    refuse_value(format("\nMaximum size of QP-subproblems [%ld] must be larger than the number of\n",
                        static_cast<long>(p.max_qp_size)) +
                 format("new variables [%ld] entering the working set in each iteration.\n",
                        static_cast<long>(p.new_vars_in_qp)));
  // Larger working sets or caches would only ask for absurd allocations.
  if (p.max_qp_size > max_qp_size_limit)
    refuse_value(format("\nMaximum size of QP-subproblems not in valid range: %ld [2..%ld]\n",
                        static_cast<long>(p.max_qp_size), static_cast<long>(max_qp_size_limit)));
  if (p.kernel_cache_mb < 0 || p.kernel_cache_mb > kernel_cache_mb_limit)
    refuse_value(format("\nSize of the kernel cache not in valid range: %ld [0..%ld]\n",
                        static_cast<long>(p.kernel_cache_mb), static_cast<long>(kernel_cache_mb_limit)));
  if (p.max_iterations < 0)
    refuse_value(format("\nNumber of iterations without progress not in valid range: %ld [0..]\n",
                        static_cast<long>(p.max_iterations)));
  if (p.iter_to_shrink < 1)
    refuse_value(format("\nMaximum number of iterations for shrinking not in valid range: %ld [1,..]\n",
                        static_cast<long>(p.iter_to_shrink)));
  // C = 0 (or not a number) leaves no problem to solve.
  if (!(p.c > 0)) refuse_value(line("\nYou have to specify a value for the parameter '-c' (C>0)!\n"));
  const int a = p.algorithm;
  if (a != 0 && a != 1 && a != 2 && a != 3 && a != 4 && a != 9)
    refuse_value(line("\nAlgorithm type must be either '0', '1', '2', '3', '4', or '9'!\n"));
  if (p.epsilon <= 0) refuse_value(line("\nThe epsilon parameter must be greater than zero!\n"));
  if (a == 4 && p.constraint_cache_size < 1) refuse_value(line("\nThe cache size must be at least 1!\n"));
  if (a == 4 && (p.batch_size <= 0 || p.batch_size > 100))
    refuse_value(line("\nThe batch size must be in the interval ]0,100]!\n"));
  if (p.slack_norm != 1 && p.slack_norm != 2)
    refuse_value(line("\nThe norm of the slacks must be either 1 (L1-norm) or 2 (L2-norm)!\n"));
  if (p.loss_type != 1 && p.loss_type != 2)
    refuse_value(line("\nThe loss type must be either 1 (slack rescaling) or 2 (margin rescaling)!\n"));
  refuse_non_finite(p);
  // The precomputed Gram matrix is the 1-slack trainer's own device; from the
  // command line there is no matrix behind it.
  if (p.kernel.type == GRAM)
    refuse_value(line("\nKernel type 5 is reserved for internal use and cannot be chosen with '-t'!\n"));
  // Any other number names no kernel: the model file would be refused by
  // the classifier, so refuse it before training.
  if (p.kernel.type < LINEAR || p.kernel.type > CUSTOM)
    refuse_value(format("\nKernel type %d is unknown: '-t' takes 0, 1, 2, 3 or 4!\n\n", p.kernel.type));
}

void check_application_options(const learn_parameters& p) {
  // The ranking application has no options of its own: the first "--"
  // option is refused by name.
  if (!p.app_options.empty() && p.app_options[0].first.starts_with('-'))
    fail_as(error_kind::bad_parameter, 1, "\nUnrecognized option %s!\n\n", p.app_options[0].first.c_str());
}

void learn_parameters::validate() const {
  check_text_limits(*this);
  check_values(*this);
  check_application_options(*this);
}

learn_records to_records(const learn_parameters& p) {
  learn_records r;
  r.sparm.tradeoff_c = p.c;
  r.sparm.slack_norm = p.slack_norm;
  r.sparm.loss_type = p.loss_type;
  r.sparm.loss_function = p.loss_function;
  r.sparm.epsilon = p.epsilon;
  r.sparm.new_constraint_batch = static_cast<double>(p.new_constraint_batch);
  r.sparm.constraint_cache_size = p.constraint_cache_size;
  r.sparm.batch_size = p.batch_size;
  for (const auto& [name, value] : p.app_options) {
    r.sparm.app_args.push_back(name);
    r.sparm.app_args.push_back(value);
  }
  r.sparm.app_arg_count = static_cast<int>(r.sparm.app_args.size());
  // The highest feature number is taken from the training set later on.
  r.sparm.num_features = -1;
  r.lparm.new_vars_in_qp = p.new_vars_in_qp;
  r.lparm.max_qp_size = p.max_qp_size;
  r.lparm.kernel_cache_mb = p.kernel_cache_mb;
  r.lparm.iter_to_shrink = p.iter_to_shrink;
  r.lparm.max_iterations = p.max_iterations;
  r.lparm.alpha_file = p.alpha_file;
  r.kparm.kernel_type = p.kernel.type;
  r.kparm.degree = p.kernel.degree;
  r.kparm.rbf_gamma = p.kernel.gamma;
  r.kparm.coef_lin = p.kernel.coef_lin;
  r.kparm.coef_const = p.kernel.coef_const;
  r.kparm.custom = p.kernel.custom;
  r.alg_type = p.algorithm;
  return r;
}

namespace {

// The options that take a value; anything else after the dash is unknown.
bool known_option(char c) { return c != '\0' && std::strchr("vycpolwekfbnqmh#tdgsrua-", c) != nullptr; }

void set_option(const char* option, const char* value, learn_parameters* p) {
  switch (option[1]) {
    case 'v': p->struct_verbosity = option_int(value); break;
    case 'y': p->verbosity = option_int(value); break;
    case 'c': p->c = option_real(value); break;
    case 'p': p->slack_norm = option_int(value); break;
    case 'o': p->loss_type = option_int(value); break;
    case 'l': p->loss_function = option_int(value); break;
    case 'w': p->algorithm = option_int(value); break;
    case 'e': p->epsilon = option_real(value); break;
    case 'k': p->new_constraint_batch = option_long(value); break;
    case 'f': p->constraint_cache_size = option_int(value); break;
    case 'b': p->batch_size = option_real(value); break;
    case 'n': p->new_vars_in_qp = option_int(value); break;
    case 'q': p->max_qp_size = option_int(value); break;
    case 'm': p->kernel_cache_mb = option_int(value); break;
    case 'h': p->iter_to_shrink = option_int(value); break;
    case '#': p->max_iterations = option_int(value); break;
    case 't': p->kernel.type = option_int(value); break;
    case 'd': p->kernel.degree = option_int(value); break;
    case 'g': p->kernel.gamma = option_real(value); break;
    case 's': p->kernel.coef_lin = option_real(value); break;
    case 'r': p->kernel.coef_const = option_real(value); break;
    case 'u':
      p->kernel.custom = value;
      check_text_limits(*p);
      break;
    case 'a':
      p->alpha_file = value;
      check_text_limits(*p);
      break;
    case '-':
      p->app_options.emplace_back(option, value);
      check_text_limits(*p);
      break;
    default: break;  // unknown options are refused before their value is taken
  }
}

void take_file_name(std::string* to, const char* from, const char* refusal) {
  if (std::strlen(from) > file_name_limit) usage_error(line(refusal), usage_hint::help);
  *to = from;
}

}  // namespace

learn_command parse_learn_command_line(int argc, const char* const* argv) {
  learn_command cmd;
  learn_parameters& p = cmd.parameters;
  // -h is read as given; "not given" is the one value no one gives.
  p.iter_to_shrink = -9999;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const char* option = argv[i];
    // The help and the unknown options act at once, value or not.
    if (option[1] == '?' || std::strcmp(option, "--help") == 0) {
      cmd.what = learn_command::action::help;
      return cmd;
    }
    if (std::strcmp(option, "--version") == 0) {
      cmd.what = learn_command::action::version;
      return cmd;
    }
    if (!known_option(option[1]))
      usage_error("\nUnrecognized option " + std::string(option) + "!\n\n", usage_hint::help);
    if (i + 1 >= argc) usage_error("\nNot enough input parameters!\n\n", usage_hint::pause_then_help);
    set_option(option, argv[i + 1], &p);
  }
  if (i >= argc) usage_error("\nNot enough input parameters!\n\n", usage_hint::pause_then_help);
  take_file_name(&cmd.example_file, argv[i], "\nThe example file name is too long (at most 1999 characters)!\n");
  if (i + 1 < argc)
    take_file_name(&cmd.model_file, argv[i + 1], "\nThe model file name is too long (at most 1999 characters)!\n");
  if (p.iter_to_shrink == -9999) p.iter_to_shrink = 100;
  check_values(p);
  check_application_options(p);
  return cmd;
}

}  // namespace korvan
