#include "learn/command_line.h"

#include <cstdio>
#include <utility>

#include "api/app_hooks.h"
#include "common/fatal.h"
#include "korvan/korvan.h"
#include "korvan/records.h"

namespace korvan {

namespace {

constexpr const char* program_name = "korvan_learn";

}  // namespace

learn_command read_command_line(int argc, char** argv) {
  learn_command cmd;
  try {
    cmd = parse_learn_command_line(argc, argv);
  } catch (const error& e) {
    if (e.usage() == usage_hint::none) throw;
    // A usage error: its message, then (after a pause for most) the help.
    report_failure(e);
    if (e.usage() == usage_hint::pause_then_help) wait_any_key();
    print_help();
    exit_process(1);
  }
  if (cmd.what == learn_command::action::help) {
    print_help();
    exit_process(0);
  }
  if (cmd.what == learn_command::action::version) {
    std::printf("%s %s\n", program_name, version());
    exit_process(0);
  }
  return cmd;
}

void read_input_parameters(int argc, char** argv, std::string* trainfile, std::string* modelfile,
                           int* verbosity, int* struct_verbosity, struct_learning_parms* sparm,
                           learning_parms* lparm, kernel_parms* kparm, int* alg_type) {
  const learn_command cmd = read_command_line(argc, argv);
  learn_records r = to_records(cmd.parameters);
  *trainfile = cmd.example_file;
  *modelfile = cmd.model_file;
  *verbosity = cmd.parameters.verbosity;
  *struct_verbosity = cmd.parameters.struct_verbosity;
  *sparm = std::move(r.sparm);
  *lparm = std::move(r.lparm);
  *kparm = std::move(r.kparm);
  *alg_type = r.alg_type;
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
