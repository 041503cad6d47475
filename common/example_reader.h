// The example-file reader: one document and one target value per example line.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/sparse_vector.h"

namespace korvan {

class word_store;

constexpr long MAXFEATNUM = 99999999;  // highest feature number of a file
constexpr long token_limit = 999;      // characters of one token

// Reads the whole file (a large regular file on several threads; see
// parallel.h). `docs` and `targets` receive one entry per example;
// `max_feature` the highest feature number (0 if none); `count` the number
// of examples. Every error is a korvan::error with its message. The
// documents borrow their words from the process's word store.
void read_documents(const char* file, std::vector<std::unique_ptr<document>>* docs,
                    std::vector<double>* targets, long* max_feature, long* count);

// Consecutive examples of a file, in file order.
struct document_run {
  std::vector<std::unique_ptr<document>> docs;
  std::vector<double> targets;  // one per document
};
constexpr std::size_t document_run_size = std::size_t{1} << 16;

// As read_documents, with the examples in runs of at most
// document_run_size: a caller that moves the documents into its own
// structures can release each run when it is through with it, instead of
// holding two arrays of the whole file at once. The documents borrow their
// words from `words` (the process's store when null), which must outlive
// them.
void read_document_runs(const char* file, std::vector<document_run>* runs, long* max_feature,
                        long* count, word_store* words = nullptr);

// Parses one example line in place (cut at '#', line ends removed) into
// `words` (ended by featnum 0; `word_count` counts the terminator too).
// Returns 1 on success, 0 when the line holds no token; malformed tokens are
// errors. `comment` points into `line`.
int parse_document(char* line, word* words, double* target, long* qid, long* sid, double* cost,
                   long* word_count, long max_words, char** comment);

// Copies the next whitespace-delimited token of `in` into `out` (at most
// token_limit characters plus NUL) and returns the characters consumed.
long read_word(const char* in, char* out);

bool space_or_null(int c);

// Measures a file: lines (counting the last one without a line end), the
// largest whitespace count of a line and the longest line.
void nol_ll(const char* file, long* lines, long* max_words, long* max_line_length);

}  // namespace korvan
