// Option numbers as the two programs read them, run as processes: one
// conversion for both (out-of-range integers clamp, never wrap), and real
// options that are not finite refused with the option's own message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvan {
namespace {

using test::run_classify;
using test::run_learn;
using test::temp_dir;

// Runs the classifier and the learner as child processes and judges them by exit status and
// printed text alone. The verbosity tests infer which level a program settled on from the progress
// text it prints. The refusal tests compare the start of the output with the exact message, so
// rewording a message in the program means changing it here too.
const std::string model_file = KORVAN_FIXTURES "/classify/linear.model";
const std::string train_file = KORVAN_FIXTURES "/learn/two_rankings.dat";

TEST(OptionValues, VerbosityBeyondAnIntClampsInTheClassifier) {
  temp_dir dir;
  std::string text;
  // One line per ranking, and more than 100 rankings, so that a count of "100.." can show up in
  // the output.
  for (int q = 1; q <= 150; ++q) text += "1 qid:" + std::to_string(q) + " cost:1 1:1\n";
  const std::string test = dir.write("t.dat", text);
  struct level {
    const char* value;
    bool talks;     // the reading progress of level 1
    bool counts;    // the ranking counts of level 2
  };
  // Wrapped to 32 bits these values would land on the other side: 2147483648 would turn negative
  // and fall silent, -4294967295 would become 1 and talk. 4294967297 would also become 1, which
  // talks but prints no counts, so only the counts column tells it from a clamped value.
  for (const level& l : {level{"2147483648", true, true}, level{"4294967297", true, true},
                         level{"99999999999999999999", true, true}, level{"-2147483649", false, false},
                         level{"-4294967295", false, false}, level{"1", true, false}}) {
    SCOPED_TRACE(l.value);
    const auto r = run_classify({"-v", l.value, test, model_file, dir.file("out")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Reading model...") != std::string::npos, l.talks) << r.out;
    EXPECT_EQ(r.out.find("100..") != std::string::npos, l.counts) << r.out;
  }
}

TEST(OptionValues, TheLearnerClampsTheSameWay) {
  // -v beyond an int talks at the top level; its wrapped value would be silent.
  const auto r = run_learn({"-v", "4294967296", "-c", "1", train_file, "/nonexistent/model"});
  EXPECT_NE(r.out.find("Reading training examples..."), std::string::npos) << r.out;
}

TEST(OptionValues, RealOptionsThatAreNotFiniteAreRefused) {
  struct refusal {
    std::vector<std::string> options;
    std::string message;
  };
  const std::string c = "\nYou have to specify a value for the parameter '-c' (C>0)!\n";
  const std::string e = "\nThe epsilon parameter must be greater than zero!\n";
  const std::string b = "\nThe batch size must be in the interval ]0,100]!\n";
  // Cases for other options pass a valid -c first, so that the message about C cannot come in
  // their place.
  const std::vector<refusal> cases = {
      {{"-c", "nan"}, c},
      {{"-c", "inf"}, c},
      {{"-c", "-inf"}, c},
      {{"-c", "1", "-e", "nan"}, e},
      {{"-c", "1", "-e", "inf"}, e},
      {{"-c", "1", "-b", "nan"}, b},
      {{"-c", "1", "-w", "4", "-b", "inf"}, b},
      {{"-c", "1", "-g", "nan"}, "\nThe parameter gamma of the rbf kernel (-g) must be a finite number!\n"},
      {{"-c", "1", "-s", "inf"}, "\nThe parameter s of the sigmoid/poly kernel (-s) must be a finite number!\n"},
      {{"-c", "1", "-r", "-nan"}, "\nThe parameter c of the sigmoid/poly kernel (-r) must be a finite number!\n"},
  };
  for (const refusal& rc : cases) {
    std::vector<std::string> args = rc.options;
    // The refused value is still last here; the training file is appended after it.
    SCOPED_TRACE(args.back());
    args.push_back(train_file);
    const auto r = run_learn(args);
    EXPECT_EQ(r.status, 1);
    // One character more than the message is compared, so an empty line must follow it.
    EXPECT_EQ(r.out.substr(0, rc.message.size() + 1), rc.message + "\n") << r.out;
    EXPECT_EQ(r.out.find("Reading training examples"), std::string::npos);
  }
}

TEST(OptionValues, KernelTypesThatNameNoKernelAreRefused) {
  for (const char* type : {"-1", "6", "99", "4294967296"}) {
    SCOPED_TRACE(type);
    const auto r = run_learn({"-c", "1", "-t", type, train_file});
    EXPECT_EQ(r.status, 1);
    // std::stoi would throw on 4294967296, so its clamped value is written out. Wrapped it would
    // be 0, a valid kernel type, and the run would not be refused.
    const int clamped = std::string(type) == "4294967296" ? 2147483647 : std::stoi(type);
    const std::string message =
        "\nKernel type " + std::to_string(clamped) + " is unknown: '-t' takes 0, 1, 2, 3 or 4!\n";
    EXPECT_EQ(r.out.substr(0, message.size()), message)
        << r.out;
  }
}

}  // namespace
}  // namespace korvan
