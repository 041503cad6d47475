// A training set built from arrays next to the same set read from its file.
//
//   arrays_bench FILE [RUNS [THREADS]]
//
// The file is read with read_training_set (in the page cache: a first read
// warms it) and its documents are taken out as arrays in compressed sparse
// row form (int64 offsets, int32 feature numbers, double values, as the
// default make_training_set takes them; and float values, as a float32
// matrix hands them over). Each of the three is timed RUNS times (default
// 5) on wall-clock time; the minimum and the median are printed, with the
// ratio of the file's median to the arrays'. THREADS is the thread setting
// of both (0, the default, lets them choose; 1 measures one core). A set is
// released outside the timing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "api/ranking.h"
#include "common/sparse_vector.h"
#include "korvan/korvan.h"

namespace {

using namespace korvan;
using clock_type = std::chrono::steady_clock;

struct figures {
  double min = 0, median = 0;
};

figures time_runs(int runs, const std::function<training_set()>& make, long* documents) {
  std::vector<double> seconds;
  for (int r = 0; r < runs; ++r) {
    const auto start = clock_type::now();
    training_set set = make();
    seconds.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
    *documents = set.document_count();
  }
  std::sort(seconds.begin(), seconds.end());
  const std::size_t n = seconds.size();
  return {seconds.front(), n % 2 ? seconds[n / 2] : 0.5 * (seconds[n / 2 - 1] + seconds[n / 2])};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: arrays_bench FILE [RUNS [THREADS]]\n");
    return 1;
  }
  const std::string file = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  read_options options;
  options.threads = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;

  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> values, targets, costs;
  std::vector<float> float_values;
  std::vector<std::int64_t> qids;
  try {
    const training_set set = read_training_set(file, options);
    for (const struct_example& ex : set.sample().examples) {
      for (std::size_t k = 0; k < ex.x.docs.size(); ++k) {
        const document& d = *ex.x.docs[k];
        targets.push_back(ex.y.values[k]);
        qids.push_back(d.qid);
        costs.push_back(d.cost);
        for (const word* w = d.vectors->words.get(); w->featnum; ++w) {
          indices.push_back(w->featnum);
          values.push_back(w->value);
          float_values.push_back(w->value);
        }
        indptr.push_back(static_cast<std::int64_t>(indices.size()));
      }
    }
  } catch (const error& e) {
    std::fprintf(stderr, "%s", e.what());
    return 1;
  }

  long documents = 0;
  const figures read = time_runs(runs, [&] { return read_training_set(file, options); }, &documents);
  const figures arrays = time_runs(
      runs, [&] { return make_training_set(indptr, indices, values, targets, qids, costs, options); }, &documents);
  const figures floats = time_runs(runs, [&] {
    return make_training_set(std::span<const std::int64_t>(indptr), std::span<const std::int32_t>(indices),
                             std::span<const float>(float_values), targets, qids, costs, options);
  }, &documents);

  std::printf("arrays: %s, %ld documents, %zu non-zeros, threads %s, %d runs\n", file.c_str(), documents,
              indices.size(), options.threads > 0 ? std::to_string(options.threads).c_str() : "chosen", runs);
  std::printf("  read_training_set (file)      min %7.3f s  median %7.3f s\n", read.min, read.median);
  std::printf("  make_training_set (double)    min %7.3f s  median %7.3f s  file / arrays %5.1fx\n",
              arrays.min, arrays.median, read.median / arrays.median);
  std::printf("  make_training_set (float)     min %7.3f s  median %7.3f s  file / arrays %5.1fx\n",
              floats.min, floats.median, read.median / floats.median);
  return 0;
}
