#include "common/example_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "common/communicator.h"
#include "common/example_line.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/input_file.h"
#include "common/parallel.h"
#include "common/run_context.h"
#include "common/word_store.h"

namespace korvan {

// Enough text that every processor gets a range worth its thread.
std::size_t compressed_piece_size = std::size_t{128} << 20;

namespace {

// Below this much text per thread, starting a thread costs more than it
// saves.
constexpr long min_segment_bytes = long{8} << 20;
constexpr off_t no_limit = std::numeric_limits<off_t>::max();

// The ranges a file of `size` bytes is cut into for `threads` threads:
// up to eight per thread, of at least a megabyte each.
int range_count(off_t size, int threads) {
  if (threads == 1) return 1;
  constexpr long ranges_per_thread = 8;
  constexpr long min_range_bytes = long{1} << 20;
  const long by_size = static_cast<long>(size) / min_range_bytes;
  return static_cast<int>(std::clamp<long>(by_size, threads, threads * ranges_per_thread));
}

// The longest run of features a line of `bytes` characters can hold: a
// feature takes at least three characters and a separator, the target one.
// It leaves room for the terminator.
std::size_t feature_bound(std::size_t bytes) { return bytes / 4 + 2; }

// Whitespace between the tokens of a line (the line end aside).
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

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
  bool flat = false;
  std::vector<document_run> runs;
  long highest = 0;

  // A run of records is cut at document_run_size, so that the grouping
  // can release the records' arrays a run at a time; a flat range is one
  // run, whose arrays grow by remapping.
  document_run& current() {
    if (runs.empty() || (!flat && runs.back().size() == document_run_size)) {
      runs.emplace_back();
      document_run& r = runs.back();
      r.targets.reserve(document_run_size);
      if (flat) {
        // Mapped, not touched: only the entries used take memory.
        r.words.reserve(document_run_size);
        r.stretches.reserve(document_run_size);
      } else {
        r.docs.reserve(document_run_size);
      }
    }
    return runs.back();
  }
  void add(std::unique_ptr<document> d, double target) {
    document_run& r = current();
    r.docs.push_back(std::move(d));
    r.targets.push_back(target);
  }
  void add_flat(word* w, long qid, double cost, double target) {
    document_run& r = current();
    r.words.push_back(w);
    r.targets.push_back(target);
    // A document's query id is kept in 32 bits, as its record keeps it.
    const auto q = static_cast<int32_t>(qid);
    if (r.stretches.empty() || r.stretches.back().qid != q) r.stretches.push_back({q, 0, 0, 0.0});
    query_stretch& s = r.stretches.back();
    ++s.count;
    if (target > 0 && s.relevant < 2 && ++s.relevant == 1) s.cost = cost;
  }
};

std::size_t documents_in(const std::vector<document_run>& runs) {
  std::size_t total = 0;
  for (const document_run& r : runs) total += r.size();
  return total;
}

// Numbers the documents of a run (records only) from *n on, and moves *n past them.
void number_run(document_run& r, long* n) {
  for (std::size_t i = 0; i < r.docs.size(); ++i) r.docs[i]->docnum = r.docs[i]->gram_index = static_cast<int32_t>(*n + static_cast<long>(i));
  *n += static_cast<long>(r.size());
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
      if (!parse_example_line(line, w, static_cast<long>(words.room()) - 1, &f, end))
        fail_empty_line(n, line);
      words.take(static_cast<std::size_t>(f.features) + 1);

      // Parsing stopped at the line end, or at a NUL or '#' before it; the
      // comment runs from a '#' to the line end. A NUL ends the parser's
      // view of the line, so a line holding one would lose what follows it
      // unseen: it is refused as a line that does not parse.
      const char* line_end = f.stop;
      const char* comment_begin = f.stop;
      if (*f.stop != '\n') {
        if (*f.stop == '\0') fail_empty_line(n, line);
        line_end = static_cast<const char*>(
            std::memchr(f.stop, '\n', static_cast<std::size_t>(end - f.stop)));
        if (*f.stop == '#') {
          comment_begin = f.stop + 1;
          if (std::memchr(comment_begin, '\0', static_cast<std::size_t>(line_end - comment_begin)))
            fail_empty_line(n, line);
        }
      }
      const char* const comment_end = comment_begin == f.stop ? f.stop : line_end;

      if (s->flat) {
        s->add_flat(w, f.qid, f.cost, f.target);
      } else {
        svector_list v = create_svector_shallow(borrow<word[]>(w),
                                                copy_comment_range(comment_begin, comment_end), 1.0);
        s->add(create_example(n, f.qid, f.sid, f.cost, std::move(v)), f.target);
      }
      if (f.last_feature > s->highest) s->highest = f.last_feature;
      ++n;
      if (report) progress_count(n);
      p = line_end + 1;
    }
    if (stop != end) break;
  }
}

