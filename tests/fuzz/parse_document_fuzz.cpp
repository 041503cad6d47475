// One example line through parse_document, with the word buffer sized as
// the file reader sizes it. A line that parses must give a well-formed
// word array and finite numbers.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/example_reader.h"
#include "common/error.h"
#include "fuzz/fuzz_support.h"

using namespace korvan;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> line(data, data + size);
  line.push_back('\0');
  long blanks = 0;
  for (std::size_t i = 0; i < size; ++i) blanks += space_or_null(data[i]);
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
