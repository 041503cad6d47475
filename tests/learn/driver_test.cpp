// The learner as a whole run: its progress texts and what it leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace korvan {
namespace {

using test::run_learn;
using test::temp_dir;

// A small valid training set: two rankings, one relevant document each.
const std::string training_set = KORVAN_FIXTURES "/learn/two_rankings.dat";

bool ends_with(const std::string& text, const std::string& tail) {
  // The size check must come first: with a 3-character text and a 5-character tail the unsigned
  // subtraction would wrap to a huge position, and compare would throw std::out_of_range.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(LearnDriver, EveryTrainerWritesAModelBetweenItsProgressTexts) {
  temp_dir dir;
  for (const char* algorithm : {"0", "1", "2", "3", "4"}) {
    SCOPED_TRACE(std::string("-w ") + algorithm);
    const auto r = run_learn({"-c", "1", "-w", algorithm, training_set, dir.file("model.dat")});
    EXPECT_EQ(r.status, 0) << r.out;
    // Searching backwards from position 0 can match only at the very start, so any output ahead of
    // this text fails the check.
    EXPECT_EQ(r.out.rfind("Reading training examples...done\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Training set properties: 3 features, 2 rankings, 5 examples\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(ends_with(r.out, "Writing learned model...done\n")) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir.file("model.dat")));
    // The five runs write to the same path, so a model left here would let the next trainer pass
    // the existence check without writing one.
    std::filesystem::remove(dir.file("model.dat"));
  }
}

TEST(LearnDriver, VerbosityZeroSilencesTheProgressTexts) {
  temp_dir dir;
  const auto r = run_learn({"-v", "0", "-c", "1", training_set, dir.file("model.dat")});
  // Missing texts alone would also fit a run that died early; the status and the model file show
  // that the work was done.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Reading training examples..."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Writing learned model..."), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("model.dat")));
}

TEST(LearnDriver, AMissingTrainingFileFails) {
  temp_dir dir;
  const auto r = run_learn({"-c", "1", dir.file("absent.dat"), dir.file("model.dat")});
  EXPECT_EQ(r.status, 1);
  // The path must appear in the error stream, which ties the failure to the absent input and not
  // to some other cause.
  EXPECT_NE(r.err.find(dir.file("absent.dat")), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("model.dat")));
}

}  // namespace
}  // namespace korvan
