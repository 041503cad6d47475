// The classifier as a process: a hand-written linear model scores a small
// test file; predictions and statistics are checked to the byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvan {
namespace {

using test::read_file;
using test::run_classify;
using test::temp_dir;

// Adjacent string literals are joined at compile time, so the build has to define KORVAN_FIXTURES
// as a quoted string, not as a bare path.
const std::string model_file = KORVAN_FIXTURES "/classify/linear.model";
const std::string test_file = KORVAN_FIXTURES "/classify/test.dat";

// Feature 4 of the sixth document lies above the model's highest feature
// and is dropped; the last ranking is a tie.
const std::string predictions =
    "1.00000000\n-0.50000000\n0.75000000\n"
    "1.00000000\n-0.50000000\n0.50000000\n"
    "1.00000000\n1.00000000\n";

// The text stops inside its last line, right after the bracket, so it can only be compared as a
// prefix. It holds five newlines; the rest of the rank line brings the sixth.
const std::string statistics =
    "NOTE: The loss reported above is the fraction of swapped pairs averaged over\n"
    "      all rankings. The zero/one-error is fraction of perfectly correct\n"
    "      rankings!\n"
    "Total Num Swappedpairs  :      3\n"
    "Avg Swappedpairs Percent:  66.67\n"
    "Avg Rank of Positive Examples:   1.29 (via SNIPS Estimator [";

TEST(Classifier, ScoresWritesPredictionsAndReportsAtEveryVerbosity) {
  temp_dir dir;
  const std::string out = dir.file("out");
  {
    // Without -v the program uses its default verbosity, which prints the progress and loss lines
    // before the statistics.
    const auto r = run_classify({test_file, model_file, out});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(out), predictions);
    // Two of the three rankings are incorrect, hence 66.67%. The runtime line is matched literally
    // too, so the fixture must stay small enough to be scored in a time that prints as 0.00.
    const std::string head =
        "Reading model...done.\n"
        "Reading test examples...done.\n"
        "Classifying test examples...done\n"
        "Runtime (without IO) in cpu-seconds: 0.00\n"
        "Average loss on test set: 0.6667\n"
        "Zero/one-error on test set: 66.67% (1 correct, 2 incorrect, 3 total)\n";
    EXPECT_EQ(r.out.substr(0, head.size() + statistics.size()), head + statistics) << r.out;
    // What follows the bracket is not pinned, only that the output ends with a complete line.
    EXPECT_EQ(r.out.back(), '\n');
  }
  {
    const auto r = run_classify({"-v", "0", test_file, model_file, out});
    EXPECT_EQ(r.status, 0);
    // At verbosity 0 the statistics come first, with none of the lines in head before them.
    EXPECT_EQ(r.out.substr(0, statistics.size()), statistics) << r.out;
    // Five newlines from the statistics and one that ends the rank line: a sixth line of text
    // after them would raise the count and fail here.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
  }
}

TEST(Classifier, ProgressCountsRankingsAtVerbosityTwo) {
  temp_dir dir;
  std::string text;
  // Each query gets one document labelled 1 with a cost and one labelled 0, because the default
  // evaluation refuses a query with no relevant document or with several.
  for (int q = 1; q <= 150; ++q)
    text += "1 qid:" + std::to_string(q) + " cost:1 1:1\n0 qid:" + std::to_string(q) + " 2:1\n";
  const std::string test = dir.write("test.dat", text);
  const auto r = run_classify({"-v", "2", test, model_file, dir.file("out")});
  EXPECT_EQ(r.status, 0);
  // The counter prints once per hundred rankings, so 150 rankings show 100 and then done. It
  // counts queries, not the 300 documents.
  EXPECT_NE(r.out.find("Classifying test examples...100..done\n"), std::string::npos) << r.out;
  const std::string written = read_file(dir.file("out"));
  // One prediction line per document: 150 queries of two documents give 300.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 300);
}

TEST(Classifier, TwoArgumentsWriteTheDefaultPredictionsFile) {
  temp_dir dir;
  // With no output argument the predictions go to a relative name, so the program is run in the
  // temporary directory and the file is looked for there.
  const auto r = run_classify({test_file, model_file}, "", dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dir.file("svm_predictions")), predictions);
}

