// The library as an embedder uses it: in one process, the models, scores,
// figures and messages of the two programs, byte for byte, for trainings one
// after another and side by side on two threads.
#include "korvan/korvan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "api/ranking.h"
#include "common/sparse_vector.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using test::read_file;
using test::temp_dir;

// The counts asserted below (500 rankings, 5000 documents, highest feature 700) belong to this
// very file. The expected models are made from it by the program while the tests run, so no model
// bytes are kept here as constants.
const std::string train_file = std::string(KORVAN_EXAMPLES) + "/train.dat";
const std::string test_file = std::string(KORVAN_EXAMPLES) + "/test.dat";

// The learner's parameters for these options, read as the learner reads them.
learn_parameters parameters_of(const std::vector<std::string>& options) {
  // The pointers borrow from `options`, whose strings must stay alive and unmoved until the parser
  // returns. Slot 0 holds the program's name, as in main, and is counted in the length passed on.
  std::vector<const char*> argv{"korvan_learn"};
  for (const std::string& o : options) argv.push_back(o.c_str());
  // The parser demands an example file after the options and otherwise stops with "Not enough
  // input parameters!". The name is a filler: only the parameters are returned, and the tests
  // train on a set they have read themselves.
  argv.push_back("example_file");
  const learn_command cmd = parse_learn_command_line(static_cast<int>(argv.size()), argv.data());
  // Help is a result of the parser and not an error, so it has to be ruled out before the
  // parameters mean anything.
  EXPECT_EQ(cmd.what, learn_command::action::train);
  return cmd.parameters;
}

// The model korvan_learn writes for these options.
std::string program_model(const temp_dir& dir, const std::vector<std::string>& options, std::string* out = nullptr) {
  // The file names go last because the learner reads its options first, then the example file,
  // then the model file.
  std::vector<std::string> args = options;
  args.push_back(train_file);
  // Each call writes the same program.model in `dir`, so a second call replaces the first one's
  // file. The bytes are read back before returning, which lets a caller hold the models of two
  // option lists at once.
  args.push_back(dir.file("program.model"));
  const test::process_result r = test::run_learn(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (out) *out = r.out;
  return read_file(dir.file("program.model"));
}

// Two models count as equal when their files are equal. Going through the writer brings the
// library's model into the form korvan_learn leaves on disk, so the comparison covers both the
// training and the writing.
std::string model_bytes(const temp_dir& dir, const ranking_model& m, const std::string& name) {
  write_ranking_model(dir.file(name), m);
  return read_file(dir.file(name));
}

// The lines of `text` without the run times, which differ from run to run.
std::string without_times(const std::string& text) {
  std::istringstream in(text);
  // A line that contains "Runtime" anywhere is dropped whole. getline takes the line end off and
  // the loop puts one back, so a text without a final line end gains one; both sides of a
  // comparison therefore have to pass through here.
  std::string line, kept;
  while (std::getline(in, line))
    if (line.find("Runtime") == std::string::npos) kept += line + '\n';
  return kept;
}

// Entries 0 and 3 are also picked by position for the test on two threads, so a new case belongs
// at the end, or those two positions must be changed along with the order.
const std::vector<std::vector<std::string>> trainer_cases = {
    {"-c", "1"},                        // 1-slack, dual
    {"-c", "1", "-w", "2"},             // 1-slack, primal
    {"-c", "1", "-w", "4", "-b", "20"},  // 1-slack with the constraint cache
    {"-c", "1", "-w", "0"},             // n-slack
    {"-c", "1", "-w", "1"},             // n-slack with shrinking
};

TEST(Library, TrainingTwiceGivesTheProgramsModelAndTrace) {
  temp_dir dir;
  // One set serves all ten trainings, five option lists with two runs each. A trainer that changed
  // the set would show up as a different model or trace in a later run.
  const training_set set = read_training_set(train_file);
  EXPECT_EQ(set.ranking_count(), 500);
  EXPECT_EQ(set.document_count(), 5000);
  EXPECT_EQ(set.highest_feature(), 700);
  for (const auto& options : trainer_cases) {
    SCOPED_TRACE(options[options.size() - 1]);
    std::string printed;
    // The program runs in its own process and starts fresh for each option list. Equality with its
    // model thus also shows that nothing left over from earlier trainings in this process reaches
    // the result.
    const std::string expected = program_model(dir, options, &printed);
    const learn_parameters p = parameters_of(options);
    for (int run = 0; run < 2; ++run) {
      // Each run gets a new sink, so the text compared below is that of one training and not of
      // both.
      string_sink trace;
      const ranking_model m = train(set, p, trace);
      EXPECT_EQ(model_bytes(dir, m, "library.model"), expected) << "run " << run;
      // The trace is the program's, less the driver's own lines.
      EXPECT_EQ("Reading training examples...done\n" + without_times(trace.text()) + "Writing learned model...done\n",
                without_times(printed));
    }
  }
}

// A set read flat trains the linear 1-slack trainers to the model of the
// same set held in records, and refuses every other use.
TEST(Library, AFlatSetTrainsAsItsRecordsAndRefusesTheRest) {
  temp_dir dir;
  read_options flat;
  flat.flat = true;
  const training_set set = read_training_set(train_file, flat);
  const training_set records = read_training_set(train_file);
  EXPECT_EQ(set.document_count(), records.document_count());
  EXPECT_EQ(set.highest_feature(), records.highest_feature());
  EXPECT_EQ(set.pair_count(), records.pair_count());
  // These four stay with the linear kernel and the 1-slack trainers: the default one, the primal
  // one with a larger C, the line search, and the other loss function. The flat set must give the
  // same bytes as the records in each.
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {"-c", "1"}, {"-c", "10", "-w", "2"}, {"-c", "1", "--line-search", "1"}, {"-c", "1", "-l", "2"}}) {
    // C and the last value name the case: {"-c", "10", "-w", "2"} is traced as "10 2", and {"-c",
    // "1"} as "1 1".
    SCOPED_TRACE(options[1] + " " + options.back());
    const learn_parameters p = parameters_of(options);
    EXPECT_EQ(model_bytes(dir, train(set, p, silent_sink()), "flat.model"),
              model_bytes(dir, train(records, p, silent_sink()), "records.model"));
  }
  // Four different reasons to refuse: the n-slack trainer, the constraint cache, a kernel that is
  // not linear, and a higher verbosity. The parameters themselves parse without an error, so the
  // refusal has to come from train() once it meets the flat set.
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {"-c", "1", "-w", "0"}, {"-c", "1", "-w", "4"}, {"-c", "1", "-t", "2"}, {"-c", "1", "-v", "3"}}) {
    SCOPED_TRACE(options.back());
    try {
      (void)train(set, parameters_of(options), silent_sink());
      // ADD_FAILURE records the failure and goes on without throwing, so it is reached only when
      // train() returned a model.
      ADD_FAILURE() << "trained";
    } catch (const error& e) {
      // The set is well formed, so the error has to blame the parameters and not the input.
      EXPECT_EQ(e.kind(), error_kind::bad_parameter);
    }
  }
  // The model comes from the records and is a good one, which leaves the flat set as the only
  // reason for score() to throw.
  const ranking_model m = train(records, parameters_of({"-c", "1"}), silent_sink());
  EXPECT_THROW((void)score(m, set), error);
}

