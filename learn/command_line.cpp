#include "learn/command_line.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/app_hooks.h"
#include "common/fatal.h"
#include "common/option_value.h"

namespace korvan {

namespace {

constexpr const char* program_name = "korvan_learn";
constexpr const char* program_version = "V1.00";
// A subproblem of q variables needs about 7q² doubles in the optimizer and
// the inner solver; a cache beyond 1 TiB is no cache a machine can hold.
constexpr int max_qp_size_limit = 10000;
constexpr int kernel_cache_mb_limit = 1 << 20;

// One conversion for both programs (option_value.h).
long read_long(const char* text) { return option_long(text); }
int read_int(const char* text) { return option_int(text); }
double read_double(const char* text) { return option_real(text); }

[[noreturn]] void help_and_exit(int status) {
  print_help();
  exit_process(status);
}

[[noreturn]] void not_enough_parameters() {
  std::printf("\nNot enough input parameters!\n\n");
  wait_any_key();
  help_and_exit(1);
}

// A text that does not fit its buffer is refused rather than cut, since a
// shortened file name would silently read or overwrite another file.
void copy_bounded(std::string* to, const char* from, std::size_t limit, const char* refusal) {
  if (std::strlen(from) > limit) {
    std::puts(refusal);
    help_and_exit(1);
  }
  *to = from;
}

// The options that take a value; anything else after the dash is unknown.
bool known_option(char c) { return c != '\0' && std::strchr("vycpolwekfbnqmh#tdgsrua-", c) != nullptr; }


void set_option(const char* option, const char* value, int* verbosity, int* struct_verbosity,
                struct_learning_parms* sparm, learning_parms* lparm, kernel_parms* kparm, int* alg_type) {
  switch (option[1]) {
    case 'v': *struct_verbosity = read_int(value); break;
    case 'y': *verbosity = read_int(value); break;
    case 'c': sparm->tradeoff_c = read_double(value); break;
    case 'p': sparm->slack_norm = read_int(value); break;
    case 'o': sparm->loss_type = read_int(value); break;
    case 'l': sparm->loss_function = read_int(value); break;
    case 'w': *alg_type = read_int(value); break;
    case 'e': sparm->epsilon = read_double(value); break;
    case 'k': sparm->new_constraint_batch = static_cast<double>(read_long(value)); break;
    case 'f': sparm->constraint_cache_size = read_int(value); break;
    case 'b': sparm->batch_size = read_double(value); break;
    case 'n': lparm->new_vars_in_qp = read_int(value); break;
    case 'q': lparm->max_qp_size = read_int(value); break;
    case 'm': lparm->kernel_cache_mb = read_int(value); break;
    case 'h': lparm->iter_to_shrink = read_int(value); break;
    case '#': lparm->max_iterations = read_int(value); break;
    case 't': kparm->kernel_type = read_int(value); break;
    case 'd': kparm->degree = read_int(value); break;
    case 'g': kparm->rbf_gamma = read_double(value); break;
    case 's': kparm->coef_lin = read_double(value); break;
    case 'r': kparm->coef_const = read_double(value); break;
    case 'u':
      copy_bounded(&kparm->custom, value, custom_text_limit,
                   "\nThe parameter of the user defined kernel (-u) is too long (at most 49 characters)!\n");
      // The text is one line of the model file's header; a line end in it
      // would make the file unreadable.
      if (std::strpbrk(value, "\r\n")) {
        std::puts("\nThe parameter of the user defined kernel (-u) must not contain a line end!\n");
        help_and_exit(1);
      }
      break;
    case 'a':
      copy_bounded(&lparm->alpha_file, value, alpha_file_limit,
                   "\nThe alpha file name (-a) is too long (at most 199 characters)!\n");
      break;
    case '-':
      if (!add_application_option(sparm, option, value)) help_and_exit(1);
      break;
    default: break;  // unknown options are refused before their value is taken
  }
}

// A failed test reports its message, waits and shows the help.
[[noreturn]] void invalid_parameters() {
  wait_any_key();
  help_and_exit(1);
}

// atof takes nan and inf, which every test above lets through (a
// comparison with nan is false) and which no run can use.
void refuse_non_finite(const struct_learning_parms* sparm, const kernel_parms* kparm) {
  if (!std::isfinite(sparm->tradeoff_c)) {
    std::puts("\nYou have to specify a value for the parameter '-c' (C>0)!\n");
    invalid_parameters();
  }
  if (!std::isfinite(sparm->epsilon)) {
    std::puts("\nThe epsilon parameter must be greater than zero!\n");
    invalid_parameters();
  }
  if (!std::isfinite(sparm->batch_size)) {
    std::puts("\nThe batch size must be in the interval ]0,100]!\n");
    invalid_parameters();
  }
  const struct {
    double value;
    const char* message;
  } kernel_values[] = {
      {kparm->rbf_gamma, "\nThe parameter gamma of the rbf kernel (-g) must be a finite number!\n"},
      {kparm->coef_lin, "\nThe parameter s of the sigmoid/poly kernel (-s) must be a finite number!\n"},
      {kparm->coef_const, "\nThe parameter c of the sigmoid/poly kernel (-r) must be a finite number!\n"},
  };
  for (const auto& k : kernel_values) {
    if (!std::isfinite(k.value)) {
      std::puts(k.message);
      invalid_parameters();
    }
  }
}

void validate(const struct_learning_parms* sparm, const learning_parms* lparm,
              const kernel_parms* kparm, int alg_type) {
  if (lparm->max_qp_size < 2) {
    std::printf("\nMaximum size of QP-subproblems not in valid range: %ld [2..]\n",
                static_cast<long>(lparm->max_qp_size));
    invalid_parameters();
  }
  if (lparm->max_qp_size < lparm->new_vars_in_qp) {
    std::printf("\nMaximum size of QP-subproblems [%ld] must be larger than the number of\n",
                static_cast<long>(lparm->max_qp_size));
    std::printf("new variables [%ld] entering the working set in each iteration.\n",
                static_cast<long>(lparm->new_vars_in_qp));
    invalid_parameters();
  }
  // Larger working sets or caches would only ask for absurd allocations.
  if (lparm->max_qp_size > max_qp_size_limit) {
    std::printf("\nMaximum size of QP-subproblems not in valid range: %ld [2..%ld]\n",
                static_cast<long>(lparm->max_qp_size), static_cast<long>(max_qp_size_limit));
    invalid_parameters();
  }
  if (lparm->kernel_cache_mb < 0 || lparm->kernel_cache_mb > kernel_cache_mb_limit) {
    std::printf("\nSize of the kernel cache not in valid range: %ld [0..%ld]\n",
                static_cast<long>(lparm->kernel_cache_mb), static_cast<long>(kernel_cache_mb_limit));
    invalid_parameters();
  }
  if (lparm->max_iterations < 0) {
    std::printf("\nNumber of iterations without progress not in valid range: %ld [0..]\n",
                static_cast<long>(lparm->max_iterations));
    invalid_parameters();
  }
  if (lparm->iter_to_shrink < 1) {
    std::printf("\nMaximum number of iterations for shrinking not in valid range: %ld [1,..]\n",
                static_cast<long>(lparm->iter_to_shrink));
    invalid_parameters();
  }
  // C = 0 (or not a number) leaves no problem to solve.
  if (!(sparm->tradeoff_c > 0)) {
    std::puts("\nYou have to specify a value for the parameter '-c' (C>0)!\n");
    invalid_parameters();
  }
  if (alg_type != 0 && alg_type != 1 && alg_type != 2 && alg_type != 3 && alg_type != 4 && alg_type != 9) {
    std::puts("\nAlgorithm type must be either '0', '1', '2', '3', '4', or '9'!\n");
    invalid_parameters();
  }
  if (sparm->epsilon <= 0) {
    std::puts("\nThe epsilon parameter must be greater than zero!\n");
    invalid_parameters();
  }
  if (alg_type == 4 && sparm->constraint_cache_size < 1) {
    std::puts("\nThe cache size must be at least 1!\n");
    invalid_parameters();
  }
  if (alg_type == 4 && (sparm->batch_size <= 0 || sparm->batch_size > 100)) {
    std::puts("\nThe batch size must be in the interval ]0,100]!\n");
    invalid_parameters();
  }
  if (sparm->slack_norm != 1 && sparm->slack_norm != 2) {
    std::puts("\nThe norm of the slacks must be either 1 (L1-norm) or 2 (L2-norm)!\n");
    invalid_parameters();
  }
  if (sparm->loss_type != 1 && sparm->loss_type != 2) {
    std::puts("\nThe loss type must be either 1 (slack rescaling) or 2 (margin rescaling)!\n");
    invalid_parameters();
  }
  refuse_non_finite(sparm, kparm);
  // The precomputed Gram matrix is the 1-slack trainer's own device; from the
  // command line there is no matrix behind it.
  if (kparm->kernel_type == GRAM) {
    std::puts("\nKernel type 5 is reserved for internal use and cannot be chosen with '-t'!\n");
    invalid_parameters();
  }
  // Any other number names no kernel: the model file would be refused by
  // the classifier, so refuse it before training.
  if (kparm->kernel_type < LINEAR || kparm->kernel_type > CUSTOM) {
    std::printf("\nKernel type %d is unknown: '-t' takes 0, 1, 2, 3 or 4!\n\n", kparm->kernel_type);
    invalid_parameters();
  }
  // Either setting makes a kernel whose matrices are not positive
  // semi-definite: the dual has no maximum for the optimizer to find.
  if (kparm->kernel_type == RBF && kparm->rbf_gamma < 0) {
    std::puts("\nThe parameter gamma of the rbf kernel (-g) must not be negative!\n");
    invalid_parameters();
  }
  if (kparm->kernel_type == POLY && kparm->degree < 0) {
    std::puts("\nThe degree of the polynomial kernel (-d) must not be negative!\n");
    invalid_parameters();
  }
}

}  // namespace

void read_input_parameters(int argc, char** argv, std::string* trainfile, std::string* modelfile,
                           int* verbosity, int* struct_verbosity, struct_learning_parms* sparm,
                           learning_parms* lparm, kernel_parms* kparm, int* alg_type) {
  trainfile->clear();
  *modelfile = default_model_file;
  *verbosity = 0;
  *struct_verbosity = 1;
  *sparm = struct_learning_parms{};
  *lparm = learning_parms{};
  *kparm = kernel_parms{};
  *alg_type = 3;

  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const char* option = argv[i];
    // The help and the unknown options act at once, value or not.
    if (option[1] == '?' || std::strcmp(option, "--help") == 0) help_and_exit(0);
    if (std::strcmp(option, "--version") == 0) {
      std::printf("%s %s\n", program_name, program_version);
      exit_process(0);
    }
    if (!known_option(option[1])) {
      std::printf("\nUnrecognized option %s!\n\n", option);
      help_and_exit(1);
    }
    if (i + 1 >= argc) not_enough_parameters();
    set_option(option, argv[i + 1], verbosity, struct_verbosity, sparm, lparm, kparm, alg_type);
  }
  if (i >= argc) not_enough_parameters();
  copy_bounded(trainfile, argv[i], file_name_limit,
               "\nThe example file name is too long (at most 1999 characters)!\n");
  if (i + 1 < argc)
    copy_bounded(modelfile, argv[i + 1], file_name_limit,
                 "\nThe model file name is too long (at most 1999 characters)!\n");

