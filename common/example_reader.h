// The example-file reader: one document and one target value per example line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/mapped_array.h"
#include "common/sparse_vector.h"

namespace korvan {

class word_store;

constexpr long MAXFEATNUM = 99999999;  // highest feature number of a file
constexpr long token_limit = 999;      // characters of one token

// A gzip or zstd file is read a piece of this much text at a time, each
// parsed on several threads while the next is decompressed; tests and
// benchmarks may change it.
extern std::size_t compressed_piece_size;

// Reads the whole file (a large regular file, or a compressed one, on
// several threads; see parallel.h). `docs` and `targets` receive one entry per example;
// `max_feature` the highest feature number (0 if none); `count` the number
// of examples. Every error is a korvan::error with its message. The
// documents borrow their words from the process's word store.
void read_documents(const char* file, std::vector<std::unique_ptr<document>>* docs,
                    std::vector<double>* targets, long* max_feature, long* count);

// Consecutive examples of a file, in file order.
// The arrays of a run are mappings of their own, given back whole when the
// run is released (see mapped_array.h).
template <class T>
using run_array = mapped_array<T>;

// Consecutive documents of a flat read with one query id: what grouping
// and weighing need of them besides their words and targets.
struct query_stretch {
  int32_t qid;
  uint32_t count;     // documents
  uint32_t relevant;  // of them with a target above 0, up to 2
  double cost;        // of the first of those
};

struct document_run {
  std::vector<std::unique_ptr<document>> docs;  // empty in a flat read
  run_array<double> targets;  // one per document
  // A flat read makes no records: each document is its words (the comment,
  // slack id and the costs of the documents that are not relevant are
  // dropped), and the query ids come by stretches.
  run_array<word*> words;
  run_array<query_stretch> stretches;

  std::size_t size() const { return targets.size(); }
};
constexpr std::size_t document_run_size = std::size_t{1} << 16;

// As read_documents, with the examples in runs of at most
// document_run_size: a caller that moves the documents into its own
// structures can release each run when it is through with it, instead of
// holding two arrays of the whole file at once. The documents borrow their
// words from `words` (the process's store when null), which must outlive
// them.
// With `flat`, the runs hold no records (see document_run), and each range
// of the file read on a thread is one run of any length: its arrays grow
// without being copied, and a file read on one thread is one run, whose
// arrays can become the caller's.
void read_document_runs(const char* file, std::vector<document_run>* runs, long* max_feature,
                        long* count, word_store* words = nullptr, bool flat = false);

class input_file;

// Where the share of a file read by several processes (common/
// communicator.h) that is to begin near byte `at` begins: the first line
// starting at or after `at` whose query id differs from that of the first
// example line there (comment lines aside), so that no ranking is cut; the
// size of the file when there is none. 0 for `at` 0.
off_t share_start(input_file* in, off_t at);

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
