// The grammar of one example line, shared by the file reader and the
// support-vector lines of the model file.
#pragma once

#include "common/sparse_vector.h"

namespace korvan {

struct line_fields {
  double target = 0;
  long qid = 0;
  long sid = 0;
  double cost = 1.0;
  long features = 0;          // words stored, the terminator not counted
  long last_feature = 0;      // number of the last (largest) stored feature; 0 if none
  const char* stop = nullptr; // where parsing ended: at '\n', NUL or '#', unless max_words cut it short
};

// Parses the line that starts at `line` without changing it. The content
// ends at the first '\n', NUL or '#'; the text must reach one of them.
// Stores at most `max_words` features in `words` (which must hold one more
// for the terminator). Returns false when the content holds no token; a
// malformed token, a feature number above MAXFEATNUM and a query or slack id
// beyond 32 bits are errors with their message.
bool parse_example_line(const char* line, word* words, long max_words, line_fields* out);
// The same, where every byte before `readable` may be read, also beyond the
// line: the parser then takes the commonest shapes of values several bytes
// at a time. The words, fields and failures are those of the call above.
bool parse_example_line(const char* line, word* words, long max_words, line_fields* out, const char* readable);

class failure_report;

// Adds the line to a report as the error messages show it: up to its first
// '\n', NUL or '#'.
void report_line_content(failure_report& report, const char* line);

}  // namespace korvan
