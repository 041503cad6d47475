// The learner's command line, run as a process where the behaviour is the
// process's (messages, help, exit status) and called in-process where only
// the stored values tell.
#include "learn/command_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvan {
namespace {

using test::run_learn;
using test::temp_dir;

// What the program prints where it pauses. The constants further down are built from it during
// static initialization, which runs in the order of definition within a file, so this one has to
// stay above them.
const std::string more = "\n(more)\n";

// A function with a local static and not a global: the file is read on the first call, whoever
// makes it. The global messages below already call it during static initialization, before any
// test runs.
const std::string& help_text() {
  static const std::string text = test::read_file(KORVAN_FIXTURES "/learn_help.txt");
  return text;
}

// A small valid training set: two rankings, one relevant document each.
const std::string training_set = KORVAN_FIXTURES "/learn/two_rankings.dat";

// GoogleTest makes a new fixture for each test, so every test has its own temporary directory.
// Within one test the directory is shared by all the runs of a table.
class LearnCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    train_ = training_set;
    // Only the name is made here, not the file. A file found under it after a run was therefore
    // written by the learner.
    model_ = dir_.file("model.dat");
  }

  // "TRAIN" and "MODEL" stand for the files of the temporary directory.
  std::vector<std::string> resolve(std::vector<std::string> args) const {
    // Only an argument that equals the word as a whole is replaced. The list is taken by value, so
    // the tables keep their placeholders.
    for (auto& a : args) {
      if (a == "TRAIN") a = train_;
      if (a == "MODEL") a = model_;
    }
    return args;
  }

  temp_dir dir_;
  std::string train_;
  std::string model_;
};

