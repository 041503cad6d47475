// One example line through parse_document, with the word buffer sized as
// the file reader sizes it. A line that parses must give a well-formed
// word array and finite numbers. The line parser that may read ahead (as
// the file reader lets it) must give the same words, fields and failure as
// the one that reads no further than the line.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/example_line.h"
#include "common/example_reader.h"
#include "common/error.h"
#include "fuzz/fuzz_support.h"

using namespace korvan;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_output();
  return 0;
}

namespace {

// The parse of the text at `line` ending in a NUL, reading ahead up to
// `readable` when it is given: its result, words and fields, or its failure.
std::string parse_line(const char* line, const char* readable, std::size_t room) {
  std::vector<word> words(room + 1);
  line_fields f;
  try {
    const bool ok = readable ? parse_example_line(line, words.data(), static_cast<long>(room), &f, readable)
                             : parse_example_line(line, words.data(), static_cast<long>(room), &f);
    if (!ok) return "none";
  } catch (const korvan::error& e) {
    return std::string("failed: ") + e.what();
  }
  std::string out(reinterpret_cast<const char*>(words.data()), static_cast<std::size_t>(f.features + 1) * sizeof(word));
  out.append(reinterpret_cast<const char*>(&f.target), sizeof f.target);
  out += std::to_string(f.qid) + " " + std::to_string(f.sid) + " " + std::to_string(f.last_feature) + " " +
         std::to_string(f.stop - line);
  out.append(reinterpret_cast<const char*>(&f.cost), sizeof f.cost);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> line(data, data + size);
  line.push_back('\0');
  long blanks = 0;
  for (std::size_t i = 0; i < size; ++i) blanks += space_or_null(data[i]);
  if (parse_line(line.data(), nullptr, static_cast<std::size_t>(blanks) + 2) !=
      parse_line(line.data(), line.data() + line.size(), static_cast<std::size_t>(blanks) + 2))
    std::abort();
  std::vector<word> words(static_cast<std::size_t>(blanks) + 12);
  double target = 0, cost = 0;
  long qid = 0, sid = 0, count = 0;
  char* comment = nullptr;
  try {
    if (!parse_document(line.data(), words.data(), &target, &qid, &sid, &cost, &count, blanks + 2, &comment))
      return 0;
  } catch (const korvan::error&) {
    return 0;
  }
  if (count < 1 || count > blanks + 3 || words[static_cast<std::size_t>(count - 1)].featnum != 0) std::abort();
  if (!std::isfinite(target) || !std::isfinite(cost) || sid < 0) std::abort();
  if (comment < line.data() || comment >= line.data() + line.size()) std::abort();
  long last = 0;
  for (long i = 0; i + 1 < count; ++i) {
    const word& w = words[static_cast<std::size_t>(i)];
    if (w.featnum <= last || w.featnum > MAXFEATNUM || !std::isfinite(w.value)) std::abort();
    last = w.featnum;
  }
  return 0;
}