TEST(Library, TwoTrainingsOnTwoThreadsGiveTheProgramsModels) {
  temp_dir dir;
  // Both threads train on this one set. It is const and shared without a lock, so the trainers may
  // only read it.
  const training_set set = read_training_set(train_file);
  // The default 1-slack trainer runs beside the n-slack one, so the two threads are in different
  // training algorithms over the same data.
  const std::vector<std::string> a = trainer_cases[0], b = trainer_cases[3];
  const std::string expected_a = program_model(dir, a), expected_b = program_model(dir, b);
  // Traces of the same two trainings run one after the other. They are the reference for the
  // traces written side by side further down.
  string_sink alone_a, alone_b;
  (void)train(set, parameters_of(a), alone_a);
  (void)train(set, parameters_of(b), alone_b);
  // The models and sinks are declared before the threads that fill them by reference. Each is
  // written by one thread only and read here after that thread is joined, so they need no lock.
  ranking_model ma, mb;
  string_sink trace_a, trace_b;
  std::thread ta([&] { ma = train(set, parameters_of(a), trace_a); });
  std::thread tb([&] { mb = train(set, parameters_of(b), trace_b); });
  // Both joins must come before the first comparison: they make the threads' writes visible here,
  // and a std::thread destroyed while still joinable ends the process.
  ta.join();
  tb.join();
  EXPECT_EQ(model_bytes(dir, ma, "a.model"), expected_a);
  EXPECT_EQ(model_bytes(dir, mb, "b.model"), expected_b);
  // Each run's trace went to its own sink, whole.
  EXPECT_EQ(without_times(trace_a.text()), without_times(alone_a.text()));
  EXPECT_EQ(without_times(trace_b.text()), without_times(alone_b.text()));
}