TEST(Classifier, FailuresLeaveAnEarlierPredictionsFileUntouched) {
  struct row {
    const char* name;
    std::string test_text;  // empty: the fixture
    std::string model;      // empty: the fixture
    std::string message;    // expected in standard output or standard error
  };
  temp_dir dir;
  // The version line alone is enough, since the model is refused on it before anything further is
  // needed.
  const std::string bad_model = dir.write("bad.model", "Daxel Version V6.10\n");
  // The rows cover both inputs: test data that is missing, empty of examples, out of feature order
  // or without a relevant document, and a model that is absent or has the wrong version.
  const row rows[] = {
      {"no relevant document", "0 qid:1 1:1\n0 qid:1 2:1\n", "", "ERROR: Missing propensity weight in qid 1\n"},
      {"malformed line", "1 qid:1 cost:1 3:1 2:1\n", "", "Features must be in increasing order!!!"},
      {"no examples", "# nothing\n", "", "no examples"},
      {"missing test file", "", "", "absent.dat"},
      {"model of another version", "", bad_model, "Version of model-file does not match"},
      {"missing model", "", dir.file("absent.model"), "absent.model"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Written afresh for each row, so that one failing row cannot spoil the check of the next.
    const std::string out = dir.write("out", "earlier\n");
    std::string test = test_file;
    if (!r.test_text.empty()) test = dir.write("test.dat", r.test_text);
    // An empty test_text already stands for the fixture, so this row is picked out by its name;
    // renaming it in the table means changing it here as well.
    if (std::string(r.name) == "missing test file") test = dir.file("absent.dat");
    const auto result = run_classify({test, r.model.empty() ? model_file : r.model, out});
    EXPECT_EQ(result.status, 1);
    // The two streams are joined because the failures do not all have to report on the same one.
    EXPECT_NE((result.out + result.err).find(r.message), std::string::npos) << result.out << result.err;
    EXPECT_EQ(read_file(out), "earlier\n");
  }
}

// On Linux /dev/full opens normally and fails on writing with "no space left", so checking the
// open alone would not catch this. The error must reach standard error and name the output file.
TEST(Classifier, AFullDiskIsAnError) {
  const auto r = run_classify({test_file, model_file, "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
}

TEST(Classifier, CommandLine) {
  struct row {
    std::vector<std::string> args;
    int status;
    // Only the beginning is compared, so a row may give just the message and leave out the help
    // that follows.
    std::string out_begins;
  };
  // The version also appears in the --version row, so a new version number has to be changed in
  // both places.
  const std::string help_head = "\nKorvan classification module: Hollin, V1.00, 27.06.2016\n";
  // The numeric rows sit at the edges: -1 and 1025 lie just outside 0 to 1024, 2x has trailing
  // text, full@0 is below the least cutoff, full@+2 carries a sign, and 2000 characters is one
  // above the name limit. The --clip row puts a valid option first, so the message must name the
  // second one.
  const row rows[] = {
      {{}, 1, "\nNot enough input parameters!\n\n" + help_head},
      {{test_file}, 1, "\nNot enough input parameters!\n\n" + help_head},
      {{"-v", "1"}, 1, "\nNot enough input parameters!\n\n" + help_head},
      {{"-h"}, 0, help_head},
      {{"-?", "x"}, 0, help_head},
      {{"--help"}, 0, help_head},
      {{"--version"}, 0, "korvan_classify V1.00\n"},
      {{"-x", "1", test_file, model_file}, 1, "\nUnrecognized option -x!\n\n" + help_head},
      {{"--foo", "bar", test_file, model_file}, 1, "\nUnrecognized option --foo!\n\n"},
      {{"--threads", "2", "--clip", "3", test_file, model_file}, 1, "\nUnrecognized option --clip!\n\n"},
      {{"--threads", "-1", test_file, model_file}, 1,
       "\nThe number of threads must be a whole number from 0 to 1024 (--threads -1)!\n\n"},
      {{"--threads", "1025", test_file, model_file}, 1,
       "\nThe number of threads must be a whole number from 0 to 1024 (--threads 1025)!\n\n"},
      {{"--threads", "2x", test_file, model_file}, 1,
       "\nThe number of threads must be a whole number from 0 to 1024 (--threads 2x)!\n\n"},
      {{"--eval", "full@0", test_file, model_file}, 1,
       "\nThe evaluation must be full or full@k with a whole k of at least 1 (--eval full@0)!\n\n"},
      {{"--eval", "full@+2", test_file, model_file}, 1,
       "\nThe evaluation must be full or full@k with a whole k of at least 1 (--eval full@+2)!\n\n"},
      {{"--eval", "clicks", test_file, model_file}, 1,
       "\nThe evaluation must be full or full@k with a whole k of at least 1 (--eval clicks)!\n\n"},
      {{std::string(2000, 'a'), model_file}, 1, "\nThe test file name is too long (at most 1999 characters)!\n"},
  };
  for (const row& r : rows) {
    const auto result = run_classify(r.args);
    EXPECT_EQ(result.status, r.status) << result.out;
    EXPECT_EQ(result.out.substr(0, r.out_begins.size()), r.out_begins);
  }
  // The table checks only the head of the help, so its usage and option lines are looked for
  // separately.
  const auto help = run_classify({"-h"});
  EXPECT_NE(help.out.find("   usage: korvan_classify [options] example_file model_file output_file\n\n"
                          "options: -h         -> this help\n"
                          "         -v [0..3]  -> verbosity level (default 2)\n\n"),
            std::string::npos)
      << help.out;
}

// --eval full on a graded file whose measures were worked out by hand: a
// tie in the first query (less relevant first), two relevant documents of
// one grade in the third, and the second without a relevant document.
TEST(Classifier, FullInformationReport) {
  temp_dir dir;
  const std::string graded = KORVAN_FIXTURES "/classify/graded.dat";
  const std::string out = dir.file("out");
  const std::string skipped =
      "NOTE: Full-information evaluation: 2 queries with a relevant document,\n"
      "      1 queries without one skipped.\n";
  // Shared by both cutoffs: the rank and the swapped pairs do not depend on k, so only the NDCG
  // line differs, 0.7533 at 10 against 0.3935 at 2.
  const std::string tail =
      "Avg Rank of Relevant Documents: 1.5000\n"
      "Avg Swappedpairs Percent:  55.00 (over the 2 queries with a pair of different labels)\n";
  const auto at10 = run_classify({"-v", "0", "--eval", "full", graded, model_file, out});
  EXPECT_EQ(at10.status, 0) << at10.out;
  EXPECT_EQ(at10.out, skipped + "Avg NDCG@10: 0.7533\n" + tail);
  // Kept before the next run writes to the same path, so the two runs can be compared.
  const std::string scores = read_file(out);
  // Four lines of eleven bytes make the 44. The third score shows as 0.89999998 because 0.9 is not
  // exact in single precision.
  EXPECT_EQ(scores.substr(0, 44), "0.50000000\n0.50000000\n0.89999998\n0.10000000\n");

  // The same scores under any thread count, and the cutoff at 2.
  const auto at2 = run_classify({"-v", "0", "--threads", "3", "--eval", "full@2", graded, model_file, out});
  EXPECT_EQ(at2.status, 0) << at2.out;
  EXPECT_EQ(at2.out, skipped + "Avg NDCG@2: 0.3935\n" + tail);
  // Neither the thread count nor the cutoff may change the written scores.
  EXPECT_EQ(read_file(out), scores);

  // By default a query may hold only one relevant document.
  const auto clicks = run_classify({"-v", "0", graded, model_file, out});
  EXPECT_EQ(clicks.status, 1);
  // The whole output is this one refusal: the program stops at qid 1 and does not go on to list
  // the later query that also has two relevant documents.
  EXPECT_EQ(clicks.out, "Multiple relevant documents were found in qid 1.\n"
                        "ERROR: Only one relevant doc per qid allowed.\n");
}

// Compressed test and model files read as their text, whatever their names;
// a model cut short is refused naming it and leaves no predictions.
TEST(Classifier, ReadsCompressedTestAndModelFiles) {
  temp_dir dir;
  const std::string out = dir.file("out");
  const auto plain = run_classify({test_file, model_file, out});
  // Everything below is measured against this run, so the test stops here if it failed.
  ASSERT_EQ(plain.status, 0);
  const std::string model_text = read_file(model_file);
  for (const char* tool : {"gzip", "zstd"}) {
    SCOPED_TRACE(tool);
    // The .txt names give no hint of compression, so the format has to be recognised from the
    // content.
    const std::string test_packed = dir.file("test.txt"), model_packed = dir.file("model.txt");
    const std::string command = std::string(tool) + " -q -c " + test_file + " > " + test_packed + " && " + tool +
                                " -q -c " + model_file + " > " + model_packed;
    // A non-zero status usually means the tool is not installed. GTEST_SKIP leaves the whole test,
    // not just this pass of the loop.
    if (std::system((command + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no " << tool;
    const auto r = run_classify({test_packed, model_packed, dir.file("packed_out")});
    // Has to come before the status check, or a build without support for this format would count
    // as a failure.
    if (r.out.find("this build reads no") != std::string::npos) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    // Compared from the loss line on, because the runtime line just before it can differ between
    // runs.
    EXPECT_EQ(r.out.substr(r.out.find("Average")), plain.out.substr(plain.out.find("Average")));
    EXPECT_EQ(read_file(dir.file("packed_out")), read_file(out));

    const std::string packed = read_file(model_packed);
    // Twelve bytes are more than the eight-byte gzip trailer, so the cut reaches into the
    // compressed data itself.
    const std::string cut = dir.write("cut.model", packed.substr(0, packed.size() - 12));
    // Verbosity 0 keeps the progress lines out, so the message can be compared in full.
    const auto refused = run_classify({"-v", "0", test_file, cut, dir.file("none")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "\nCompressed file " + cut + " is truncated: its " + tool + " stream ends early\n");
    // No run has written this path before, so its absence shows that the model is refused before
    // the output file is created.
    EXPECT_FALSE(std::filesystem::exists(dir.file("none")));
  }
}

}  // namespace
}  // namespace korvan
