// The classifier's whole run next to reading the same test file alone.
//
//   classify_bench KORVAN_CLASSIFY TEST_FILE MODEL_FILE [REPEATS]
//
// Scoring a linear model is one sparse product per document, so the run
// should cost little more than reading its input. Both are timed on
// wall-clock time with the file in the page cache, each in a fresh process
// (memory is then faulted in alike): the classifier as a user runs it, and a
// child of this program that reads and groups the file the way the
// classifier does and ends. The best of REPEATS runs (default 3) is reported.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/ranking_data.h"
#include "common/globals.h"
#include "common/parameters.h"

namespace {

using namespace korvan;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double time_reading(const char* test_file, long highest_feature) {
  const auto start = clock_type::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct_learning_parms sparm;
    sparm.loss_function = 2;
    sparm.num_features = static_cast<int>(highest_feature);
    struct_sample sample = read_struct_examples(test_file, &sparm);
    ::_exit(sample.count > 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double t = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "classify_bench: reading %s failed\n", test_file);
    std::exit(1);
  }
  return t;
}

double time_classifier(const char* program, const char* test_file, const char* model_file,
                       const char* predictions) {
  const auto start = clock_type::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
    ::execl(program, program, "-v", "0", test_file, model_file, predictions, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double t = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "classify_bench: %s failed\n", program);
    std::exit(1);
  }
  return t;
}

long model_highest_feature(const char* model_file) {
  std::FILE* f = std::fopen(model_file, "r");
  if (!f) {
    std::perror(model_file);
    std::exit(1);
  }
  char line[4096];
  long highest = 0;
  for (int i = 1; i <= 8 && std::fgets(line, sizeof line, f); ++i)
    if (i == 8) highest = std::atol(line);
  std::fclose(f);
  return highest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: classify_bench KORVAN_CLASSIFY TEST_FILE MODEL_FILE [REPEATS]\n");
    return 1;
  }
  const char* program = argv[1];
  const char* test_file = argv[2];
  const char* model_file = argv[3];
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const std::string predictions = std::string(test_file) + ".predictions";
  struct stat st;
  if (::stat(test_file, &st) != 0) {
    std::perror(test_file);
    return 1;
  }
  const long highest = model_highest_feature(model_file);

  time_reading(test_file, highest);  // warms the page cache
  double read_best = 1e300, run_best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    read_best = std::min(read_best, time_reading(test_file, highest));
    run_best = std::min(run_best, time_classifier(program, test_file, model_file, predictions.c_str()));
  }
  ::unlink(predictions.c_str());

  const double mb = static_cast<double>(st.st_size) / 1e6;
  std::printf("classify_bench: %s (%.1f MB)\n", test_file, mb);
  std::printf("  reading alone     %8.3f s  %8.1f MB/s\n", read_best, mb / read_best);
  std::printf("  classifier run    %8.3f s  %8.1f MB/s\n", run_best, mb / run_best);
  std::printf("  ratio run/read    %8.2f  (target at most 1.30)\n", run_best / read_best);
  return 0;
}