// Reads [start, stop) (`end` the offset where it ends) into parts of up
// to eight ranges per thread, which the threads take in turn as they come
// free: how fast a thread gets through its text varies with its page
// faults, and one equal share per thread left the slowest reading alone at
// the end. With `alongside`, one more task runs beside them. Tells for each
// range (and last for `alongside`) whether it failed: a range that a
// failed thread held, or that no thread reached, counts as failed.
std::vector<bool> read_in_turn(input_file* in, off_t start, off_t stop, off_t end, int threads, bool flat,
                               std::vector<segment>* parts, word_store& store,
                               const std::function<void()>* alongside) {
  const off_t span = end - start;
  const int ranges = range_count(span, threads);
  parts->clear();
  parts->resize(static_cast<std::size_t>(ranges));
  for (int i = 0; i < ranges; ++i) {
    (*parts)[static_cast<std::size_t>(i)].flat = flat;
    (*parts)[static_cast<std::size_t>(i)].start = start + span / ranges * i;
    (*parts)[static_cast<std::size_t>(i)].stop = i + 1 < ranges ? start + span / ranges * (i + 1) : stop;
  }
  std::atomic<int> next_range{0};
  std::vector<char> finished(static_cast<std::size_t>(ranges), 0);  // one writer per entry
  const std::vector<bool> tasks_failed = run_tasks(threads + (alongside ? 1 : 0), [&](int i) {
    if (i == threads) {
      (*alongside)();
      return;
    }
    for (int k; (k = next_range.fetch_add(1, std::memory_order_relaxed)) < ranges;) {
      read_segment(in, &(*parts)[static_cast<std::size_t>(k)], 0, false, store);
      finished[static_cast<std::size_t>(k)] = 1;
    }
  });
  std::vector<bool> failed(static_cast<std::size_t>(ranges) + (alongside ? 1 : 0));
  for (int k = 0; k < ranges; ++k) failed[static_cast<std::size_t>(k)] = !finished[static_cast<std::size_t>(k)];
  if (alongside) failed.back() = tasks_failed.back();
  return failed;
}

// Reads the example lines that start in [start, stop) into `runs`, numbered
// from `first`, on several threads when the range is large: a range that
// failed, and every range after it, is read again on this thread with the
// usual reports, which repeats the failure exactly as one pass over the
// file meets it. `report` prints the progress counts (afterwards for the
// ranges read on threads). On a failure that is deferred, *before holds
// the examples read before the failing line.
void read_range(input_file* in, off_t start, off_t stop, long first, bool report, std::vector<document_run>* runs,
                long* highest_out, long* count_out, long* before, word_store& store, bool flat) {
  runs->clear();
  const off_t end = stop == no_limit ? in->size() : stop;
  const int threads = in->positional() && end > start ? worker_count(static_cast<long>(end - start), min_segment_bytes) : 1;
  long n = first;
  long highest = 0;
  segment rest;
  rest.start = start;
  rest.stop = stop;
  rest.flat = flat;
  if (threads > 1) {
    std::vector<segment> parts;
    const std::vector<bool> failed = read_in_turn(in, start, stop, end, threads, flat, &parts, store, nullptr);
    std::size_t i = 0;
    for (; i < parts.size() && !failed[i]; ++i) {
      segment& s = parts[i];
      for (document_run& r : s.runs) {
        number_run(r, &n);
        runs->push_back(std::move(r));
      }
      highest = std::max(highest, s.highest);
    }
    // The threads printed nothing; their counts follow in one go.
    if (report)
      for (long k = (first / 100 + 1) * 100; k <= n; k += 100) progress_count(k);
    if (i == parts.size()) {
      *highest_out = highest;
      *count_out = n - first;
      return;
    }
    // Everything before the failed range is in; the rest is read once more,
    // in one piece, from there.
    rest.start = parts[i].start;
  }
  try {
    read_segment(in, &rest, n, report, store);
  } catch (const deferred_failure&) {
    if (before) *before = n - first + static_cast<long>(documents_in(rest.runs));
    throw;
  }
  n += static_cast<long>(documents_in(rest.runs));
  for (document_run& r : rest.runs) runs->push_back(std::move(r));
  *highest_out = std::max(highest, rest.highest);
  *count_out = n - first;
}

