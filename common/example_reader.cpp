#include "common/example_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "common/example_line.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/input_file.h"
#include "common/parallel.h"
#include "common/run_context.h"
#include "common/word_store.h"

namespace korvan {

namespace {

// Below this much text per thread, starting a thread costs more than it
// saves.
constexpr long min_segment_bytes = long{8} << 20;
constexpr off_t no_limit = std::numeric_limits<off_t>::max();

// The longest run of features a line of `bytes` characters can hold: a
// feature takes at least three characters and a separator, the target one.
// It leaves room for the terminator.
std::size_t feature_bound(std::size_t bytes) { return bytes / 4 + 2; }

handle<char[]> copy_comment_range(const char* begin, const char* end) {
  if (begin == end) return copy_comment("");
  const std::size_t n = static_cast<std::size_t>(end - begin);
  auto text = my_malloc<char>(n + 1);
  std::memcpy(text.get(), begin, n);
  text[n] = '\0';
  return handle<char[]>(text.release());
}

[[noreturn, gnu::cold]] void fail_empty_line(long position, const char* line) {
  fail_with(1, [&](failure_report& r) {
    r.printf("\nParsing error in line %ld!\n", position);
    report_line_content(r, line);
  });
}

void progress(const char* text) {
  if (verbosity >= 1) {
    trace_printf("%s", text);
    trace_flush();
  }
}

void progress_count(long n) {
  if (verbosity >= 1 && n % 100 == 0) {
    trace_printf("%ld..", n);
    trace_flush();
  }
}

void finish_reading(long n, long highest, long* max_feature, long* count) {
  if (verbosity >= 1) trace_printf("OK. (%ld examples read)\n", n);
  *max_feature = highest;
  *count = n;
}

// The examples of the lines that start in one byte range of the file.
struct segment {
  off_t start = 0;
  off_t stop = no_limit;
  std::vector<document_run> runs;
  long highest = 0;

  void add(std::unique_ptr<document> d, double target) {
    // A run's arrays are sized at once: growing them would leave the
    // smaller arrays behind in the reading thread's allocation arena.
    if (runs.empty() || runs.back().docs.size() == document_run_size) {
      runs.emplace_back();
      runs.back().docs.reserve(document_run_size);
      runs.back().targets.reserve(document_run_size);
    }
    runs.back().docs.push_back(std::move(d));
    runs.back().targets.push_back(target);
  }
};

std::size_t documents_in(const std::vector<document_run>& runs) {
  std::size_t total = 0;
  for (const document_run& r : runs) total += r.docs.size();
  return total;
}

// Parses the example lines that start in [s->start, s->stop) into `s`. A
// start inside a line skips to the next line: the line belongs to the range
// it starts in. `first` is the position of the range's first example in the
// file, which the documents are numbered from and the progress counts and
// error messages give; `report` prints the progress counts as they are met.
void read_segment(input_file* in, segment* s, long first, bool report, word_store& store) {
  line_window window(in, s->start > 0 ? s->start - 1 : 0);
  word_cursor words(store);
  long n = first;
  bool skip_partial = s->start > 0;

  const char* begin;
  const char* end;
  while (window.next(&begin, &end)) {
    const char* p = begin;
    if (skip_partial) {
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))) + 1;
      skip_partial = false;
    }
    // Lines that start at or after the range's end are the next range's. A
    // window holds whole lines only, so a line that starts before the end
    // is parsed whole.
    const char* stop = end;
    if (s->stop - window.offset() < end - begin) stop = begin + (s->stop - window.offset());
    for (; p < stop;) {
      const char* const line = p;
      if (*line == '#') {
        p = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line))) + 1;
        continue;
      }
      // The line is parsed straight into the store. The rest of the window
      // bounds its words; only near the end of a chunk is the line itself
      // measured, so that the chunk is used up.
      if (words.room() < feature_bound(static_cast<std::size_t>(end - line))) {
        const char* const newline =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        words.reserve(feature_bound(static_cast<std::size_t>(newline + 1 - line)));
      }
      word* const w = words.next();
      line_fields f;
      if (!parse_example_line(line, w, static_cast<long>(words.room()) - 1, &f))
        fail_empty_line(n, line);
      words.take(static_cast<std::size_t>(f.features) + 1);

      // Parsing stopped at the line end, or at a NUL or '#' before it; the
      // comment runs from a '#' to the first NUL or the line end.
      const char* line_end = f.stop;
      const char* comment_begin = f.stop;
      const char* comment_end = f.stop;
      if (*f.stop != '\n') {
        line_end = static_cast<const char*>(
            std::memchr(f.stop, '\n', static_cast<std::size_t>(end - f.stop)));
        if (*f.stop == '#') {
          comment_begin = f.stop + 1;
          const void* nul = std::memchr(comment_begin, '\0',
                                        static_cast<std::size_t>(line_end - comment_begin));
          comment_end = nul ? static_cast<const char*>(nul) : line_end;
        }
      }

      svector_list v = create_svector_shallow(borrow<word[]>(w),
                                              copy_comment_range(comment_begin, comment_end), 1.0);
      s->add(create_example(n, f.qid, f.sid, f.cost, std::move(v)), f.target);
      if (f.last_feature > s->highest) s->highest = f.last_feature;
      ++n;
      if (report) progress_count(n);
      p = line_end + 1;
    }
    if (stop != end) break;
  }
}

}  // namespace

