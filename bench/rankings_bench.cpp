// The learner's whole read: the example file read and grouped into
// weighed rankings, as korvan_learn does before it trains.
//
//   rankings_bench FILE [THREADS [FLAT]]
//
// THREADS is the thread setting of the read: 0 (the default) lets it
// choose, as the programs do; 1 measures one core. FLAT 1 reads the flat
// sample the linear 1-slack trainers train on (what korvan_learn reads by
// default), 0 (the default) the sample of records every trainer can use. One read per process,
// since the programs read once, into memory fresh from the system: run it
// several times for a minimum and a median.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "api/ranking_data.h"
#include "common/parallel.h"

int main(int argc, char** argv) {
  using namespace korvan;
  if (argc < 2) {
    std::fprintf(stderr, "usage: rankings_bench FILE [THREADS [FLAT]]\n");
    return 1;
  }
  const char* file = argv[1];
  worker_threads = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  struct stat st;
  if (::stat(file, &st) != 0) {
    std::perror(file);
    return 1;
  }
  const double gb = static_cast<double>(st.st_size) / 1e9;
  try {
    const auto start = std::chrono::steady_clock::now();
    ranking_read how;
    how.flat = argc > 3 && std::atoi(argv[3]) != 0;
    ranking_read_result found;
    const struct_sample sample = read_rankings(file, how, &found);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("rankings%s: %s, %.3f GB, %d rankings, %.0f pairs: %.3f s, %.3f GB/s\n", how.flat ? " (flat)" : "", file, gb, sample.count,
                found.total_pairs, seconds, gb / seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s", e.what());
    return 1;
  }
  return 0;
}