  if (lparm->iter_to_shrink == -9999) lparm->iter_to_shrink = 100;
  validate(sparm, lparm, kparm, *alg_type);
  parse_struct_parameters(sparm);
}

void wait_any_key() {
  std::printf("\n(more)\n");
  std::fflush(stdout);
  (void)std::getc(stdin);
}

void print_help() {
  print_help_banner("learning");
  std::puts("   usage: korvan_learn [options] example_file model_file\n");
  std::puts("Arguments:");
  std::puts("         example_file-> file with training data");
  std::puts("         model_file  -> file to store learned decision rule in");

  std::puts("General Options:");
  std::puts("         -?          -> this help");
  std::puts("         -v [0..3]   -> verbosity level (default 1)");
  std::puts("         -y [0..3]   -> verbosity level for daxel (default 0)");

  std::puts("Learning Options:");
  std::puts("         -c float    -> C: trade-off between training error");
  std::puts("                        and margin (default 0.01)");
  std::puts("         -p [1,2]    -> L-norm to use for slack variables. Use 1 for L1-norm,");
  std::puts("                        use 2 for squared slacks. (default 1)");
  std::puts("         -o [1,2]    -> Rescaling method to use for loss.");
  std::puts("                        1: slack rescaling");
  std::puts("                        2: margin rescaling");
  std::printf("                        (default %d)\n", 2);
  std::puts("         -l [0..]    -> Loss function to use.");
  std::puts("                        0: zero/one loss");
  std::puts("                        ?: see below in application specific options");
  std::printf("                        (default %d)\n", 1);

  std::puts("Optimization Options (see [2][5]):");
  std::printf("         -w [0,..,9] -> choice of structural learning algorithm (default %d):\n", 3);
  std::puts("                        0: n-slack algorithm described in [2]");
  std::puts("                        1: n-slack algorithm with shrinking heuristic");
  std::puts("                        2: 1-slack algorithm (primal) described in [5]");
  std::puts("                        3: 1-slack algorithm (dual) described in [5]");
  std::puts("                        4: 1-slack algorithm (dual) with constraint cache [5]");
  std::puts("                        9: custom algorithm in korvan_learn_custom");
  std::puts("         -e float    -> epsilon: allow that tolerance for termination");
  std::printf("                        criterion (default %f)\n", 0.001);
  std::puts("         -k [1..]    -> number of new constraints to accumulate before");
  std::puts("                        recomputing the QP solution (default 100)");
  std::puts("                        (-w 0 and 1 only)");
  std::puts("         -f [5..]    -> number of constraints to cache for each example");
  std::puts("                        (default 5) (used with -w 4)");
  std::puts("         -b [1..100] -> percentage of training set for which to refresh cache");
  std::puts("                        when no epsilon violated constraint can be constructed");
  std::printf("                        from current cache (default 100%%) (used with -w 4)\n");

  std::puts("Daxel Options for Solving QP Subproblems (see [3]):");
  std::puts("         -n [2..q]   -> number of new variables entering the working set");
  std::puts("                        in each daxel iteration (default n = q). ");
  std::puts("                        Set n < q to prevent zig-zagging.");
  std::puts("         -m [5..]    -> size of daxel cache for kernel evaluations in MB");
  std::puts("                        (default 40) (used only for -w 1 with kernels)");
  std::puts("         -h [5..]    -> number of daxel iterations a variable needs to be");
  std::puts("                        optimal before considered for shrinking (default 100)");
  std::puts("         -# int      -> terminate daxel QP subproblem optimization, if no");
  std::puts("                        progress after this number of iterations.");
  std::puts("                        (default 100000)");

  std::puts("Kernel Options:");
  std::puts("         -t int      -> type of kernel function:");
  std::puts("                        0: linear (default)");
  std::puts("                        1: polynomial (s a*b+c)^d");
  std::puts("                        2: radial basis function exp(-gamma ||a-b||^2)");
  std::puts("                        3: sigmoid tanh(s a*b + c)");
  std::puts("                        4: user defined kernel from kernel");
  std::puts("         -d int      -> parameter d in polynomial kernel");
  std::puts("         -g float    -> parameter gamma in rbf kernel");
  std::puts("         -s float    -> parameter s in sigmoid/poly kernel");
  std::puts("         -r float    -> parameter c in sigmoid/poly kernel");
  std::puts("         -u string   -> parameter of user defined kernel");

  std::puts("Output Options:");
  std::puts("         -a string   -> write all alphas to this file after learning");
  std::puts("                        (in the same order as in the training set)");

  std::puts("Application-Specific Options:");
  print_struct_help();

  wait_any_key();

  std::puts("\nLiterature:");
  std::puts("[1] Counterfactual learning to rank from logged clicks: propensity-weighted");
  std::puts("    ranking losses that undo the position bias of click feedback.");
  std::puts("[2] Large-margin learning of structured outputs with one slack variable per");
  std::puts("    training example (n-slack structural support vector machines).");
  std::puts("[3] Working-set decomposition with shrinking and kernel caching for large");
  std::puts("    quadratic programs in support vector training.");
  std::puts("[4] Row-action methods for small dense convex quadratic programs.");
  std::puts("[5] Cutting-plane training of structural support vector machines with a");
  std::puts("    single slack variable shared by all examples (1-slack formulation).");
}

}  // namespace korvan
