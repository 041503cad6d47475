// The parameter records filled from the learner's command line and read by
// every layer below it. The driver owns one of each for the whole run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvan {

struct matrix;

// Fixed limits of the command-line texts; longer input is refused, not cut.
constexpr std::size_t file_name_limit = 1999;    // characters of a file name
constexpr std::size_t custom_text_limit = 49;    // characters of -u
constexpr std::size_t alpha_file_limit = 199;    // characters of -a
constexpr std::size_t app_option_limit = 10;     // number of "--" options
constexpr std::size_t app_arg_text_limit = 299;  // characters of a "--" option or its value

struct struct_learning_parms {
  double epsilon = 0.001;
  double new_constraint_batch = 100;
  int constraint_cache_size = 5;
  double batch_size = 100.0;
  double tradeoff_c = -0.01;
  std::vector<std::string> app_args;  // "--" options and their values, in order
  int app_arg_count = 0;
  int slack_norm = 1;
  int loss_type = 2;
  int loss_function = 1;
  int num_features = -1;
  // Application options ("--name value"), 0 when not given.
  double propensity_clip = 0;  // --clip: propensity weights above it are capped
  long clipped_rankings = 0;   // how many rankings --clip capped
  int full_eval_cutoff = 0;    // --eval full@k: k (the classifier's full-information report)
  int threads = 0;             // --threads: threads of the passes (0: one per processor)
  int line_search = 0;         // --line-search: the 1-slack trainers search between the best point and the QP's
  // Cutting-plane iterations a trainer may run (--max-iterations); a run
  // that reaches the limit ends with a warning and the model it has.
  int iteration_limit = 100000;
};

struct learning_parms {
  double c_bound = 99999999.0;
  double tube_width = 0.001;
  double cost_ratio = 1.0;
  double positive_fraction = -1.0;
  int use_threshold = 1;
  int shared_slack = 0;
  int max_qp_size = 10;
  int new_vars_in_qp = 0;
  int kernel_cache_mb = 40;
  double kt_epsilon = 0.001;
  double shrink_epsilon = 0;
  int iter_to_shrink = -9999;
  int max_iterations = 100000;
  int remove_inconsistent = 0;
  int skip_final_check = 0;
  int leave_one_out = 0;
  double rho = 1.0;
  int xialpha_depth = 0;
  std::string prediction_file = "trans_predictions";
  std::string alpha_file;
  double alpha_epsilon = 1e-10;
  double unlabeled_cost_ratio = 1.0;
  double unlabeled_bound = 1e-5;
  std::vector<double> upper_bounds;  // filled by the optimizer
  int feature_count = 0;
};

struct kernel_parms {
  int kernel_type = 0;
  int degree = 3;
  double rbf_gamma = 1.0;
  double coef_lin = 1.0;
  double coef_const = 1.0;
  std::string custom = "empty";
  matrix* gram_matrix = nullptr;  // not owned: the 1-slack trainer sets and frees it
};

// Kernel type numbers.
constexpr int LINEAR = 0;
constexpr int POLY = 1;
constexpr int RBF = 2;
constexpr int SIGMOID = 3;
constexpr int CUSTOM = 4;
constexpr int GRAM = 5;

}  // namespace korvan