void read_document_runs(const char* file, std::vector<document_run>* runs, long* max_feature,
                        long* count, word_store* words) {
  word_store& store = words ? *words : word_store::process();
  // One pass does what the measuring pass and the reading pass would do;
  // the progress texts of both still appear in order.
  progress("Scanning examples...");
  input_file in(file);
  progress("done\n");
  progress("Reading examples into memory...");

  runs->clear();
  // A regular file is cut into byte ranges read at once. A range that
  // failed, and every range after it, is read again below on this thread
  // with the usual reports, which repeats the failure exactly as one pass
  // over the file meets it.
  const int threads = in.positional() ? worker_count(static_cast<long>(in.size()), min_segment_bytes) : 1;
  if (threads == 1) {
    segment all;
    read_segment(&in, &all, 0, true, store);
    runs->swap(all.runs);
    finish_reading(static_cast<long>(documents_in(*runs)), all.highest, max_feature, count);
    return;
  }

  std::vector<segment> parts(static_cast<std::size_t>(threads));
  const off_t size = in.size();
  for (int i = 0; i < threads; ++i) {
    parts[i].start = size / threads * i;
    parts[i].stop = i + 1 < threads ? size / threads * (i + 1) : no_limit;
  }
  const std::vector<bool> failed =
      run_tasks(threads, [&](int i) { read_segment(&in, &parts[static_cast<std::size_t>(i)], 0, false, store); });

  long highest = 0;
  long n = 0;
  std::size_t i = 0;
  for (; i < parts.size() && !failed[i]; ++i) {
    segment& s = parts[i];
    for (document_run& r : s.runs) {
      for (auto& d : r.docs) d->docnum = d->gram_index = static_cast<int32_t>(n++);
      runs->push_back(std::move(r));
    }
    highest = std::max(highest, s.highest);
  }
  // The threads printed nothing; their counts follow in one go.
  for (long k = 100; k <= n; k += 100) progress_count(k);
  if (i < parts.size()) {
    // Everything before the failed range is in; the rest is read once more,
    // in one piece, from there.
    segment rest;
    rest.start = parts[i].start;
    parts.clear();
    read_segment(&in, &rest, n, true, store);
    n += static_cast<long>(documents_in(rest.runs));
    for (document_run& r : rest.runs) runs->push_back(std::move(r));
    highest = std::max(highest, rest.highest);
  }
  finish_reading(n, highest, max_feature, count);
}

void read_documents(const char* file, std::vector<std::unique_ptr<document>>* docs,
                    std::vector<double>* targets, long* max_feature, long* count) {
  std::vector<document_run> runs;
  read_document_runs(file, &runs, max_feature, count);
  docs->clear();
  targets->clear();
  docs->reserve(static_cast<std::size_t>(*count));
  targets->reserve(static_cast<std::size_t>(*count));
  for (document_run& r : runs) {
    for (auto& d : r.docs) docs->push_back(std::move(d));
    targets->insert(targets->end(), r.targets.begin(), r.targets.end());
    r = document_run{};
  }
}

namespace {

inline unsigned blank_or_null(unsigned char c) {
  return static_cast<unsigned>(c == 0) | static_cast<unsigned>(c == ' ') |
         static_cast<unsigned>(static_cast<unsigned char>(c - '\t') <= '\r' - '\t');
}

}  // namespace

void nol_ll(const char* file, long* lines, long* max_words, long* max_line_length) {
  constexpr std::size_t block_size = std::size_t{1} << 20;
  input_file in(file);
  auto buffer = my_malloc<char>(block_size);
  long count = 1, longest = 0, most_blanks = 0;
  long length = 0, blanks = 0;  // of the line so far
  off_t offset = 0;
  for (std::size_t n; (n = in.read_at(buffer.get(), block_size, offset)) > 0;) {
    offset += static_cast<off_t>(n);
    const char* p = buffer.get();
    const char* const end = p + n;
    while (p < end) {
      const char* const line_end =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* const stop = line_end ? line_end + 1 : end;
      length += stop - p;
      unsigned long run = 0;
      for (; p < stop; ++p) run += blank_or_null(static_cast<unsigned char>(*p));
      blanks += static_cast<long>(run);
      if (line_end) {
        ++count;
        if (length > longest) longest = length;
        if (blanks > most_blanks) most_blanks = blanks;
        length = 0;
        blanks = 0;
      }
    }
    if (n < block_size) break;
  }
  // The last line counts even without a line end.
  if (length > longest) longest = length;
  if (blanks > most_blanks) most_blanks = blanks;
  *lines = count;
  *max_words = most_blanks;
  *max_line_length = longest;
}

}  // namespace korvan
