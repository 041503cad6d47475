// Numbers that are not finite, in both programs as processes: example
// files that hold them are refused naming the line, and a score that comes
// out non-finite (a kernel that overflows) never counts as a correct order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvan {
namespace {

using test::run_classify;
using test::run_learn;
using test::temp_dir;

const std::string model_file = KORVAN_FIXTURES "/classify/linear.model";

TEST(NonFinite, ExampleLinesWithThemAreRefusedByBothPrograms) {
  struct bad_line {
    std::string line;
    std::string message;
  };
  const std::string label = "Line must start with a finite number!!!\n";
  const std::string cost = "Costs must be finite numbers within the range of a 32-bit float!!!\n";
  const std::string value = "Feature values must be finite numbers within the range of a 32-bit float!!!\n";
  const std::vector<bad_line> cases = {
      {"nan qid:1 cost:1 1:1", label},          {"inf qid:1 cost:1 1:1", label},
      {"-1e400 qid:1 1:1", label},              {"1 qid:1 cost:nan 1:1", cost},
      {"1 qid:1 cost:inf 1:1", cost},           {"1 qid:1 cost:1e39 1:1", cost},
      {"0 qid:1 1:nan", value},                 {"0 qid:1 1:1 2:inf", value},
      {"0 qid:1 1:-INFINITY", value},           {"0 qid:1 3:1e39", value},
      {"0 qid:1 3:-3.5e38", value},             {"0 qid:1 3:0x1p128", value},
  };
  temp_dir dir;
  for (const bad_line& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string file = dir.write("t.dat", "1 qid:1 cost:1 1:1\n" + c.line + " # c\n0 qid:1 2:1\n");
    const std::string expected_out = "LINE: " + c.line + " \n";
    for (const bool learner : {false, true}) {
      const auto r = learner ? run_learn({"-c", "1", file, dir.file("model")})
                             : run_classify({file, model_file, dir.file("out")});
      EXPECT_EQ(r.status, 1) << learner;
      EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << learner << r.err;
      EXPECT_NE(r.out.find(expected_out), std::string::npos) << learner << r.out;
    }
  }
  // At the edge: the largest float and short decimals are taken.
  const std::string edge = dir.write("edge.dat", "1 qid:1 cost:3.4028234e38 1:3.4028234e38 2:-1e38\n0 qid:1 2:1\n");
  const auto r = run_classify({"-v", "0", edge, model_file, dir.file("out")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// (2x + 1)^1000 - (3x + 1)^1000 overflows: at x = 1 to inf - inf = nan, at
// x = 0.5 to -inf; at 0.1 and 0.2 it stays finite.
const char* const overflowing_model =
    "Daxel Version V6.20\n1 # kernel type\n1000 # kernel parameter -d \n1 # kernel parameter -g \n"
    "1 # kernel parameter -s \n1 # kernel parameter -r \nempty# kernel parameter -u \n"
    "1 # highest feature index \n2 # number of training documents \n3 # number of support vectors plus 1 \n"
    "0 # threshold b, each following line is a SV (starting with alpha*y)\n1 1:2 #\n-1 1:3 #\n";

TEST(NonFinite, AScoreThatIsNotFiniteIsNeverACorrectOrder) {
  temp_dir dir;
  const std::string model = dir.write("m", overflowing_model);
  const std::string test = dir.write("t.dat",
                                     // relevant finite, the other -inf
                                     "1 qid:1 cost:1 1:0.1\n0 qid:1 1:0.5\n"
                                     // relevant nan
                                     "1 qid:2 cost:1 1:1\n0 qid:2 1:0.1\n"
                                     // finite and in order
                                     "1 qid:3 cost:1 1:0.1\n0 qid:3 1:0.2\n");
  const auto r = run_classify({test, model, dir.file("out")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Zero/one-error on test set: 66.67% (1 correct, 2 incorrect, 3 total)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Total Num Swappedpairs  :      2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Avg Rank of Positive Examples:   0.67 "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvan
