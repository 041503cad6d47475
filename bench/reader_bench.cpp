// Speed of the example-file reader next to a plain read of the same file.
//
//   reader_bench FILE [REPEATS [THREADS]]
//
// THREADS is the reader's thread setting: 0 (the default) lets the reader
// choose, as the programs do; 1 measures one core.
//
// Both are timed on wall-clock time with the file in the page cache (a first
// plain read warms it). The reader's first run is the figure that counts:
// the programs read once, into memory fresh from the system, and the later
// runs reuse memory that the earlier ones gave back. The best of REPEATS
// runs (default 3) is shown too. Releasing the documents is timed apart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/example_reader.h"
#include "common/parallel.h"

namespace {

using namespace korvan;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Reads the whole file in the reader's block size and touches every block.
unsigned plain_read(const char* file) {
  const int fd = ::open(file, O_RDONLY);
  if (fd < 0) {
    std::perror(file);
    std::exit(1);
  }
  constexpr std::size_t block = std::size_t{1} << 20;
  std::vector<char> buffer(block);
  unsigned check = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), block)) > 0;) check += static_cast<unsigned char>(buffer[static_cast<std::size_t>(n) - 1]);
  ::close(fd);
  return check;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reader_bench FILE [REPEATS]\n");
    return 1;
  }
  const char* file = argv[1];
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  worker_threads = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
  struct stat st;
  if (::stat(file, &st) != 0) {
    std::perror(file);
    return 1;
  }
  const double mb = static_cast<double>(st.st_size) / 1e6;

  unsigned check = plain_read(file);  // brings the file into the page cache
  double best_plain = 1e300, first_reader = 0, best_reader = 1e300, best_release = 1e300;
  long count = 0, nonzeros = 0, highest = 0;
  for (int r = 0; r < repeats; ++r) {
    auto start = clock_type::now();
    check += plain_read(file);
    best_plain = std::min(best_plain, seconds_since(start));

    std::vector<std::unique_ptr<document>> docs;
    std::vector<double> targets;
    start = clock_type::now();
    read_documents(file, &docs, &targets, &highest, &count);
    const double seconds = seconds_since(start);
    if (r == 0) first_reader = seconds;
    best_reader = std::min(best_reader, seconds);

    nonzeros = 0;
    for (const auto& d : docs)
      for (const word* w = d->vectors->words.get(); w->featnum; ++w) ++nonzeros;
    start = clock_type::now();
    docs.clear();
    best_release = std::min(best_release, seconds_since(start));
  }

  std::printf("reader: %s, %.1f MB, %ld documents, %ld non-zeros, highest feature %ld\n", file, mb,
              count, nonzeros, highest);
  if (worker_threads > 0)
    std::printf("  reader threads: %d\n", worker_threads);
  else
    std::printf("  reader threads: chosen by the reader (%u processors)\n",
                std::thread::hardware_concurrency());
  std::printf("  plain read             %8.1f MB/s  %7.3f s  (best of %d)\n", mb / best_plain,
              best_plain, repeats);
  std::printf("  read_documents, first  %8.1f MB/s  %7.3f s  (%.0f documents/s)\n",
              mb / first_reader, first_reader, static_cast<double>(count) / first_reader);
  std::printf("  read_documents, best   %8.1f MB/s  %7.3f s  (best of %d)\n", mb / best_reader,
              best_reader, repeats);
  std::printf("  reader / plain read    %8.1fx (first run)\n", first_reader / best_plain);
  std::printf("  releasing the documents          %7.3f s  (not counted; check %u)\n", best_release,
              check & 1u);
  return 0;
}
