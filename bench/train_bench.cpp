// Training with the default 1-slack trainer (-w 3) on a click log, next to
// the least any of its iterations can cost.
//
//   train_bench TRAIN_FILE [C [THREADS]]
//
// THREADS is the pass's thread setting: 0 (the default) uses the processors
// the process may run on, as the learner does; bind the process with
// `taskset -c 0` for one processor. All times are wall-clock seconds.
//
// Printed: the training time (reading excluded), its iterations, the mean
// time of the passes over the rankings it made (scoring, most violated
// label, the joint constraint's sum; timed inside the training) and their
// share of it, one full pass from scratch under the final model (best of
// three; the passes of a training add only the documents whose label
// changed since the one before, a pass repeated at one model would add
// none), one bare pass of sparse dot products over every document (one
// thread, best of three: the least any iteration can cost), and the
// process's peak memory. The line "one thread" sets the full pass and the
// training's mean pass against a contiguous sparse matrix-vector product;
// the mean is of one thread when the training ran on one (THREADS 1, or
// the process bound to one processor). The line "paired" is of the same
// training run again, each pass followed by the product, both timed.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/joint_feature.h"
#include "api/ranking_data.h"
#include "common/globals.h"
#include "common/parallel.h"
#include "common/sparse_arith.h"
#include "struct/joint_pass.h"
#include "struct/trainers.h"

namespace {

using namespace korvan;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The contiguous sparse matrix (rows of words, by row offsets) times the
// weights, into one score per row.
void contiguous_product(const word* m, const long* row_start, const double* w, double* product, long rows) {
  for (long r = 0; r < rows; ++r) {
    double sum = 0;
    for (long j = row_start[r]; j < row_start[r + 1]; ++j) sum += static_cast<double>(m[j].value) * w[m[j].featnum];
    product[r] = sum;
  }
}

// Runs `train` with standard output in a temporary file and returns what it wrote.
template <class F>
std::string captured(F train) {
  std::fflush(stdout);
  char name[] = "/tmp/train_bench_XXXXXX";
  const int fd = ::mkstemp(name);
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  train();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(name);
  return text;
}

long reported_long(const std::string& text, const char* prefix) {
  const std::size_t at = text.rfind(prefix);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + std::string(prefix).size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: train_bench TRAIN_FILE [C [THREADS]]\n");
    return 1;
  }
  const char* file = argv[1];
  const double c = argc > 2 ? std::atof(argv[2]) : 1.0;
  worker_threads = argc > 3 ? std::atoi(argv[3]) : 0;

  struct_learning_parms sparm;
  sparm.tradeoff_c = c;
  learning_parms lparm;
  lparm.iter_to_shrink = 100;
  kernel_parms kparm;
  struct_verbosity = 1;
  verbosity = 0;

  auto start = clock_type::now();
  struct_sample sample;
  // Read flat, as the learner reads a set for this trainer.
  captured([&] {
    ranking_read how;
    how.flat = true;
    ranking_read_result found;
    sample = read_rankings(file, how, &found);
    sparm.epsilon = loss_function_epsilon(sparm.loss_function, sparm.epsilon, found.total_pairs, ranking_total(sample));
  });
  const double reading = seconds_since(start);
  long documents = 0, words = 0;
  for_each_document_words(sample, [&](const word* x) {
    ++documents;
    words += word_count(x);
  });

  struct_model sm;
  const pass_totals passes_before = passes_so_far();
  start = clock_type::now();
  const std::string report = captured([&] { svm_learn_struct_joint(sample, &sparm, &lparm, &kparm, &sm, 3); });
  const double training = seconds_since(start);
  const long iterations = reported_long(report, "Number of iterations: ");
  const pass_totals passes_after = passes_so_far();
  const long training_passes = passes_after.passes - passes_before.passes;
  const double training_pass_seconds = passes_after.seconds - passes_before.seconds;
  const double mean_pass = training_passes > 0 ? training_pass_seconds / static_cast<double>(training_passes) : 0.0;

  // A full pass under the final model: what a pass costs that adds every
  // document whose coefficient is not 0.
  linear_joint_pass pass(sample, sm.size_psi);
  const auto best_of_three_passes = [&] {
    double best = 1e30;
    for (int k = 0; k < 3; ++k) {
      long argmax = 0;
      double right_side = 0;
      pass.forget();
      start = clock_type::now();
      svector_list joint = pass.run(&sm, &sparm, &right_side, &argmax);
      best = std::min(best, seconds_since(start));
    }
    return best;
  };
  const double best_pass = best_of_three_passes();