TEST(LearnHelp, HelpTextMatchesTheGoldenCopy) {
  // The messages expected below are put together from this text. Were it empty, they would no
  // longer tell whether the help was printed.
  ASSERT_FALSE(help_text().empty());
  const auto r = run_learn({"-?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, help_text());
}

TEST(LearnHelp, HelpShowsTheApplicationsLossFunctions) {
  const std::string& h = help_text();
  const auto section = h.find(
      "Application-Specific Options:\n"
      "\nThe following loss functions can be selected with the -l option:\n"
      "     1  IPS-weighted rank of relevant documents.\n\n");
  // Asserted first because the comparison of positions below would mean nothing with npos, the
  // largest position there is.
  ASSERT_NE(section, std::string::npos);
  // The pager stands between the options and the literature.
  EXPECT_LT(section, h.find(more));
  EXPECT_LT(h.find(more), h.find("[5]", h.find(more)));
}

struct exit_case {
  std::vector<std::string> args;
  int status;
  std::string out;  // the whole standard output
};

// The ending for most bad parameters: the message, a pause at the pager, then the help. The help
// text holds a pager mark of its own further down.
std::string stop(const std::string& message) { return message + more + help_text(); }

// The ending without the pause, used for unknown options and for texts that are too long.
std::string refuse(const std::string& message) { return message + help_text(); }

// These four messages recur in the table below, so each is put together once.
const std::string not_enough = stop("\nNot enough input parameters!\n\n");
const std::string missing_c = stop("\nYou have to specify a value for the parameter '-c' (C>0)!\n\n");
const std::string bad_algorithm = stop("\nAlgorithm type must be either '0', '1', '2', '3', '4', or '9'!\n\n");
const std::string bad_batch = stop("\nThe batch size must be in the interval ]0,100]!\n\n");

TEST_F(LearnCommandLine, ErrorsAndHelpEndTheProcessWithTheirTextAndStatus) {
  // One character over the limit of 1999 for file names.
  const std::string long_name(2000, 'f');
  const std::string long_option = "--" + std::string(298, 'x');  // 300 characters
  // Rows with two faults fix the order of the tests. "-q 1 -h 0" without C reports the QP size, so
  // the ranges come before C. "-c -1 -w 5" reports C, "-w -1 -e 0" the algorithm, "-w 4 -f 0 -b 0"
  // the cache size, "-p 3 -o 3" the slack norm and "-o 0 -t 5" the loss type. "--x" without C
  // still reports C, since the application's options come last.
  const std::vector<exit_case> cases = {
      // Too few arguments, also an option without its value.
      {{}, 1, not_enough},
      {{"-c", "1"}, 1, not_enough},
      {{"-c"}, 1, not_enough},
      {{"-c", "1", "-v"}, 1, not_enough},
      // Validation, in its order.
      {{"-q", "1", "-c", "1", "TRAIN"}, 1,
       stop("\nMaximum size of QP-subproblems not in valid range: 1 [2..]\n")},
      {{"-q", "1", "-h", "0", "TRAIN"}, 1,
       stop("\nMaximum size of QP-subproblems not in valid range: 1 [2..]\n")},
      {{"-q", "5", "-n", "6", "-c", "1", "TRAIN"}, 1,
       stop("\nMaximum size of QP-subproblems [5] must be larger than the number of\n"
            "new variables [6] entering the working set in each iteration.\n")},
      {{"-h", "0", "TRAIN"}, 1,
       stop("\nMaximum number of iterations for shrinking not in valid range: 0 [1,..]\n")},
      {{"-q", "10001", "-c", "1", "TRAIN"}, 1,
       stop("\nMaximum size of QP-subproblems not in valid range: 10001 [2..10000]\n")},
      {{"-m", "-1", "-c", "1", "TRAIN"}, 1,
       stop("\nSize of the kernel cache not in valid range: -1 [0..1048576]\n")},
      {{"-m", "1048577", "-c", "1", "TRAIN"}, 1,
       stop("\nSize of the kernel cache not in valid range: 1048577 [0..1048576]\n")},
      {{"-#", "-1", "-c", "1", "TRAIN"}, 1,
       stop("\nNumber of iterations without progress not in valid range: -1 [0..]\n")},
      {{"TRAIN"}, 1, missing_c},
      // C = 0 would leave every bound 0 (or not a number with the default).
      {{"-c", "0", "TRAIN"}, 1, missing_c},
      {{"-c", "-1", "-w", "5", "TRAIN"}, 1, missing_c},
      {{"--x", "1", "TRAIN"}, 1, missing_c},
      {{"-c", "1", "-w", "5", "TRAIN"}, 1, bad_algorithm},
      {{"-c", "1", "-w", "6", "TRAIN"}, 1, bad_algorithm},
      {{"-c", "1", "-w", "-1", "-e", "0", "TRAIN"}, 1, bad_algorithm},
      {{"-c", "1", "-e", "0", "TRAIN"}, 1, stop("\nThe epsilon parameter must be greater than zero!\n\n")},
      {{"-c", "1", "-e", "-0.5", "TRAIN"}, 1, stop("\nThe epsilon parameter must be greater than zero!\n\n")},
      {{"-c", "1", "-w", "4", "-f", "0", "-b", "0", "TRAIN"}, 1, stop("\nThe cache size must be at least 1!\n\n")},
      {{"-c", "1", "-w", "4", "-b", "0", "TRAIN"}, 1, bad_batch},
      {{"-c", "1", "-w", "4", "-b", "150", "TRAIN"}, 1, bad_batch},
      {{"-c", "1", "-w", "4", "-b", "100.5", "TRAIN"}, 1, bad_batch},
      {{"-c", "1", "-p", "3", "-o", "3", "TRAIN"}, 1,
       stop("\nThe norm of the slacks must be either 1 (L1-norm) or 2 (L2-norm)!\n\n")},
      {{"-c", "1", "-o", "0", "-t", "5", "TRAIN"}, 1,
       stop("\nThe loss type must be either 1 (slack rescaling) or 2 (margin rescaling)!\n\n")},
      {{"-c", "1", "-t", "5", "TRAIN"}, 1,
       stop("\nKernel type 5 is reserved for internal use and cannot be chosen with '-t'!\n\n")},
      // Unknown options stop at once, without the pager.
      {{"-x", "1", "-c", "1", "TRAIN"}, 1, refuse("\nUnrecognized option -x!\n\n")},
      {{"-c", "1", "-xyz"}, 1, refuse("\nUnrecognized option -xyz!\n\n")},
      {{"-", "TRAIN"}, 1, refuse("\nUnrecognized option -!\n\n")},
      // The application refuses "--" options only after every other test passed.
      {{"--x", "1", "-c", "1", "TRAIN", "MODEL"}, 1, "\nUnrecognized option --x!\n\n"},
      {{"-c", "1", "--foo", "bar", "--baz", "1", "TRAIN"}, 1, "\nUnrecognized option --foo!\n\n"},
      {{"--helpme", "1", "-c", "1", "TRAIN"}, 1, "\nUnrecognized option --helpme!\n\n"},
      {{"--clip", "2", "--eval", "full", "-c", "1", "TRAIN"}, 1, "\nUnrecognized option --eval!\n\n"},
      {{"--clip", "0", "-c", "1", "TRAIN"}, 1,
       "\nThe propensity clip must be a finite number above 0 (--clip 0)!\n\n"},
      {{"--clip", "-3", "-c", "1", "TRAIN"}, 1,
       "\nThe propensity clip must be a finite number above 0 (--clip -3)!\n\n"},
      {{"--clip", "inf", "-c", "1", "TRAIN"}, 1,
       "\nThe propensity clip must be a finite number above 0 (--clip inf)!\n\n"},
      {{"--clip", "nan", "-c", "1", "TRAIN"}, 1,
       "\nThe propensity clip must be a finite number above 0 (--clip nan)!\n\n"},
      {{"--clip", "5x", "-c", "1", "TRAIN"}, 1,
       "\nThe propensity clip must be a finite number above 0 (--clip 5x)!\n\n"},
      {{"--threads", "", "-c", "1", "TRAIN"}, 1,
       "\nThe number of threads must be a whole number from 0 to 1024 (--threads )!\n\n"},
      {{"-c", "1", "--line-search", "1", "--foo", "bar", "TRAIN"}, 1, "\nUnrecognized option --foo!\n\n"},
      {{"-c", "1", "--foo", "bar", "--line-search", "1", "TRAIN"}, 1, "\nUnrecognized option --foo!\n\n"},
      {{"-c", "1", "--line-search", "2", "TRAIN"}, 1, "\nThe value of --line-search must be 0 or 1!\n\n"},
      {{"-c", "1", "--line-search", "yes", "TRAIN"}, 1, "\nThe value of --line-search must be 0 or 1!\n\n"},
      // Help and version.
      {{"-?"}, 0, help_text()},
      {{"-?", "-c", "1", "TRAIN"}, 0, help_text()},
      {{"-c", "1", "-?"}, 0, help_text()},
      {{"-?x", "1", "-x"}, 0, help_text()},
      {{"--help"}, 0, help_text()},
      {{"-c", "1", "--help", "TRAIN"}, 0, help_text()},
      {{"--version"}, 0, "korvan_learn V1.00\n"},
      // Texts that do not fit their buffers.
      {{"-c", "1", long_name}, 1,
       refuse("\nThe example file name is too long (at most 1999 characters)!\n\n")},
      {{"-c", "1", "TRAIN", long_name}, 1,
       refuse("\nThe model file name is too long (at most 1999 characters)!\n\n")},
      {{"-u", std::string(50, 'u'), "-c", "1", "TRAIN"}, 1,
       refuse("\nThe parameter of the user defined kernel (-u) is too long (at most 49 characters)!\n\n")},
      {{"-u", "two\nlines", "-c", "1", "TRAIN"}, 1,
       refuse("\nThe parameter of the user defined kernel (-u) must not contain a line end!\n\n")},
      {{"-a", std::string(200, 'a'), "-c", "1", "TRAIN"}, 1,
       refuse("\nThe alpha file name (-a) is too long (at most 199 characters)!\n\n")},
      {{long_option, "1", "-c", "1", "TRAIN"}, 1,
       refuse("\nAn application option name is too long (at most 299 characters)!\n\n")},
      {{"--x", std::string(300, 'v'), "-c", "1", "TRAIN"}, 1,
       refuse("\nThe value of the application option --x is too long (at most 299 characters)!\n\n")},
      // At their limits they fit, and only the application refuses them.
      {{long_option.substr(0, 299), std::string(299, 'v'), "-c", "1", "TRAIN"}, 1,
       "\nUnrecognized option " + long_option.substr(0, 299) + "!\n\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Arguments of up to 2000 characters are cut to 40 in the trace, to keep a failure readable.
    for (const auto& a : c.args) shown += (a.size() > 40 ? a.substr(0, 40) + "..." : a) + " ";
    SCOPED_TRACE("arguments: " + shown);
    const auto r = run_learn(resolve(c.args));
    EXPECT_EQ(r.status, c.status);
    // The whole output is compared, so an extra line, a missing pager mark or help where there
    // should be none fails the row.
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(std::filesystem::exists(model_)) << "no model may be written";
  }
}

TEST_F(LearnCommandLine, ApplicationOptionsAreCountedUpToTheirLimit) {
  // Adds `count` options with a value each in front of a line that is valid by itself, so the
  // number of application options is the only thing that varies.
  auto with_options = [&](int count) {
    std::vector<std::string> args;
    for (int k = 0; k < count; ++k) {
      args.push_back("--o" + std::to_string(k));
      args.push_back("v");
    }
    for (const char* a : {"-c", "1", "TRAIN"}) args.push_back(a);
    return run_learn(resolve(args));
  };
  // Ten options fit the limit. The application then refuses the first of them, --o0, with its bare
  // message and no help.
  const auto ten = with_options(10);
  EXPECT_EQ(ten.status, 1);
  EXPECT_EQ(ten.out, "\nUnrecognized option --o0!\n\n");
  // The eleventh is refused while the line is still being read, so the error is about the number
  // of options and carries the help text.
  const auto eleven = with_options(11);
  EXPECT_EQ(eleven.status, 1);
  EXPECT_EQ(eleven.out, refuse("\nToo many application options (at most 10 \"--\" options)!\n\n"));
}

// These pass every test of the command line and go on to read the training set.
TEST_F(LearnCommandLine, AcceptedCommandLinesGoOnToReading) {
  // The rows sit on the edges of the allowed ranges: 10000 and 2 for -q, 1048576 and 0 for -m, and
  // -n equal to -q. Cache size 0 and batch sizes 0 and 150 pass here but are refused with "-w 4",
  // so these ranges are tested for that algorithm only.
  const std::vector<std::vector<std::string>> cases = {
      {"-c", "0.001", "-q", "10000", "-m", "1048576", "-#", "2147483647", "TRAIN", "MODEL"},
      {"-c", "1", "-m", "0", "-#", "0", "TRAIN", "MODEL"},
      {"-c", "1", "-w", "9", "TRAIN", "MODEL"},
      {"-c", "1", "-w", "0", "TRAIN", "MODEL"},
      {"-c", "1", "-f", "0", "TRAIN", "MODEL"},
      {"-c", "1", "-b", "0", "TRAIN", "MODEL"},
      {"-c", "1", "-b", "150", "TRAIN", "MODEL"},
      {"-c", "1", "-w", "4", "-b", "100", "-f", "1", "TRAIN", "MODEL"},
      {"-c", "1", "-n", "1", "TRAIN", "MODEL"},
      {"-c", "1", "-q", "2", "-n", "2", "TRAIN", "MODEL"},
      {"-c", "1", "-h", "1", "-t", "4", "-p", "2", "-o", "1", "TRAIN", "MODEL"},
      {"-c", "1", "-u", std::string(49, 'u'), "-a", std::string(199, 'a'), "TRAIN", "MODEL"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += (a.size() > 40 ? a.substr(0, 40) + "..." : a) + " ";
    SCOPED_TRACE("arguments: " + shown);
    const auto r = run_learn(resolve(args));
    // The line ends in "done" once the set has been read, which is later than every test of the
    // command line. The exit status is left open, as the training that follows is not the subject
    // here.
    EXPECT_EQ(r.out.rfind("Reading training examples...done\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find(more), std::string::npos);
  }
}

// In-process parsing, for the values it stores.
struct parsed {
  // The starting values differ from every default, so a field the parser leaves untouched shows up
  // as "stale" or 42.
  std::string trainfile = "stale";
  std::string modelfile = "stale";
  int verbosity = 42;
  int struct_verbosity = 42;
  struct_learning_parms sparm;
  learning_parms lparm;
  kernel_parms kparm;
  int alg_type = 42;
};

parsed parse(std::vector<std::string> args) {
  // The name goes in before any pointer is taken: inserting moves the strings, and pointers
  // collected earlier would no longer be valid.
  args.insert(args.begin(), "korvan_learn");
  std::vector<char*> argv;
  // The parser takes char* and not const char*, which is why the arguments come by value: the
  // pointers lead to this function's own strings.
  for (auto& a : args) argv.push_back(a.data());
  // Ends the array with a null pointer as main's argv does. It is not counted in the length handed
  // over, which is args.size().
  argv.push_back(nullptr);
  parsed p;
  // Leftovers of an earlier use must not survive.
  p.sparm.tradeoff_c = 77;
  p.sparm.app_args = {"--old", "1"};
  p.sparm.app_arg_count = 2;
  p.lparm.max_qp_size = 77;
  p.kparm.custom = "old";
  // All results come back through pointers into `p`, which already holds old values at this point,
  // so the call has to reset what it does not set.
  read_input_parameters(static_cast<int>(args.size()), argv.data(), &p.trainfile, &p.modelfile,
                        &p.verbosity, &p.struct_verbosity, &p.sparm, &p.lparm, &p.kparm, &p.alg_type);
  return p;
}

TEST(ReadInputParameters, OnlyTheExampleFileGivenLeavesEveryDefault) {
  // C has no default and must be given. Everything else checked below is left to the parser.
  const parsed p = parse({"-c", "1", "train.dat"});
  EXPECT_EQ(p.trainfile, "train.dat");
  EXPECT_EQ(p.modelfile, "korvan_model");
  // There are two verbosities with different defaults, one for the inner solver's output and one
  // for the structural learner's. They are set by -y and -v, as the next test shows.
  EXPECT_EQ(p.verbosity, 0);
  EXPECT_EQ(p.struct_verbosity, 1);
  EXPECT_EQ(p.alg_type, 3);

  EXPECT_EQ(p.sparm.epsilon, 0.001);
  EXPECT_EQ(p.sparm.new_constraint_batch, 100);
  EXPECT_EQ(p.sparm.constraint_cache_size, 5);
  EXPECT_EQ(p.sparm.batch_size, 100.0);
  EXPECT_EQ(p.sparm.tradeoff_c, 1.0);
  EXPECT_TRUE(p.sparm.app_args.empty());
  // The count takes names and values separately, as the two leftovers "--old" and "1" counted as
  // 2, and it must fall to 0 together with the emptied list.
  EXPECT_EQ(p.sparm.app_arg_count, 0);
  EXPECT_EQ(p.sparm.slack_norm, 1);
  EXPECT_EQ(p.sparm.loss_type, 2);
  EXPECT_EQ(p.sparm.loss_function, 1);
  EXPECT_EQ(p.sparm.num_features, -1);

  EXPECT_EQ(p.lparm.max_qp_size, 10);
  EXPECT_EQ(p.lparm.new_vars_in_qp, 0);
  EXPECT_EQ(p.lparm.kernel_cache_mb, 40);
  EXPECT_EQ(p.lparm.iter_to_shrink, 100);
  EXPECT_EQ(p.lparm.max_iterations, 100000);
  EXPECT_EQ(p.lparm.alpha_file, "");
  EXPECT_EQ(p.lparm.prediction_file, "trans_predictions");

  EXPECT_EQ(p.kparm.kernel_type, 0);
  EXPECT_EQ(p.kparm.degree, 3);
  EXPECT_EQ(p.kparm.rbf_gamma, 1.0);
  EXPECT_EQ(p.kparm.coef_lin, 1.0);
  EXPECT_EQ(p.kparm.coef_const, 1.0);
  EXPECT_EQ(p.kparm.custom, "empty");
}

TEST(ReadInputParameters, EveryOptionReachesItsField) {
  // Each value differs from its default, so a field that matches was really written. "-cfoo" sets
  // C, which shows that only the letter after the dash decides here.
  const parsed p = parse({"-v", "3", "-y", "2", "-cfoo", "2", "-p", "2", "-o", "1", "-l", "2",
                          "-w", "4", "-e", "0.5", "-k", "2.7", "-f", "7", "-b", "50.5", "-n", "3",
                          "-q", "20", "-m", "64", "-h", "7", "-#", "77", "-t", "1", "-d", "4",
                          "-g", "0.25", "-s", "2.5", "-r", "-1.5", "-u", "abc", "-a", "alphas.txt",
                          "train.dat", "model.dat", "ignored.dat"});
  // The first two names are the example and the model file. The third, "ignored.dat", changes
  // neither.
  EXPECT_EQ(p.trainfile, "train.dat");
  EXPECT_EQ(p.modelfile, "model.dat");
  EXPECT_EQ(p.struct_verbosity, 3);
  EXPECT_EQ(p.verbosity, 2);
  EXPECT_EQ(p.sparm.tradeoff_c, 2.0);
  EXPECT_EQ(p.sparm.slack_norm, 2);
  EXPECT_EQ(p.sparm.loss_type, 1);
  EXPECT_EQ(p.sparm.loss_function, 2);
  EXPECT_EQ(p.alg_type, 4);
  EXPECT_EQ(p.sparm.epsilon, 0.5);
  // The field is a double, but the option is read as a whole number, so 2.7 is cut to 2. The batch
  // size just below keeps its fraction.
  EXPECT_EQ(p.sparm.new_constraint_batch, 2.0);
  EXPECT_EQ(p.sparm.constraint_cache_size, 7);
  EXPECT_EQ(p.sparm.batch_size, 50.5);
  EXPECT_EQ(p.lparm.new_vars_in_qp, 3);
  EXPECT_EQ(p.lparm.max_qp_size, 20);
  EXPECT_EQ(p.lparm.kernel_cache_mb, 64);
  EXPECT_EQ(p.lparm.iter_to_shrink, 7);
  EXPECT_EQ(p.lparm.max_iterations, 77);
  EXPECT_EQ(p.kparm.kernel_type, 1);
  EXPECT_EQ(p.kparm.degree, 4);
  EXPECT_EQ(p.kparm.rbf_gamma, 0.25);
  EXPECT_EQ(p.kparm.coef_lin, 2.5);
  EXPECT_EQ(p.kparm.coef_const, -1.5);
  EXPECT_EQ(p.kparm.custom, "abc");
  EXPECT_EQ(p.lparm.alpha_file, "alphas.txt");
}

TEST(ReadInputParameters, NumbersAreReadLikeTheCLibraryConversions) {
  struct number_case {
    const char* option;
    const char* value;
    double stored;
  };
  // Leading blanks and a plus sign are skipped and reading stops at the first character that does
  // not fit: " +12x" gives 12 and " -2.5e1z" gives -25. Text without a number gives 0. A number
  // beyond int is held at the limit, so 99999999999 becomes INT_MAX and does not wrap.
  const number_case cases[] = {
      {"-k", "2.7", 2.0},        {"-k", "-3", -3.0},       {"-k", " +12x", 12.0},
      {"-q", "  12abc", 12},     {"-d", "abc", 0},         {"-d", "-4", -4},
      {"-d", "99999999999", INT_MAX}, {"-d", "-99999999999", INT_MIN},
      {"-g", "1e-3", 0.001},     {"-g", " -2.5e1z", -25.0}, {"-s", "x", 0.0},
      {"-c", ".5", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    // The valid C comes first and the option under test after it. For the row that tests -c itself
    // the later value wins, so 0.5 is stored and not 1.
    const parsed p = parse({"-c", "1", c.option, c.value, "train.dat"});
    // The letter picks the field to read. The whole numbers among them become doubles without
    // loss, so one comparison serves all; a letter not listed here would end at C.
    const double stored = c.option[1] == 'k'   ? p.sparm.new_constraint_batch
                          : c.option[1] == 'q' ? p.lparm.max_qp_size
                          : c.option[1] == 'd' ? p.kparm.degree
                          : c.option[1] == 'g' ? p.kparm.rbf_gamma
                          : c.option[1] == 's' ? p.kparm.coef_lin
                                               : p.sparm.tradeoff_c;
    EXPECT_EQ(stored, c.stored);
  }
}

TEST(ReadInputParameters, TextsAtTheirLimitsAreKeptWhole) {
  // The limits are 1999 characters for both file names, 49 for the kernel text and 199 for the
  // alpha file. One character more is refused in the table of errors above, so the two tests fix
  // each limit from both sides.
  const std::string name(1999, 'n');
  const parsed p = parse({"-c", "1", "-u", std::string(49, 'u'), "-a", std::string(199, 'a'), name, name});
  EXPECT_EQ(p.trainfile, name);
  EXPECT_EQ(p.modelfile, name);
  EXPECT_EQ(p.kparm.custom, std::string(49, 'u'));
  EXPECT_EQ(p.lparm.alpha_file, std::string(199, 'a'));
}

}  // namespace
}  // namespace korvan
