// Speed of the example-line parser alone: no file reads, no fresh memory.
//
//   parse_bench FILE [MEGABYTES [RUNS]]
//
// Loads the first MEGABYTES (default 512) of FILE, cut at its last whole
// line, into memory, then parses every example line of it into one word
// buffer that is used again for each line, RUNS times (default 5). It
// prints the minimum and the median of the runs in MB/s and in nanoseconds
// per token. What the reader costs beyond this is the file's copy, the
// documents' memory and their records.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/example_line.h"

namespace {

using namespace korvan;
using clock_type = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: parse_bench FILE [MEGABYTES [RUNS]]\n");
    return 1;
  }
  const long megabytes = argc > 2 ? std::max(1L, std::atol(argv[2])) : 512;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<char> text(static_cast<std::size_t>(megabytes) << 20);
  std::size_t size = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  while (size > 0 && text[size - 1] != '\n') --size;
  if (size == 0) {
    std::fprintf(stderr, "%s: no whole line\n", argv[1]);
    return 1;
  }
  text.resize(size + 1);
  text[size] = '\0';

  // A line never holds more words than a quarter of its characters.
  std::size_t longest = 0;
  for (const char* p = text.data(); p < text.data() + size;) {
    const char* e = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(text.data() + size - p)));
    longest = std::max(longest, static_cast<std::size_t>(e - p) + 1);
    p = e + 1;
  }
  std::vector<word> words(longest / 4 + 4);

  std::vector<double> seconds;
  long lines = 0, tokens = 0;
  double check = 0;
  for (int r = 0; r < runs; ++r) {
    lines = tokens = 0;
    const auto start = clock_type::now();
    for (const char* p = text.data(); p < text.data() + size;) {
      if (*p != '#') {
        line_fields fields;
        // As the reader parses its windows: the text ahead may be read.
        if (!parse_example_line(p, words.data(), static_cast<long>(words.size()) - 1, &fields, text.data() + size)) {
          std::fprintf(stderr, "%s: line %ld holds no token\n", argv[1], lines);
          return 1;
        }
        ++lines;
        tokens += fields.features + 1;
        check += fields.target + words[0].value;
        p = fields.stop;
      }
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(text.data() + size - p))) + 1;
    }
    seconds.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double mb = static_cast<double>(size) / 1e6;
  const double low = seconds.front(), median = seconds[seconds.size() / 2];
  std::printf("parse: %s, %.1f MB, %ld lines, %ld tokens, %d runs (check %g)\n", argv[1], mb, lines, tokens,
              runs, check);
  std::printf("  min    %.3f s  %7.1f MB/s  %5.2f ns/token\n", low, mb / low, low * 1e9 / static_cast<double>(tokens));
  std::printf("  median %.3f s  %7.1f MB/s  %5.2f ns/token\n", median, mb / median,
              median * 1e9 / static_cast<double>(tokens));
  return 0;
}