TEST(Library, ScoresAndFiguresAreTheClassifiers) {
  temp_dir dir;
  const std::string model_file = dir.file("model");
  // ASSERT and not EXPECT, because the classifier and read_ranking_model below both need the model
  // file this run leaves.
  ASSERT_EQ(test::run_learn({"-c", "1", train_file, model_file}).status, 0);
  const test::process_result r = test::run_classify({test_file, model_file, dir.file("predictions")});
  ASSERT_EQ(r.status, 0) << r.err;

  const ranking_model m = read_ranking_model(model_file);
  read_options reading;
  // The set is cut at the model's highest feature, so words the model has seen nothing of are left
  // out while reading.
  reading.max_feature = m.highest_feature();
  const training_set set = read_training_set(test_file, reading);
  const std::vector<double> scores = score(m, set);
  std::string lines;
  // The predictions file holds one score a line with eight decimals. Printing the library's
  // doubles in the same format allows a comparison of the whole file as text, which checks the
  // order of the documents as well.
  for (double s : scores) {
    char text[64];
    std::snprintf(text, sizeof text, "%.8f\n", s);
    lines += text;
  }
  EXPECT_EQ(lines, read_file(dir.file("predictions")));
  // The same scores on one thread and on several.
  EXPECT_EQ(score(m, set, 1), scores);
  // Exact equality of doubles, not a tolerance: the number of threads may change who computes a
  // score but not a single bit of it.
  EXPECT_EQ(score(m, set, 3), scores);

  // A trained model scores as the same model read back does, also when
  // copies of it first score on two threads at once (its dense weights are
  // summed on first use) while a third asks for its other figures.
  const ranking_model trained = train(read_training_set(train_file), parameters_of({"-c", "1"}), silent_sink());
  std::vector<double> first, second;
  // The `highest` variable is written by the third thread alone and `first` and `second` by one
  // thread each; all three are read after the joins.
  long highest = 0;
  // The copy is made on this thread while the lambda is built, not inside the new thread. The copy
  // for `tb` can therefore be taken while `ta` is already scoring with its own, which is a case a
  // shared lazy sum has to bear.
  std::thread ta([&, copy = trained] { first = score(copy, set, 1); });
  std::thread tb([&, copy = trained] { second = score(copy, set, 1); });
  // This thread uses `trained` itself and not a copy. The linear kernel has type 0, so adding
  // kernel_type() leaves the sum at the highest feature, which is what the comparison after the
  // joins expects.
  std::thread tc([&] {
    for (int i = 0; i < 1000; ++i) highest = std::max(highest, trained.highest_feature() + trained.kernel_type());
  });
  ta.join();
  tb.join();
  tc.join();
  // The reference scores come from the model read back from its file, so bitwise equality also
  // means that the written form loses nothing that scoring needs.
  EXPECT_EQ(first, scores);
  EXPECT_EQ(second, scores);
  EXPECT_EQ(highest, m.highest_feature());
  EXPECT_EQ(score(trained, set), scores);

  const evaluation_report e = evaluate(m, set);
  // The classifier's report is rebuilt here from the evaluation's fields in the program's own
  // formats. The total is cast because its format is %d.
  char text[512];
  std::snprintf(text, sizeof text,
                "Average loss on test set: %.4f\n"
                "Zero/one-error on test set: %.2f%% (%ld correct, %ld incorrect, %d total)\n",
                e.average_loss, e.zero_one_error, e.correct, e.incorrect, static_cast<int>(e.total));
  // The text is searched for and not compared whole, since the classifier prints other lines
  // around it. Both texts are shown on failure.
  EXPECT_NE(r.out.find(text), std::string::npos) << text << r.out;
  // The format stops at "(via SNIPS", so what the classifier prints after these words is not
  // checked here.
  std::snprintf(text, sizeof text,
                "Total Num Swappedpairs  : %6.0f\nAvg Swappedpairs Percent: %6.2f\n"
                "Avg Rank of Positive Examples: %6.2f (via SNIPS",
                e.swapped_pairs, e.swapped_pairs_percent, e.average_rank);
  EXPECT_NE(r.out.find(text), std::string::npos) << text << r.out;
  // The other overload takes scores that are already there instead of a model. Fed with the scores
  // of the same model, it has to reach the same figures to the last bit.
  const evaluation_report again = evaluate(set, scores);
  EXPECT_EQ(again.average_loss, e.average_loss);
  EXPECT_EQ(again.swapped_pairs, e.swapped_pairs);
  EXPECT_EQ(again.average_rank, e.average_rank);
  // Three scores cannot stand for the documents of the test set, so the count has to be checked
  // and refused.
  EXPECT_THROW(evaluate(set, std::vector<double>(3)), error);
}

TEST(Library, LinearWeightsScoreTheDocuments) {
  const training_set set = read_training_set(train_file);
  const ranking_model m = train(set, parameters_of({"-c", "1"}), silent_sink());
  ASSERT_TRUE(m.is_linear());
  const std::vector<double> w = m.linear_weights();
  ASSERT_GT(w.size(), 1u);
  // Weights are indexed by feature number and features start at 1. Slot 0 is there but stays 0,
  // hence the one extra element: with a highest feature of 700 the vector has at most 701.
  ASSERT_LE(w.size(), static_cast<std::size_t>(m.highest_feature()) + 1);
  EXPECT_EQ(w[0], 0.0);
  // The first document of the file: its score is its words against w.
  std::ifstream in(train_file);
  std::string line;
  // The empty body is meant: the loop skips the comment lines at the top and leaves the first
  // document in `line`.
  while (std::getline(in, line) && line[0] == '#') {
  }
  std::istringstream tokens(line);
  std::string token;
  tokens >> token >> token;  // target, qid
  double sum = 0;
  while (tokens >> token) {
    // Every token after the query id is name:value. A "cost" token has to be passed over, because
    // std::stoul would throw on its name.
    const auto colon = token.find(':');
    if (token.compare(0, colon, "cost") == 0) continue;
    // The value goes through float because the library keeps words as floats. Read as a double,
    // 0.1 would differ from its float 0.10000000149 by about 1.5e-9, more than the tolerance below
    // allows at a weight of 1.
    sum += w[std::stoul(token.substr(0, colon))] * static_cast<float>(std::stod(token.substr(colon + 1)));
  }
  // Score 0 belongs to the first document, since scores keep the order of the file. A tolerance is
  // used here because this sum need not add and round in the library's order.
  EXPECT_NEAR(score(m, set)[0], sum, 1e-9);
}