// The query id of an example line as the parser reads it (the last "qid:"
// token; 0 without one). Only where a share of the file starts depends on
// it: a malformed line fails in the reading itself, wherever it lies.
long line_qid(const char* p, const char* end) {
  long qid = 0;
  bool target = true;
  while (p < end) {
    while (p < end && *p != '\n' && *p != '\0' && *p != '#' && blank(*p)) ++p;
    if (p == end || *p == '\n' || *p == '\0' || *p == '#') break;
    const char* token = p;
    while (p < end && !blank(*p) && *p != '\n' && *p != '\0' && *p != '#') ++p;
    if (target) {
      target = false;
      continue;
    }
    if (p - token > 4 && std::memcmp(token, "qid:", 4) == 0) {
      const char* q = token + 4;
      bool negative = false;
      if (*q == '+' || *q == '-') negative = *q++ == '-';
      long v = 0;
      const char* digits = q;
      while (q < p && *q >= '0' && *q <= '9') v = v * 10 + (*q++ - '0');
      if (q == p && q > digits) qid = negative ? -v : v;
    }
  }
  return qid;
}

}  // namespace

off_t share_start(input_file* in, off_t at) {
  if (at <= 0) return 0;
  line_window window(in, at - 1);
  bool skip_partial = true;
  bool seen = false;
  long first_qid = 0;
  const char* begin;
  const char* end;
  while (window.next(&begin, &end)) {
    const char* p = begin;
    if (skip_partial) {
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))) + 1;
      skip_partial = false;
    }
    while (p < end) {
      const char* const line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (*p != '#') {
        const long q = line_qid(p, line_end);
        if (!seen) {
          seen = true;
          first_qid = q;
        } else if (q != first_qid) {
          return window.offset() + (p - begin);
        }
      }
      p = line_end + 1;
    }
  }
  return in->size();
}

namespace {

// The share of this process of a file read by several (common/communicator.h):
// the lines from its start to the next one's. The progress texts, counts and
// the first failure of the file are those of one process reading it all.
void read_share(const char* file, std::vector<document_run>* runs, long* max_feature, long* count,
                word_store& store, bool flat) {
  communicator& group = process_group();
  progress("Scanning examples...");
  std::optional<input_file> in;
  run_agreed([&] { in.emplace(file); }, [&] { input_file again(file); });
  progress("done\n");
  progress("Reading examples into memory...");

  off_t start = 0, stop = no_limit;
  const auto find_share = [&] {
    const int r = group.rank(), k = group.size();
    if (!in->positional()) {
      // A stream is read by the first process alone.
      if (r > 0) start = stop = 0;
      return;
    }
    const off_t size = in->size();
    start = r == 0 ? 0 : share_start(&*in, size * r / k);
    stop = r + 1 == k ? no_limit : share_start(&*in, size * (r + 1) / k);
  };
  long highest = 0, local = 0, before = 0;
  bool failed = false;
  try {
    failure_deferral deferral;
    find_share();
    if (stop == no_limit || start < stop) read_range(&*in, start, stop, 0, false, runs, &highest, &local, &before, store, flat);
  } catch (const deferred_failure&) {
    failed = true;
  }
  // One step tells every process the others' counts, or where they failed
  // (-1 - the examples read before the failing line).
  const std::vector<int64_t> counts = gather_from_processes(failed ? -1 - before : local);
  long offset = 0, total = 0;
  int first_failed = -1;
  for (int r = 0; r < group.size() && first_failed < 0; ++r) {
    const auto c = counts[static_cast<std::size_t>(r)];
    if (c < 0) {
      first_failed = r;
      total += -1 - c;
    } else {
      total += c;
    }
    if (r < group.rank()) offset += c;
  }
  if (first_failed >= 0) {
    // The counts up to the failing line, then its report from the process
    // that met it, which reads its share once more numbered as in the file.
    for (long k = 100; k <= total; k += 100) progress_count(k);
    trace_flush();
    report_from(first_failed, [&] {
      runs->clear();
      find_share();
      read_range(&*in, start, stop, offset, false, runs, &highest, &local, nullptr, store, flat);
    });
  }
  for (document_run& r : *runs) number_run(r, &offset);
  for (long k = 100; k <= total; k += 100) progress_count(k);
  finish_reading(total, static_cast<long>(max_over_processes(highest)), max_feature, count);
}

}  // namespace

