#include "korvan/arrays.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/example_line.h"
#include "common/fatal.h"
#include "common/parallel.h"
#include "common/word_store.h"

namespace korvan {

namespace {

// Below this many numbers per thread, a thread costs more than it builds.
constexpr long min_build_work = 1 << 18;

// The feature number of index v: v + shift, saturated (a number that far
// out is refused all the same).
template <class Index>
long feature_number(Index v, int shift) {
  const long n = static_cast<long>(v);
  return n > std::numeric_limits<long>::max() - shift ? std::numeric_limits<long>::max() : n + shift;
}

template <class T>
void append_number(std::string* text, T v) {
  char buf[32];
  // The shortest text that reads back as the same number.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  text->append(buf, r.ptr);
}

// Document i as the example line whose refusal it is refused with. Its
// numbers are written as the shortest text that reads back as the same
// double, so the line reads back as exactly the document.
template <class Offset, class Index, class Value>
std::string example_line(const csr_view<Offset, Index, Value>& a, int shift, std::size_t i) {
  std::string text;
  append_number(&text, a.targets[i]);
  text += " qid:";
  append_number(&text, a.query_ids[i]);
  text += " cost:";
  append_number(&text, a.costs[i]);
  for (auto k = static_cast<std::size_t>(a.indptr[i]); k < static_cast<std::size_t>(a.indptr[i + 1]); ++k) {
    text += ' ';
    // In the file's numbering: the index past the widest one prints as
    // the unsigned number it is.
    const auto index = static_cast<std::int64_t>(a.indices[k]);
    if (index >= 0) append_number(&text, static_cast<std::uint64_t>(index) + static_cast<std::uint64_t>(shift));
    else append_number(&text, index + shift);
    text += ':';
    append_number(&text, static_cast<double>(a.values[k]));
  }
  text += '\n';
  return text;
}

// Raises the reader's error for the line of document i: the line parser
// meets the very fault the checks below found, and words it its own way.
template <class Offset, class Index, class Value>
[[noreturn, gnu::cold, gnu::noinline]] void refuse(const csr_view<Offset, Index, Value>& a, int shift, std::size_t i) {
  const std::string line = example_line(a, shift, i);
  const auto features = static_cast<std::size_t>(a.indptr[i + 1] - a.indptr[i]);
  auto words = my_malloc<word>(features + 1);
  line_fields f;
  (void)parse_example_line(line.c_str(), words.get(), static_cast<long>(features), &f);
  // The checks refuse only what the parser refuses: not reached.
  throw error(error_kind::bad_input, "The arrays of the training set hold document " + std::to_string(i + 1) +
                                         ", which cannot be read back as an example line.\n");
}

// The documents [first, end) into `out`: what read_segment makes of their
// lines, refused where it refuses them.
template <class Offset, class Index, class Value>
void build_range(const csr_view<Offset, Index, Value>& a, int shift, std::size_t first, std::size_t end, long max_feature,
                 word_store& store, array_documents* out) {
  word_cursor cursor(store);
  // Kept here and handed over at the end: the ranges' results lie side by
  // side, and writing them per document would share their cache lines.
  std::vector<document_run> runs;
  long highest = 0;
  const long cut = max_feature > 0 ? max_feature : std::numeric_limits<long>::max();
  for (std::size_t i = first; i < end; ++i) {
    if (runs.empty() || runs.back().docs.size() == document_run_size) {
      const std::size_t size = std::min(document_run_size, end - i);
      runs.emplace_back();
      runs.back().docs.reserve(size);
      runs.back().targets.reserve(size);
    }
    const double target = a.targets[i];
    const std::int64_t qid = a.query_ids[i];
    const double cost = a.costs[i];
    // The line's fields in the order the parser meets them.
    if (!std::isfinite(target)) refuse(a, shift, i);
    if (qid < std::numeric_limits<std::int32_t>::min() || qid > std::numeric_limits<std::int32_t>::max())
      refuse(a, shift, i);
    // Costs are summed over whole sets: one beyond a float's range would
    // turn the sums into infinities.
    if (!std::isfinite(static_cast<float>(cost))) refuse(a, shift, i);
    const auto begin = static_cast<std::size_t>(a.indptr[i]);
    const auto stop = static_cast<std::size_t>(a.indptr[i + 1]);
    cursor.reserve(stop - begin + 1);
    word* const w = cursor.next();
    std::size_t kept = 0;
    long last = 0;  // wide, so that numbers beyond 32 bits compare right
    for (std::size_t k = begin; k < stop; ++k) {
      const long number = feature_number(a.indices[k], shift);
      const float value = static_cast<float>(a.values[k]);
      if (!std::isfinite(value) || number <= last) [[unlikely]]
        refuse(a, shift, i);
      // Numbers rise, so the features beyond the cut are the last ones.
      if (number <= cut) {
        w[kept].featnum = static_cast<std::int32_t>(number);
        w[kept].value = value;
        ++kept;
      }
      last = number;
    }
    if (last > MAXFEATNUM) refuse(a, shift, i);
    w[kept].featnum = 0;
    w[kept].value = 0;
    cursor.take(kept + 1);
    if (kept > 0) highest = std::max<long>(highest, w[kept - 1].featnum);

    svector_list v = create_svector_shallow(borrow<word[]>(w), copy_comment(""), 1.0);
    document_run& run = runs.back();
    run.docs.push_back(create_example(static_cast<long>(i), qid, 0, cost, std::move(v)));
    run.targets.push_back(target);
  }
  out->runs = std::move(runs);
  out->highest = highest;
}

}  // namespace

template <class Offset, class Index, class Value>
array_documents documents_of_arrays(const csr_view<Offset, Index, Value>& a, int shift, long max_feature,
                                    word_store& words) {
  const std::size_t n = a.targets.size();
  const int ranges = worker_count(static_cast<long>(a.indices.size() + n), min_build_work);
  std::vector<array_documents> parts(static_cast<std::size_t>(ranges));
  // Ranges of about equal numbers of words and documents.
  const auto total = static_cast<std::uint64_t>(a.indices.size() + n);
  std::vector<std::size_t> bounds(static_cast<std::size_t>(ranges) + 1, n);
  bounds[0] = 0;
  for (int k = 1; k < ranges; ++k) {
    const std::uint64_t want = total * static_cast<std::uint64_t>(k) / static_cast<std::uint64_t>(ranges);
    // The first document whose words and place together reach `want`.
    std::size_t lo = bounds[static_cast<std::size_t>(k) - 1], hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (static_cast<std::uint64_t>(a.indptr[mid]) + mid < want) lo = mid + 1;
      else hi = mid;
    }
    bounds[static_cast<std::size_t>(k)] = lo;
  }
  const auto task = [&](int k) {
    const auto at = static_cast<std::size_t>(k);
    parts[at] = array_documents{};
    build_range(a, shift, bounds[at], bounds[at + 1], max_feature, words, &parts[at]);
  };
  // One range is simply built here (as a range that failed is, below).
  const std::vector<bool> failed = ranges > 1 ? run_tasks(ranges, task) : std::vector<bool>{true};
  array_documents all;
  for (int k = 0; k < ranges; ++k) {
    // A range that failed is built again here, where its first fault (the
    // first of all, as the ranges before it had none) is raised.
    if (failed[static_cast<std::size_t>(k)]) task(k);
    array_documents& part = parts[static_cast<std::size_t>(k)];
    for (document_run& run : part.runs) all.runs.push_back(std::move(run));
    all.highest = std::max(all.highest, part.highest);
    part = array_documents{};
  }
  return all;
}

#define KORVAN_ARRAYS(Offset, Index, Value)                                                        \
  template array_documents documents_of_arrays(const csr_view<Offset, Index, Value>&, int, long, word_store&);
KORVAN_FOR_EACH_CSR_TYPE(KORVAN_ARRAYS)
#undef KORVAN_ARRAYS

}  // namespace korvan
