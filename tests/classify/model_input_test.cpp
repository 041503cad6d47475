// Damaged and unusual model files given to the classifier as a process:
// kernel types no model has, files cut inside a line, numbers that are not
// finite, and a model that comes through a pipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvan {
namespace {

using test::read_file;
using test::run_classify;
using test::temp_dir;

const std::string model_file = KORVAN_FIXTURES "/classify/linear.model";
const std::string test_file = KORVAN_FIXTURES "/classify/test.dat";
const std::string poly_model = KORVAN_FIXTURES "/models/poly.model";

// The text with line `number` (from 1) replaced by `line`.
std::string with_line(const std::string& text, int number, const std::string& line) {
  // Skips number - 1 line ends to reach the line's first byte, then replaces up to the line's own
  // end, which stays, so later lines keep their numbers. In "a\nb\nc\n" with number 2, begin is 2
  // and end is 3. The text must hold that line with its line end: without one, end is npos and
  // substr throws.
  std::size_t begin = 0;
  for (int i = 1; i < number; ++i) begin = text.find('\n', begin) + 1;
  const std::size_t end = text.find('\n', begin);
  return text.substr(0, begin) + line + text.substr(end);
}

TEST(ModelInput, KernelTypesOutsideZeroToFourAreRefusedWithTheFile) {
  temp_dir dir;
  const std::string text = read_file(model_file);
  for (const char* type : {"5", "-1", "6", "99"}) {
    SCOPED_TRACE(type);
    const std::string m = dir.write("m", with_line(text, 2, std::string(type) + " # kernel type"));
    const auto r = run_classify({test_file, m, dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nModel file " + m + ": header line 2 must start with a whole number from 0 to 4:\n" +
                         type + " # kernel type\n"),
              std::string::npos)
        << r.out;
    // The rounds share one folder, so this also relies on no earlier round having left an output
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
  }
}

TEST(ModelInput, AFileCutInsideALineIsTruncated) {
  temp_dir dir;
  const std::string text = read_file(poly_model);
  struct cut {
    std::size_t keep;  // bytes kept
    std::string report;
  };
  // The text ends with a line end, so the search starts one byte before it. Starting at the last
  // byte would find that line end itself and put last_line at the end of the text.
  const std::size_t last_line = text.rfind('\n', text.size() - 2) + 1;
  const std::size_t threshold_line = text.find("0.25 # threshold");
  // A cut can leave text that still parses: threshold_line + 2 keeps "0." of "0.25", a valid 0, so
  // only the missing line end gives the cut away.
  const std::vector<cut> cuts = {
      // inside the last support vector's line: its last value would read as -0
      {text.size() - 1, "is truncated: the line of SV 3 has no line end\n"},
      {last_line + 7, "is truncated: the line of SV 3 has no line end\n"},
      {threshold_line + 2, "is truncated: header line 11 has no line end\n"},
  };
  for (const cut& c : cuts) {
    SCOPED_TRACE(c.keep);
    const std::string m = dir.write("m", text.substr(0, c.keep));
    const auto r = run_classify({test_file, m, dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nModel file " + m + " " + c.report), std::string::npos) << r.out;
  }
  // The whole file, line end included, is read.
  const std::string whole = dir.write("whole", text);
  EXPECT_EQ(run_classify({"-v", "0", test_file, whole, dir.file("out")}).status, 0);
}

TEST(ModelInput, NumbersThatAreNotFiniteAreRefusedNamingTheLine) {
  temp_dir dir;
  const std::string poly = read_file(poly_model);
  const std::string linear = read_file(model_file);
  struct damage {
    const std::string* text;
    int line;
    std::string replacement;
    std::string report;
  };
  const std::string header = "must start with a finite real number:\n";
  // 1e400 overflows even a double, while 1e39 fits a double and exceeds only the largest float,
  // about 3.4e38. The rows therefore cover both the double limit of the header and the float limit
  // of feature values.
  const std::vector<damage> cases = {
      {&linear, 11, "nan # threshold b", "header line 11 " + header},
      {&linear, 11, "-inf # threshold b", "header line 11 " + header},
      {&linear, 11, "1e400 # threshold b", "header line 11 " + header},
      {&poly, 4, "inf # kernel parameter -g ", "header line 4 " + header},
      {&poly, 5, "nan # kernel parameter -s ", "header line 5 " + header},
      {&poly, 6, "-infinity # kernel parameter -r ", "header line 6 " + header},
      {&linear, 12, "nan 1:1 2:-0.5 3:0.25 #", "Line must start with a finite number!!!\n"},
      {&linear, 12, "inf 1:1 #", "Line must start with a finite number!!!\n"},
      {&linear, 12, "1 1:1e39 #", "Feature values must be finite numbers within the range of a 32-bit float!!!\n"},
      {&linear, 12, "1 1:1 2:nan #", "Feature values must be finite numbers within the range of a 32-bit float!!!\n"},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.replacement);
    const std::string m = dir.write("m", with_line(*d.text, d.line, d.replacement));
    const auto r = run_classify({test_file, m, dir.file("out")});
    EXPECT_EQ(r.status, 1);
    // Both streams are joined because the header refusals and the line refusals need not arrive on
    // the same one.
    EXPECT_NE((r.out + r.err).find(d.report), std::string::npos) << r.out << r.err;
    if (d.line >= 12) {
      EXPECT_NE(r.out.find("LINE: " + d.replacement.substr(0, d.replacement.find('#'))), std::string::npos)
          << r.out;
    }
  }
}

// cat M | korvan_classify T /dev/stdin P: the model is read once.
TEST(ModelInput, AModelThroughAPipeIsRead) {
  temp_dir dir;
  const std::string out = dir.file("out");
  // The arguments after the script become $0 to $3: model, classifier, test file, output. Passing
  // them this way, quoted, keeps paths with spaces whole. The shell returns the status of the last
  // command in the pipe, so the classifier's failure is not hidden by cat.
  const auto r = test::run_process("/bin/sh", {"-c", "cat \"$0\" | \"$1\" -v 0 \"$2\" /dev/stdin \"$3\"",
                                               model_file, KORVAN_CLASSIFY_PATH, test_file, out});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto direct = run_classify({"-v", "0", test_file, model_file, dir.file("direct")});
  EXPECT_EQ(r.out, direct.out);
  EXPECT_EQ(read_file(out), read_file(dir.file("direct")));
}

}  // namespace
}  // namespace korvan