namespace {

// read_segment without reports; false when it failed.
bool read_deferred(input_file* in, segment* s, long first, word_store& store) {
  failure_deferral deferral;
  try {
    read_segment(in, s, first, false, store);
    return true;
  } catch (...) {
    return false;
  }
}

// What has been read so far, in file order.
struct reading {
  std::vector<document_run>* runs;
  word_store* store;  // the words go here
  bool flat;
  long n = 0;  // examples
  long highest = 0;

  void take(segment* s) {
    for (document_run& r : s->runs) runs->push_back(std::move(r));
    highest = std::max(highest, s->highest);
  }
};

// The rest of a compressed file while a piece of its text is parsed.
struct compressed_rest {
  std::function<void()> decompress_next;  // runs beside the parse
  std::function<void()> check_to_end;     // decompresses (and drops) all that is left
};

// Reads the `size` bytes of a positional file (a regular file, or a piece
// of text in memory) into `r`, cut into byte ranges read at once. A range
// that failed, and every range after it, is read again below on this
// thread with the usual reports, which repeats the failure exactly as one
// pass over the file meets it.
//
// With `rest` (a piece of a compressed file that is not its last), the
// next piece is decompressed beside the ranges as one more task, done again
// on this thread if it failed. A line that does not parse may be the first
// sign of damage that the stream's checksum shows only at its end; so
// before such a line is reported, the rest of the stream is checked, and
// damage there is what the run reports.
void read_ranges(input_file* in, off_t size, reading* r, const compressed_rest* rest) {
  const std::function<void()>* alongside = rest ? &rest->decompress_next : nullptr;
  const int threads = worker_count(static_cast<long>(size), min_segment_bytes);
  if (threads == 1 && !alongside) {
    segment all;
    all.flat = r->flat;
    read_segment(in, &all, r->n, true, *r->store);
    r->n += static_cast<long>(documents_in(all.runs));
    r->take(&all);
    return;
  }

  std::vector<segment> parts;
  const std::vector<bool> failed = read_in_turn(in, 0, no_limit, size, threads, r->flat, &parts, *r->store, alongside);

  const long before = r->n;
  std::size_t i = 0;
  for (; i < parts.size() && !failed[i]; ++i) {
    segment& s = parts[i];
    for (document_run& run : s.runs) number_run(run, &r->n);
    r->take(&s);
  }
  // The threads printed nothing; their counts follow in one go.
  for (long k = (before / 100 + 1) * 100; k <= r->n; k += 100) progress_count(k);
  if (i < parts.size()) {
    // Everything before the failed range is in; the remainder is read once
    // more, in one piece, from there.
    const off_t start = parts[i].start;
    parts.clear();
    segment remainder;
    remainder.start = start;
    remainder.flat = r->flat;
    if (rest && !read_deferred(in, &remainder, r->n, *r->store)) {
      // It fails again: the line is reported once the stream behind it is
      // known to be whole.
      if (failed.back()) (*alongside)();
      rest->check_to_end();
      remainder = segment{};
      remainder.start = start;
      remainder.flat = r->flat;
      read_segment(in, &remainder, r->n, true, *r->store);
      // Only a failure that does not come back twice (memory) gets here,
      // and the stream behind the piece is gone.
      out_of_memory();
    }
    if (rest) {
      for (long k = (r->n / 100 + 1) * 100; k <= r->n + static_cast<long>(documents_in(remainder.runs)); k += 100)
        progress_count(k);
    } else {
      read_segment(in, &remainder, r->n, true, *r->store);
    }
    r->n += static_cast<long>(documents_in(remainder.runs));
    r->take(&remainder);
  }
  if (alongside && failed.back()) (*alongside)();
}

// Text of a compressed file, decompressed a piece at a time.
struct text_piece {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t held = 0;
  bool at_end = false;

