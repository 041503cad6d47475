// Settings and data at the edge of what double arithmetic resolves: every
// run ends, either with the right model or with a warning that says why,
// or is refused before training. The learner runs as a child process with a
// bound on its time, so that a run that loops fails the test instead of
// hanging it.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace korvan::test {
namespace {

// Far beyond the few seconds the slowest case takes on a loaded machine.
constexpr double time_bound_seconds = 120;

const char* const two_lines = "1 qid:0 cost:1 1:1\n0 qid:0 2:1\n";

struct run_end_case {
  const char* name;
  std::string data;  // training file; empty: examples/train.dat
  std::vector<std::string> options;
  int status;
  const char* output;  // text the standard output must hold ("" for none)
  const char* model;   // text the model file must hold (nullptr: not checked)
};

std::string first_lines(const std::string& path, int count) {
  std::ifstream in(path);
  std::string line, text;
  for (int i = 0; i < count && std::getline(in, line); ++i) text += line + "\n";
  return text;
}

std::string train_file() { return std::string(KORVAN_EXAMPLES) + "/train.dat"; }

std::vector<run_end_case> cases() {
  const std::string cost25 = "1 qid:0 cost:1e25 1:1\n0 qid:0 2:1\n";
  const std::string cost38 = "1 qid:0 cost:3e38 1:1\n0 qid:0 2:1\n";
  const std::string large_values = "1 qid:0 cost:1 1:1e15\n0 qid:0 2:1e15\n";
  const std::string fifty = first_lines(train_file(), 50);
  // Twelve rankings with targets 1, 0 and -1 and small propensities.
  const std::string three_levels = read_file(KORVAN_FIXTURES "/learn/three_levels_12.dat");
  // Twelve rankings of three documents, half of them copies of one another
  // shifted by 1e-4 or less, with propensities up to 54.
  const std::string near_copies = read_file(KORVAN_FIXTURES "/learn/near_duplicates_12x3_costs.dat");
  const std::string heavy_values = read_file(KORVAN_FIXTURES "/learn/large_values_heavy_costs.dat");
  const char* scale = "out of the range double arithmetic resolves";
  const char* indefinite = "WARNING: The kernel is not positive semi-definite";
  const char* no_progress = "WARNING: No progress in the last";
  const char* float_products = "the products w*Psi carry rounding errors of up to";
  const char* beyond = "WARNING: The optimum of these constraints lies beyond what double arithmetic resolves";
  return {
      // A small C is solved: the model is C times the one difference.
      {"c_1e-10_w2", two_lines, {"-c", "1e-10", "-w", "2"}, 0, "", "1:1e-10 2:-1e-10"},
      {"c_1e-10_w3", two_lines, {"-c", "1e-10", "-w", "3"}, 0, "", "1:1e-10 2:-1e-10"},
      {"c_1e-10_w4", two_lines, {"-c", "1e-10", "-w", "4"}, 0, "", "1:1e-10 2:-1e-10"},
      {"c_1e-10_w0", two_lines, {"-c", "1e-10", "-w", "0"}, 0, "", "1:1e-10 2:-1e-10"},
      {"c_1e-12_w3", two_lines, {"-c", "1e-12"}, 0, "", "1:1e-12 2:-1e-12"},
      // Below that the weights leave the range of doubles.
      {"c_1e-308_w3", two_lines, {"-c", "1e-308"}, 0, scale, nullptr},
      {"c_denormal_w4", two_lines, {"-c", "4.9e-324", "-w", "4"}, 0, scale, nullptr},
      {"c_denormal_w0", two_lines, {"-c", "4.9e-324", "-w", "0"}, 0, "", nullptr},
      {"cost_1e25", cost25, {"-c", "1"}, 0, scale, nullptr},
      {"cost_3e38_w2", cost38, {"-c", "1", "-w", "2"}, 0, scale, nullptr},
      {"cost_1e25_w0", cost25, {"-c", "1", "-w", "0"}, 0, "", nullptr},
      {"values_1e15", large_values, {"-c", "1"}, 0, scale, nullptr},
      {"values_1e15_w0", large_values, {"-c", "1", "-w", "0"}, 0, "", nullptr},
      {"poly_degree_50", two_lines, {"-c", "1", "-t", "1", "-d", "50", "-s", "10", "-r", "10"}, 0, scale, nullptr},
      // Kernels that are not positive semi-definite: refused where the
      // setting itself makes them so, ended with a warning for the sigmoid.
      {"rbf_negative_gamma", two_lines, {"-c", "1", "-t", "2", "-g", "-1"}, 1,
       "The parameter gamma of the rbf kernel (-g) must not be negative!", nullptr},
      {"poly_negative_degree", two_lines, {"-c", "1", "-t", "1", "-d", "-3"}, 1,
       "The degree of the polynomial kernel (-d) must not be negative!", nullptr},
      {"sigmoid_w3", two_lines, {"-c", "1", "-t", "3", "-s", "-1", "-r", "0"}, 0, indefinite, nullptr},
      {"sigmoid_w2", two_lines, {"-c", "1", "-t", "3", "-s", "-1", "-r", "0", "-w", "2"}, 0, indefinite, nullptr},
      {"sigmoid_w4", two_lines, {"-c", "1", "-t", "3", "-s", "-1", "-r", "0", "-w", "4"}, 0, indefinite, nullptr},
      {"sigmoid_w0", two_lines, {"-c", "1", "-t", "3", "-s", "-1", "-r", "0", "-w", "0"}, 0, indefinite, nullptr},
      // Precision the cutting planes cannot reach, and a QP that cycles.
      {"epsilon_1e-8", "", {"-c", "1", "-e", "1e-8"}, 0, no_progress, nullptr},
      {"epsilon_1e-12_w2", fifty, {"-c", "1", "-e", "1e-12", "-w", "2"}, 0, no_progress, nullptr},
      {"epsilon_1e-12_w3", fifty, {"-c", "1", "-e", "1e-12"}, 0, no_progress, nullptr},
      {"epsilon_1e-12_w0", fifty, {"-c", "1", "-e", "1e-12", "-w", "0"}, 0, "", nullptr},
      {"epsilon_1e-12_w1", fifty, {"-c", "1", "-e", "1e-12", "-w", "1"}, 0, "", nullptr},
      {"c_1e6_fifty_lines", fifty, {"-c", "1e6"}, 0, "", nullptr},
      // A large C puts the optimum far out along nearly dependent rows.
      {"c_1e9_fifty_lines_w0", fifty, {"-c", "1e9", "-w", "0"}, 0, "", nullptr},
      {"c_1e9_fifty_lines_w1", fifty, {"-c", "1e9", "-w", "1"}, 0, "", nullptr},
      {"c_1e9_fifty_lines_w2", fifty, {"-c", "1e9", "-w", "2"}, 0, "", nullptr},
      // Beyond what the single-precision constraint vectors resolve: said so.
      {"c_1e12_fifty_lines_w0", fifty, {"-c", "1e12", "-w", "0"}, 0, float_products, nullptr},
      {"c_1e12_fifty_lines_w2", fifty, {"-c", "1e12", "-w", "2"}, 0, "", nullptr},
      // With dual values this large the scores carry the kernel rows' error
      // times C: the shared-slack loops of the dual trainers traded the same
      // violation back and forth while the rows were single precision.
      {"c_1e6_fifty_lines_w0", fifty, {"-c", "1e6", "-w", "0"}, 0, "", nullptr},
      {"c_1e6_fifty_lines_w1", fifty, {"-c", "1e6", "-w", "1"}, 0, "", nullptr},
      {"c_1e6_fifty_lines_w2", fifty, {"-c", "1e6", "-w", "2"}, 0, "", nullptr},
      {"c_1e6_fifty_lines_w4", fifty, {"-c", "1e6", "-w", "4"}, 0, "", nullptr},
      {"c_1e9_fifty_lines_w3", fifty, {"-c", "1e9", "-w", "3"}, 0, "", nullptr},
      {"c_1e9_fifty_lines_w4", fifty, {"-c", "1e9", "-w", "4"}, 0, "", nullptr},
      {"c_1e12_fifty_lines_w1", fifty, {"-c", "1e12", "-w", "1"}, 0, float_products, nullptr},
      {"c_1e12_fifty_lines_w3", fifty, {"-c", "1e12", "-w", "3"}, 0, "", nullptr},
      {"c_1e12_fifty_lines_w4", fifty, {"-c", "1e12", "-w", "4"}, 0, "", nullptr},
      // Far larger, the optimum lies along directions whose curvature is
      // zero only to rounding, further out than that rounding allows: the
      // decomposition crawled towards it a rounding's worth a step, past
      // any time bound under -w 2 and for a minute under the others.
      {"c_1e20_fifty_lines_w0", fifty, {"-c", "1e20", "-w", "0"}, 0, beyond, nullptr},
      {"c_1e20_fifty_lines_w1", fifty, {"-c", "1e20", "-w", "1"}, 0, beyond, nullptr},
      {"c_1e20_fifty_lines_w2", fifty, {"-c", "1e20", "-w", "2"}, 0, beyond, nullptr},
      {"c_1e20_fifty_lines_w3", fifty, {"-c", "1e20", "-w", "3"}, 0, beyond, nullptr},
      {"c_1e20_fifty_lines_w4", fifty, {"-c", "1e20", "-w", "4"}, 0, beyond, nullptr},
      {"c_1e50_fifty_lines_w3", fifty, {"-c", "1e50", "-w", "3"}, 0, beyond, nullptr},
      {"c_1e300_fifty_lines_w2", fifty, {"-c", "1e300", "-w", "2"}, 0, beyond, nullptr},
      // Subproblems whose equality has terms of 1e12, whose sum no point
      // met within 1e-5: every round of the inner solver ran its whole
      // budget, for longer than any bound. Then a cached constraint whose
      // violation no QP at this scale reduces, taken again every iteration
      // up to --max-iterations with the dual objective standing still.
      {"c_1e13_fifty_lines_w4", fifty, {"-c", "1e13", "-w", "4"}, 0, no_progress, nullptr},
      // Values up to 100 and propensities up to 1000: at C = 1 a QP of
      // twenty constraints has its optimum far along nearly dependent rows,
      // which the decomposition followed a rounding's worth a step for a
      // million steps a QP.
      {"heavy_values_c1_w0", heavy_values, {"-c", "1", "-w", "0"}, 0, "", nullptr},
      {"heavy_values_c1_w3", heavy_values, {"-c", "1"}, 0, "", nullptr},
      // Dual values near C on nearly dependent rows: the subproblems' objective
      // keeps falling by vanishing amounts while the largest violation never
      // does, which once held the watchdog off for good.
      {"c_1e6_three_levels_w0", three_levels, {"-c", "1e6", "-w", "0", "-#", "2000"}, 0, "", nullptr},
      {"c_1e6_three_levels_w1", three_levels, {"-c", "1e6", "-w", "1", "-#", "2000"}, 0, "", nullptr},
      // The same at the default -#, and near copies with unequal
      // propensities: a set's sum a few units in the last place short of C
      // once never counted as full, and the steps over a few variables at a
      // time zigzagged within a set or crawled across sets for millions of
      // steps.
      {"c_1e6_three_levels_w0_default", three_levels, {"-c", "1e6", "-w", "0"}, 0, "", nullptr},
      {"c_1e9_three_levels_w1", three_levels, {"-c", "1e9", "-w", "1"}, 0, "", nullptr},
      {"c_1e6_three_levels_w3", three_levels, {"-c", "1e6", "-w", "3"}, 0, "", nullptr},
      {"c_1e9_three_levels_w2", three_levels, {"-c", "1e9", "-w", "2"}, 0, "", nullptr},
      {"c_1e9_three_levels_w4", three_levels, {"-c", "1e9", "-w", "4"}, 0, "", nullptr},
      {"c_1e6_near_copies_w0", near_copies, {"-c", "1e6", "-w", "0"}, 0, "", nullptr},
      {"c_1e9_near_copies_w0", near_copies, {"-c", "1e9", "-w", "0"}, 0, "", nullptr},
      {"c_1e9_near_copies_w1", near_copies, {"-c", "1e9", "-w", "1"}, 0, "", nullptr},
      {"c_1e6_near_copies_w2", near_copies, {"-c", "1e6", "-w", "2"}, 0, "", nullptr},
      {"c_1e6_near_copies_w3", near_copies, {"-c", "1e6", "-w", "3"}, 0, "", nullptr},
      {"c_1e9_near_copies_w3", near_copies, {"-c", "1e9", "-w", "3"}, 0, "", nullptr},
      {"c_1e9_near_copies_w4", near_copies, {"-c", "1e9", "-w", "4"}, 0, "", nullptr},
      // The iteration limit.
      {"max_iterations_w3", "", {"-c", "1", "--max-iterations", "3"}, 0,
       "WARNING: Stopped after 3 iterations (--max-iterations)", nullptr},
      {"max_iterations_w0", "", {"-c", "1", "-w", "0", "--max-iterations", "2"}, 0,
       "WARNING: Stopped after 2 iterations (--max-iterations)", nullptr},
      {"max_iterations_generous", "", {"-c", "1", "--max-iterations", "100000"}, 0, "", nullptr},
      {"max_iterations_zero", two_lines, {"-c", "1", "--max-iterations", "0"}, 1,
       "The value of --max-iterations must be a whole number from 1 to 2147483647 (not '0')!", nullptr},
      {"max_iterations_text", two_lines, {"-c", "1", "--max-iterations", "5x"}, 1,
       "The value of --max-iterations must be a whole number from 1 to 2147483647 (not '5x')!", nullptr},
  };
}

void PrintTo(const run_end_case& c, std::ostream* os) { *os << c.name; }

class run_ends : public ::testing::TestWithParam<run_end_case> {};

TEST_P(run_ends, within_bound_with_result_or_reason) {
  const run_end_case& c = GetParam();
  temp_dir dir;
  const std::string data = c.data.empty() ? train_file() : dir.write("train.dat", c.data);
  const std::string model = dir.file("model");
  std::vector<std::string> args = c.options;
  args.push_back(data);
  args.push_back(model);

  captured_output out;
  spawn_options o;
  o.out = out.fd();
  const pid_t pid = spawn(KORVAN_LEARN_PATH, args, o);
  const std::optional<int> status = wait_within(pid, time_bound_seconds);
  ASSERT_TRUE(status.has_value()) << "the run did not end within " << time_bound_seconds << " s";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), c.status);
  const std::string text = out.text();
  EXPECT_NE(text.find(c.output), std::string::npos) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  if (c.status == 0) {
    const std::string written = read_file(model);
    EXPECT_FALSE(written.empty());
    if (c.model != nullptr) {
      EXPECT_NE(written.find(c.model), std::string::npos) << written;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(hostile, run_ends, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<run_end_case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace korvan::test