// The address space of the process, in kB.
long mapped_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The test matches only at the start of a line. The 7 characters of "VmSize:" are cut off, and
  // std::stol then skips the blanks and stops before the unit. The result is 0 when there is no
  // such line.
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return 0;
}

// AddressSanitizer keeps freed memory in quarantine, so the address space
// grows with every set read under it, whatever the sets give back.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of the sanitizer through __has_feature. It is asked in a nested #if because a
// preprocessor without that macro could not parse the call in the outer condition.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// A set owns the words of its documents: an embedder that reads many sets
// one after another does not keep the words of all of them.
TEST(Library, ASetGivesItsWordsBackWithIt) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
  { const training_set warm = read_training_set(train_file); }
  // Measured after one set has been read and destroyed in its own block, so what the first read
  // sets up once for the whole process is already counted.
  const long before = mapped_kb();
  // Each set dies at the end of its turn. The bound below is 16 MiB, well under the 40 MiB that
  // twenty sets would hold if they kept their words, yet with room for the allocator's own growth.
  for (int i = 0; i < 20; ++i) {
    const training_set set = read_training_set(train_file);
    EXPECT_EQ(set.document_count(), 5000);
  }
  // Each set maps at least 2 MiB of words: 40 MiB if none came back.
  EXPECT_LT(mapped_kb() - before, 16 * 1024);
}

// The documents of an example file as arrays.
struct arrays {
  // Offsets in the compressed row form: the words of document k lie from indptr[k] up to, but not
  // including, indptr[k + 1]. The leading 0 makes the vector one longer than the number of
  // documents, also when there are none.
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> values, targets;
  std::vector<std::int64_t> qids;
  std::vector<double> costs;

  void add(double target, long qid, double cost, const std::vector<std::pair<int, double>>& words) {
    targets.push_back(target);
    qids.push_back(qid);
    costs.push_back(cost);
    for (const auto& [f, v] : words) {
      indices.push_back(f);
      values.push_back(v);
    }
    // The end of this document is the start of the next. Documents of 2, 0 and 1 words give 0, 2,
    // 2, 3, so an empty document is a repeated offset.
    indptr.push_back(static_cast<std::int64_t>(indices.size()));
  }
  training_set make(const read_options& options = {}) const {
    return make_training_set(indptr, indices, values, targets, qids, costs, options);
  }
};

arrays arrays_of_file(const std::string& file) {
  arrays a;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream tokens(line);
    std::string token;
    // A line without a cost or query id keeps these values. They have to agree with what the file
    // reader assumes, because sets built from the arrays are compared with sets and messages from
    // the file.
    double target = 0, cost = 1;
    long qid = 0;
    std::vector<std::pair<int, double>> words;
    tokens >> target;
    while (tokens >> token) {
      const auto colon = token.find(':');
      const std::string name = token.substr(0, colon), value = token.substr(colon + 1);
      if (name == "qid") qid = std::stol(value);
      else if (name == "cost") cost = std::stod(value);
      else words.emplace_back(std::stoi(name), std::stod(value));
    }
    a.add(target, qid, cost, words);
  }
  return a;
}

TEST(Library, ArraysTrainAsTheFileDoes) {
  temp_dir dir;
  const std::string expected = program_model(dir, {"-c", "1"});
  // The arrays are a temporary and are gone at the end of this statement, while the set is trained
  // on afterwards. The set must therefore hold its own copy of the data and no views into these
  // vectors.
  const training_set set = arrays_of_file(train_file).make();
  EXPECT_EQ(set.ranking_count(), 500);
  EXPECT_EQ(model_bytes(dir, train(set, parameters_of({"-c", "1"}), silent_sink()), "arrays.model"), expected);
  // Arrays make records, also when a flat set is asked for: such a set scores.
  read_options flat;
  flat.flat = true;
  const training_set records = arrays_of_file(train_file).make(flat);
  EXPECT_EQ(records.document_count(), 5000);
  // A flat set would make score() throw, so getting 5000 scores shows that the set holds records
  // although flat was asked for.
  EXPECT_EQ(score(train(records, parameters_of({"-c", "1"}), silent_sink()), records).size(), 5000U);
}

// The report of the error the library raises for a call; `err` gets the
// part the programs print on standard error.
std::string report_of(const std::function<void()>& call, error_kind* kind = nullptr, std::string* err = nullptr) {
  try {
    // Only korvan's error is caught below. An exception of another type leaves the helper and
    // fails the test that called it.
    call();
  } catch (const error& e) {
    if (kind) *kind = e.kind();
    EXPECT_EQ(e.status(), 1);
    // The text is appended, so the caller has to pass an empty string. With several parts for
    // standard error they are joined in the order they were raised.
    if (err)
      for (const error_part& part : e.parts())
        if (part.stream == error_stream::standard_error) *err += part.text;
    return e.report();
  }
  // Reached only when the call returned normally. The empty string returned then also fails the
  // caller's comparison, which names the message that was expected.
  ADD_FAILURE() << "no error";
  return std::string();
}