  void reserve(std::size_t want) {
    if (want <= capacity) return;
    auto wider = my_malloc<char>(want);
    if (held > 0) std::memcpy(wider.get(), data.get(), held);
    data = std::move(wider);
    capacity = want;
  }
  // Fills the rest of the room; the decoder gives fewer bytes only at the
  // end of the text.
  void fill(input_file* in) {
    const std::size_t room = capacity - held;
    const std::size_t n = in->read_at(data.get() + held, room, 0);
    held += n;
    at_end = n < room;
  }
};

// A compressed file is read a piece of text at a time: the next piece is
// decompressed while the ranges of this one are parsed on the other
// threads. Pieces end at a line end, so every line is parsed whole, as in
// the plain file; the examples, their numbers, the counts and the first
// failure are those of the plain file. A stream found corrupt or cut short
// ends the run with its message after the lines before it, so no run ever
// goes on with part of a file.
void read_compressed(input_file* in, const char* file, reading* r) {
  text_piece current, next;
  current.reserve(compressed_piece_size);
  current.fill(in);
  for (;;) {
    std::size_t cut = current.held;
    if (!current.at_end) {
      const void* last = ::memrchr(current.data.get(), '\n', current.held);
      if (!last) {
        // A line longer than the piece: the piece grows until it holds one.
        current.reserve(2 * current.capacity);
        current.fill(in);
        continue;
      }
      cut = static_cast<std::size_t>(static_cast<const char*>(last) - current.data.get()) + 1;
    }
    // The partial line at the end starts the next piece.
    const std::size_t carry = current.held - cut;
    next.reserve(std::max(compressed_piece_size, carry + compressed_piece_size / 2));
    std::memcpy(next.data.get(), current.data.get() + cut, carry);
    next.held = carry;
    next.at_end = false;

    input_file text(file, current.data.get(), cut);
    const compressed_rest rest{[&] { next.fill(in); }, [&] {
                                 auto scratch = my_malloc<char>(std::size_t{1} << 20);
                                 while (in->read_at(scratch.get(), std::size_t{1} << 20, 0) == std::size_t{1} << 20) {}
                               }};
    read_ranges(&text, static_cast<off_t>(cut), r, current.at_end ? nullptr : &rest);
    if (current.at_end) return;
    std::swap(current, next);
  }
}

}  // namespace

void read_document_runs(const char* file, std::vector<document_run>* runs, long* max_feature,
                        long* count, word_store* words, bool flat) {
  word_store& store = words ? *words : word_store::process();
  if (distributed()) {
    read_share(file, runs, max_feature, count, store, flat);
    return;
  }
  // One pass does what the measuring pass and the reading pass would do;
  // the progress texts of both still appear in order.
  progress("Scanning examples...");
  input_file in(file);
  progress("done\n");
  progress("Reading examples into memory...");

  runs->clear();
  reading r{runs, &store, flat};
  if (in.format() != compression::none) {
    read_compressed(&in, file, &r);
  } else if (in.positional()) {
    read_ranges(&in, in.size(), &r, nullptr);
  } else {
    segment all;
    all.flat = flat;
    read_segment(&in, &all, 0, true, store);
    r.n = static_cast<long>(documents_in(all.runs));
    r.take(&all);
  }
  finish_reading(r.n, r.highest, max_feature, count);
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