  // The bare pass: one sparse dot product per document, on one thread.
  const double* w = sm.inner_model->linear_weights.data();
  const long last = static_cast<long>(sm.inner_model->linear_weights.size()) - 1;
  double best_bare = 1e30, check = 0;
  for (int k = 0; k < 3; ++k) {
    start = clock_type::now();
    for_each_document_words(sample, [&](const word* x) {
      double sum = 0.0;
      for (; x->featnum && x->featnum <= last; ++x) sum += static_cast<double>(x->value) * w[x->featnum];
      check += sum;
    });
    best_bare = std::min(best_bare, seconds_since(start));
  }

  // Taken before the matrix below is built.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);

  // The same words as one contiguous sparse matrix (rows of words, by row
  // offsets) times the weights into one array of scores: the least a pass
  // over every document can cost, without the records.
  std::vector<word> matrix;
  std::vector<long> row_start;
  matrix.reserve(static_cast<std::size_t>(words));
  row_start.reserve(static_cast<std::size_t>(documents) + 1);
  for_each_document_words(sample, [&](const word* x) {
    row_start.push_back(static_cast<long>(matrix.size()));
    for (; x->featnum; ++x) matrix.push_back(*x);
  });
  row_start.push_back(static_cast<long>(matrix.size()));
  std::vector<double> product(static_cast<std::size_t>(documents));
  double best_matrix = 1e30;
  for (int k = 0; k < 3; ++k) {
    start = clock_type::now();
    contiguous_product(matrix.data(), row_start.data(), w, product.data(), documents);
    best_matrix = std::min(best_matrix, seconds_since(start));
    check += product[static_cast<std::size_t>(documents) / 2];
  }
  // The pass on one thread, for the comparison with the one-thread products.
  const int threads_setting = worker_threads;
  worker_threads = 1;
  const double best_single = best_of_three_passes();
  worker_threads = threads_setting;

  // The training once more, each of its passes followed by the contiguous
  // product: pass and product at the same moment of a machine whose speed
  // moves from one second to the next, where the best of three products
  // above meets passes timed over the whole training.
  struct paired_times {
    const word* m;
    const long* row_start;
    const double* w;
    double* product;
    long rows;
    double passes = 0, products = 0;
    long count = 0;
  } paired{matrix.data(), row_start.data(), w, product.data(), documents};
  observe_passes(
      [](double seconds, void* context) noexcept {
        auto& p = *static_cast<paired_times*>(context);
        const auto at = clock_type::now();
        contiguous_product(p.m, p.row_start, p.w, p.product, p.rows);
        p.products += seconds_since(at);
        p.passes += seconds;
        ++p.count;
      },
      &paired);
  struct_model paired_model;
  captured([&] { svm_learn_struct_joint(sample, &sparm, &lparm, &kparm, &paired_model, 3); });
  observe_passes(nullptr, nullptr);
  check += product[static_cast<std::size_t>(documents) / 3];

  std::printf("%s: %d rankings, %ld documents, %ld words, %ld features; threads %d\n", file, sample.count, documents,
              words, sm.size_psi, worker_count(documents, 5000));
  std::printf("  reading %.2f s; training %.2f s, %ld iterations, %.3f s per iteration\n", reading, training,
              iterations, iterations > 0 ? training / static_cast<double>(iterations) : 0.0);
  std::printf("  passes of the training %ld, mean %.4f s (%.0f%% of training); full pass %.4f s; bare dot-product pass "
              "%.4f s; ratios %.2f, %.2f\n",
              training_passes, mean_pass, 100.0 * training_pass_seconds / training, best_pass, best_bare,
              mean_pass / best_bare, best_pass / best_bare);
  std::printf("  one thread: full pass %.4f s; contiguous sparse matrix-vector product %.4f s; ratio %.2f; "
              "training's mean pass / product %.2f\n",
              best_single, best_matrix, best_single / best_matrix, mean_pass / best_matrix);
  std::printf("  paired: %ld passes of a second training, each followed by the product: mean pass %.4f s, mean "
              "product %.4f s, ratio %.2f\n",
              paired.count, paired.count ? paired.passes / static_cast<double>(paired.count) : 0.0,
              paired.count ? paired.products / static_cast<double>(paired.count) : 0.0,
              paired.products > 0 ? paired.passes / paired.products : 0.0);
  std::printf("  peak memory %.0f MB (check %g)\n", static_cast<double>(usage.ru_maxrss) / 1024.0, check);
  return 0;
}