TEST(Library, BadSetsRaiseTheReadersMessagesAndTheProcessGoesOn) {
  temp_dir dir;
  struct row {
    const char* name;
    std::string content;
    std::string message;
  };
  // In the second row the query id falls from 2 to 1 at the third document, and the message gives
  // the position as 2. The arrays built from the same text have to report that same position
  // although they have no lines.
  const std::vector<row> rows = {
      {"two relevant documents", "1 qid:1 1:1\n2 qid:1 cost:1 1:2\n",
       "Multiple relevant documents were found in qid 1.\nERROR: Only one relevant doc per qid allowed.\n"},
      {"falling query ids", "1 qid:2 cost:1 1:1\n0 qid:2 1:2\n1 qid:1 cost:1 1:1\n0 qid:1 2:1\n",
       "ERROR: Query ID's in data file have to be in increasing order (line 2)!\n"},
      {"no propensity", "1 qid:1 cost:0 1:1\n0 qid:1 1:2\n", "ERROR: Missing propensity weight in qid 1\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write("bad.dat", c.content);
    error_kind kind{};
    EXPECT_EQ(report_of([&] { (void)read_training_set(file); }, &kind), c.message);
    EXPECT_EQ(kind, error_kind::bad_input);
    // The program prints the same text.
    const test::process_result r = test::run_learn({"-c", "1", file, dir.file("model")});
    EXPECT_EQ(r.status, 1);
    // The program announces the reading before it starts, so its output is that announcement,
    // without the "done", followed by the library's message.
    EXPECT_EQ(r.out, "Reading training examples..." + c.message);
    // The same documents as arrays.
    const arrays a = arrays_of_file(file);
    EXPECT_EQ(report_of([&] { (void)a.make(); }), c.message);
  }
  // This fault is kept out of the table because its report is split over two streams, while the
  // rows above compare the report with standard output alone.
  const std::string line_error = dir.write("bad.dat", "1 qid:1 cost:1 x:1\n");
  error_kind kind{};
  std::string err;
  const std::string report = report_of([&] { (void)read_training_set(line_error); }, &kind, &err);
  EXPECT_EQ(kind, error_kind::bad_input);
  EXPECT_EQ(err, "Cannot parse feature/value pair!!!\n: Success\n");
  const test::process_result r = test::run_learn({"-c", "1", line_error, dir.file("model")});
  EXPECT_EQ(r.err, err);
  // The report joins the parts of both streams, the one for standard error first. Cutting off as
  // many characters as `err` has leaves what the program prints on standard output.
  EXPECT_EQ(r.out, "Reading training examples..." + report.substr(err.size()));

  EXPECT_EQ(report_of([&] { (void)read_training_set(dir.file("missing")); }, &kind),
            dir.file("missing") + ": No such file or directory\n");
  EXPECT_EQ(kind, error_kind::io);
  EXPECT_EQ(report_of([] { (void)read_ranking_model("/nonexistent/model"); }, &kind),
            "/nonexistent/model: No such file or directory\n");
  // The two arrays disagree: a single offset describes no document, but there is one target. Empty
  // arrays that do agree get a message of their own, checked next.
  EXPECT_THROW(make_training_set(std::vector<std::int64_t>{0}, {}, {}, std::vector<double>{1.0}, {}, {}), error);
  EXPECT_EQ(report_of([] { (void)arrays{}.make(); }), "ERROR: no examples in the arrays\n");
  // And the process goes on: a good set trains after all that.
  EXPECT_NO_THROW(train(read_training_set(train_file), parameters_of({"-c", "1"}), silent_sink()));
}

// Hostile arrays: each gives what an example file of the same content gives
// (written so that its numbers read back as the same doubles), the same set
// or the same error, part for part, for every array type and thread count.
namespace hostile {

// Query ids and feature numbers are 64 bits wide and costs are doubles here, wider than what a set
// keeps, so that a row can hold numbers that must be refused.
struct doc {
  double target;
  std::int64_t qid;
  double cost;
  std::vector<std::pair<std::int64_t, double>> words;
};

template <class T>
void append_number(std::string* text, T v) {
  // to_chars writes the shortest text that reads back as the same double. It adds no terminating
  // null, so the text is taken up to r.ptr. A double needs at most 24 characters and a 64-bit
  // integer 20, so 32 suffice.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  text->append(buf, r.ptr);
}

// Words pass through the array's own types before they are printed, so the file holds what the
// arrays can hold: with float values 1e-50 is written as 0. The document {1, 1, 2, {{1, 0.5}, {3,
// -1.25}}} becomes "1 qid:1 cost:2 1:0.5 3:-1.25".
template <class Index, class Value>
std::string file_of(const std::vector<doc>& docs) {
  std::string text;
  for (const doc& d : docs) {
    append_number(&text, d.target);
    text += " qid:";
    append_number(&text, d.qid);
    text += " cost:";
    append_number(&text, d.cost);
    for (const auto& [f, v] : d.words) {
      text += ' ';
      append_number(&text, static_cast<Index>(f));
      text += ':';
      append_number(&text, static_cast<double>(static_cast<Value>(v)));
    }
    text += '\n';
  }
  return text;
}

// Everything of a set the trainers and the scorer read, exactly.
std::string describe(const training_set& set) {
  // Doubles are printed with %a, whose hexadecimal digits are exact. Two sets thus give the same
  // text only if their numbers agree in full, and -0.0 stays apart from 0.0.
  std::string text;
  char buf[200];
  std::snprintf(buf, sizeof buf, "%ld rankings %ld documents %ld highest %a pairs %a clip %ld clipped\n",
                set.ranking_count(), set.document_count(), set.highest_feature(), set.pair_count(),
                set.propensity_clip(), set.clipped_rankings());
  text += buf;
  for (const struct_example& ex : set.sample().examples) {
    std::snprintf(buf, sizeof buf, "ranking %d %a %a %a\n", ex.x.doc_count, ex.x.propensity, ex.y.propensity,
                  ex.y.loss);
    text += buf;
    // The documents of a ranking and its label's values and factors are parallel arrays, read with
    // the same index k.
    for (std::size_t k = 0; k < ex.x.docs.size(); ++k) {
      const document& d = *ex.x.docs[k];
      const svector& v = *d.vectors;
      std::snprintf(buf, sizeof buf, " doc %d %d %a %d %d %a %a [%s] %a %d:", d.docnum, d.qid, d.cost, d.sid,
                    d.gram_index, ex.y.values[k], ex.y.factors[k], v.comment.get(), v.factor, v.kernel_tag);
      text += buf;
      // The words have no stored count: a word with feature number 0 ends them. This is why 0
      // cannot be used as a feature number.
      for (const word* w = v.words.get(); w->featnum; ++w) {
        std::snprintf(buf, sizeof buf, " %d:%a", w->featnum, static_cast<double>(w->value));
        text += buf;
      }
      text += v.next ? " next\n" : "\n";
    }
  }
  return text;
}

// A set and an error both become text, so one comparison covers either outcome. An error begins
// with "error" and a set with its number of rankings, and check() tells the two apart by that
// beginning.
std::string outcome_of(const std::function<training_set()>& make) {
  try {
    return describe(make());
  } catch (const error& e) {
    std::string text = "error " + std::to_string(static_cast<int>(e.kind())) + " " + std::to_string(e.status());
    for (const error_part& part : e.parts())
      text += (part.stream == error_stream::standard_error ? "\n[err] " : "\n[out] ") + part.text;
    return text;
  }
}

template <class Offset, class Index, class Value>
training_set make(const std::vector<doc>& docs, const read_options& options) {
  // Zero-based arrays hold each feature number less one.
  const std::int64_t less = options.feature_base == 0 ? 1 : 0;
  std::vector<Offset> indptr{0};
  std::vector<Index> indices;
  std::vector<Value> values;
  std::vector<double> targets, costs;
  std::vector<std::int64_t> qids;
  for (const doc& d : docs) {
    targets.push_back(d.target);
    qids.push_back(d.qid);
    costs.push_back(d.cost);
    for (const auto& [f, v] : d.words) {
      // With base 0, feature 3 is stored as 2 and the forbidden feature 0 as -1. Either way
      // make_training_set has to arrive at the file's numbering, in its messages too.
      indices.push_back(static_cast<Index>(f - less));
      values.push_back(static_cast<Value>(v));
    }
    indptr.push_back(static_cast<Offset>(indices.size()));
  }
  return make_training_set(std::span<const Offset>(indptr), std::span<const Index>(indices),
                           std::span<const Value>(values), targets, qids, costs, options);
}

struct row {
  const char* name;
  std::vector<doc> docs;
  read_options options{};
  const char* message = nullptr;  // a part of the error both give; null for a set
};

// Reads the documents from a file once to learn the expected outcome, then builds them from arrays
// for each base and thread count and demands the same text.
template <class Offset, class Index, class Value>
void check(const temp_dir& dir, const row& c) {
  SCOPED_TRACE(std::string(c.name) + " / " + typeid(Offset).name() + typeid(Index).name() + typeid(Value).name());
  // A feature number that the type cannot hold is another case.
  for (const doc& d : c.docs)
    for (const auto& w : d.words)
      if (w.first != static_cast<Index>(w.first)) return;
  // The file is written anew for each choice of types, because file_of rounds the words to those
  // types first.
  const std::string file = dir.write("hostile.dat", file_of<Index, Value>(c.docs));
  const std::string expected = outcome_of([&] { return read_training_set(file, c.options); });
  // The file's own outcome is checked before it serves as the measure. Otherwise a row meant to
  // fail could pass with file and arrays both giving a set.
  if (c.message) EXPECT_NE(expected.find(c.message), std::string::npos) << expected;
  else EXPECT_EQ(expected.rfind("error", 0), std::string::npos) << expected;
  // Zero-based arrays (SciPy's column indices) give the same set, and are
  // refused in the file's numbering.
  for (int base : {1, 0})
    for (int threads : {1, 3, 7}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, base " + std::to_string(base));
      // A copy, since the row is const and is used again for the next thread count, base and
      // choice of types. The row's own cut, clip or grading is kept.
      read_options options = c.options;
      options.threads = threads;
      options.feature_base = base;
      EXPECT_EQ(outcome_of([&] { return make<Offset, Index, Value>(c.docs, options); }), expected);
    }
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

}  // namespace hostile

TEST(Library, HostileArraysGiveWhatTheFileGives) {
  using hostile::doc;
  using hostile::inf;
  using hostile::nan;
  temp_dir dir;
  // The r documents are the relevant ones of queries 1 and 2 and the n documents the others.
  // Together they form a valid set, so a row that adds one bad document has just that fault.
  const doc r1{1, 1, 2, {{1, 0.5}, {3, -1.25}}}, n1{0, 1, 1, {{2, 1}}};
  const doc r2{1, 2, 4, {{1, 1}}}, n2{0, 2, 1, {{1, 2}, {4, 1}}};
  // The bad document comes last, after a whole ranking and a relevant document, so it is not in
  // the first place a reader or a thread looks.
  const auto in_ranking = [&](doc bad) { return std::vector<doc>{r1, n1, r2, bad}; };
  const auto with_qid = [&](std::int64_t qid) {
    return std::vector<doc>{r1, n1, doc{1, qid, 1, {{1, 1}}}, doc{0, qid, 1, {}}};
  };
  read_options cut;
  cut.max_feature = 2;
  read_options clip;
  // The clip of 3 lies between the costs 2 and 4 of the two relevant documents.
  clip.propensity_clip = 3;
  read_options graded;
  graded.graded = true;
  // The "first fault" rows fix which of two faults is told. An infinite value stands before a
  // falling feature number on one line, and a repeated feature in the second document comes before
  // a bad target in the fourth. With several threads, the earliest fault in the order of the file
  // has to win, not the one found first.
  const std::vector<hostile::row> rows = {
      // Sets
      {"plain", {r1, n1, r2, n2}},
      {"query id 0, no features, odd numbers",
       {doc{2.5e300, 0, 1e-310, {{1, -0.0}, {2, 1e-40}, {3, 1e-50}, {9, 3.4e38}}}, doc{-7, 0, 1, {}},
        doc{1, 5, 0.1, {}}, doc{0, 5, 1, {{99999999, 1}}}}},
      {"a query id met again continues its ranking", {r1, n1, doc{0, 1, 1, {{5, 1}}}, r2, n2}},
      {"features beyond the cut", {r1, n1, doc{1, 2, 1, {{1, 1}, {3, 2}, {4, 5}}}, n2}, cut},
      {"propensities clipped", {r1, n1, r2, n2}, clip},
      {"graded", {r1, doc{3, 1, 0, {{2, 1}}}, doc{0, 1, 0, {}}, doc{2, 2, 1, {{1, 1}}}}, graded},
      // Lines that do not read
      {"target not a number", in_ranking(doc{nan, 2, 1, {{1, 1}}}), {}, "Line must start with a finite number"},
      {"target infinite", in_ranking(doc{-inf, 2, 1, {{1, 1}}}), {}, "Line must start with a finite number"},
      {"query id above 32 bits", with_qid(std::int64_t{1} << 31), {}, "Query-id must lie between"},
      {"query id below 32 bits", with_qid(-(std::int64_t{1} << 31) - 1), {}, "Query-id must lie between"},
      {"cost not a number", in_ranking(doc{0, 2, nan, {{1, 1}}}), {}, "Costs must be finite"},
      {"cost beyond a float", in_ranking(doc{0, 2, 1e39, {{1, 1}}}), {}, "Costs must be finite"},
      {"feature 0", in_ranking(doc{0, 2, 1, {{0, 1}}}), {}, "larger or equal to 1"},
      {"negative feature", in_ranking(doc{0, 2, 1, {{1, 1}, {-3, 1}}}), {}, "larger or equal to 1"},
      {"feature repeated", in_ranking(doc{0, 2, 1, {{2, 1}, {2, 1}}}), {}, "Features must be in increasing order"},
      {"features falling", in_ranking(doc{0, 2, 1, {{3, 1}, {2, 1}}}), {}, "Features must be in increasing order"},
      {"features falling beyond the cut", in_ranking(doc{0, 2, 1, {{1, 1}, {9, 1}, {5, 1}}}), cut,
       "Features must be in increasing order"},
      {"feature above the limit", in_ranking(doc{0, 2, 1, {{100000000, 1}}}), {}, "exceeds limit"},
      {"feature beyond 32 bits", in_ranking(doc{0, 2, 1, {{1, 1}, {std::int64_t{1} << 40, 1}}}), {},
       "exceeds limit"},
      {"value not a number", in_ranking(doc{0, 2, 1, {{1, nan}}}), {}, "Feature values must be finite"},
      {"value beyond a float", in_ranking(doc{0, 2, 1, {{1, 1}, {2, -1e39}}}), {}, "Feature values must be finite"},
      {"the first fault of a line", in_ranking(doc{0, 2, 1, {{1, 1}, {2, inf}, {1, 1}}}), {},
       "Feature values must be finite"},
      {"the first faulty document",
       {r1, doc{0, 1, 1, {{3, 1}, {3, 1}}}, r2, doc{nan, 2, 1, {}}}, {}, "Features must be in increasing order"},
      // Rankings that do not form
      {"negative query id", with_qid(-1), {}, "have to be positive"},
      {"query ids falling", {r2, n2, r1, n1}, {}, "increasing order (line 2)"},
      {"two relevant documents", in_ranking(doc{2, 2, 1, {}}), {}, "Only one relevant doc per qid"},
      {"no relevant document", {r1, n1, n2}, {}, "Missing propensity weight in qid 2"},
      {"relevant document of cost 0", in_ranking(doc{1, 3, 0, {}}), {}, "Missing propensity weight in qid 3"},
      {"the first ranking fault", {r1, doc{2, 1, 1, {}}, n2}, {}, "Only one relevant doc per qid"},
  };
  // A row with a feature number of 2^40 is left out by check() for 32-bit indices and runs with
  // the two 64-bit choices. No row has more than five documents, so seven threads are more than
  // there is work for.
  for (const hostile::row& c : rows) {
    hostile::check<std::int64_t, std::int32_t, double>(dir, c);
    hostile::check<std::int32_t, std::int64_t, float>(dir, c);
    hostile::check<std::int64_t, std::int64_t, double>(dir, c);
  }
}

TEST(Library, BadParametersRaiseTheLearnersMessages) {
  const training_set set = read_training_set(train_file);
  // The changes are plain function pointers, so the lambdas in the table cannot capture anything.
  struct row {
    const char* name;
    void (*change)(learn_parameters&);
    std::string message;
    usage_hint usage;
  };
  // Each row after the first sets C, because a missing C is an error by itself and would hide the
  // fault under test. The kernel text has 50 characters, one over the limit.
  const std::vector<row> rows = {
      {"no C", [](learn_parameters&) {}, "\nYou have to specify a value for the parameter '-c' (C>0)!\n\n",
       usage_hint::pause_then_help},
      {"algorithm", [](learn_parameters& p) { p.c = 1, p.algorithm = 5; },
       "\nAlgorithm type must be either '0', '1', '2', '3', '4', or '9'!\n\n", usage_hint::pause_then_help},
      {"qp size", [](learn_parameters& p) { p.c = 1, p.max_qp_size = 1; },
       "\nMaximum size of QP-subproblems not in valid range: 1 [2..]\n", usage_hint::pause_then_help},
      {"kernel text", [](learn_parameters& p) { p.c = 1, p.kernel.custom = std::string(50, 'u'); },
       "\nThe parameter of the user defined kernel (-u) is too long (at most 49 characters)!\n\n", usage_hint::help},
      {"application option", [](learn_parameters& p) { p.c = 1, p.app_options = {{"--x", "1"}}; },
       "\nUnrecognized option --x!\n\n", usage_hint::none},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    learn_parameters p;
    c.change(p);
    try {
      (void)train(set, p, silent_sink());
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::bad_parameter);
      EXPECT_EQ(e.report(), c.message);
      EXPECT_EQ(e.usage(), c.usage);
    }
  }
  // The learner prints the message of the same option first.
  const test::process_result r = test::run_learn({"-q", "1", "-c", "1", train_file}, "\n");
  EXPECT_EQ(r.status, 1);
  // The message is exactly 60 characters long with its two line ends. The rest of the output is
  // cut off here, because this fault also brings the pager and the help text.
  EXPECT_EQ(r.out.substr(0, 60), "\nMaximum size of QP-subproblems not in valid range: 1 [2..]\n");
}

TEST(Library, CommandLineReadsAsTheLearners) {
  // Everything but --x is valid here. The application's options are judged last, so the error
  // about --x shows that the rest of the line has passed.
  const char* argv[] = {"korvan_learn", "-c", "2", "-w", "0", "-t", "1", "-d", "2", "-h", "-9999",
                        "--x", "1", "in.dat", "out.model"};
  try {
    (void)parse_learn_command_line(15, argv);
    ADD_FAILURE() << "no error";
  } catch (const error& e) {
    EXPECT_EQ(e.report(), "\nUnrecognized option --x!\n\n");
    EXPECT_EQ(e.usage(), usage_hint::none);
  }
  const char* plain[] = {"korvan_learn", "-c", "2", "-w", "0", "-t", "1", "-d", "2", "-h", "-9999", "in.dat"};
  const learn_command c = parse_learn_command_line(12, plain);
  EXPECT_EQ(c.example_file, "in.dat");
  // No model file was given, so the default name stands.
  EXPECT_EQ(c.model_file, "korvan_model");
  EXPECT_EQ(c.parameters.c, 2.0);
  EXPECT_EQ(c.parameters.algorithm, 0);
  EXPECT_EQ(c.parameters.kernel.type, 1);
  EXPECT_EQ(c.parameters.kernel.degree, 2);
  // The value -9999 counts as "not set" and ends as 100, the default, whereas 0 is refused as out
  // of range.
  EXPECT_EQ(c.parameters.iter_to_shrink, 100);
  // Help needs no example file: the line would be too short for a training, yet it gives an action
  // and not an error.
  const char* help[] = {"korvan_learn", "-c", "2", "-?"};
  EXPECT_EQ(parse_learn_command_line(4, help).what, learn_command::action::help);
  const char* short_line[] = {"korvan_learn", "-c"};
  try {
    (void)parse_learn_command_line(2, short_line);
    ADD_FAILURE() << "no error";
  } catch (const error& e) {
    EXPECT_EQ(e.report(), "\nNot enough input parameters!\n\n");
    EXPECT_EQ(e.usage(), usage_hint::pause_then_help);
  }
}

}  // namespace
}  // namespace korvan
