// Sparse feature vectors, their lists, and documents.
//
// A word array is a run of `word` in strictly ascending feature order ended
// by a word whose featnum is 0. An `svector` owns (or, for shallow copies,
// borrows) its word array, comment and optional dense copy; elements linked
// through `next` denote the factor-weighted sum of their words. A `document`
// is one example with its list of vectors.
//
// Lists can hold hundreds of thousands of elements, so nothing here recurses
// over a list: destroying an element unlinks the rest of its chain in a loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/handle.h"
#include "common/record_store.h"

namespace korvan {

struct word {
  int32_t featnum;  // 1 or larger; 0 ends a word array
  float value;
};
static_assert(sizeof(word) == 8);

struct svector;
// A pointer to the first element of a list, owning the whole list or none of it.
using svector_list = handle<svector>;

struct svector {
  handle<word[]> words;
  // Cached squared norm of `words`; -1 = not computed. A cache that readers
  // on several threads may fill (with the same value), hence atomic.
  mutable std::atomic<double> norm_sq{-1.0};
  handle<char[]> comment;      // NUL-terminated, or null
  int32_t kernel_tag = 0;
  svector_list next;
  double factor = 1.0;
  handle<double[]> dense;      // optional dense copy indexed by feature number
  int32_t dense_size = -1;     // highest feature covered by `dense`; -1 = none

  svector() = default;
  svector(const svector&) = delete;
  svector& operator=(const svector&) = delete;
  ~svector();

  // From the record store: one allocation per element would cost as much as
  // reading it.
  static void* operator new(std::size_t size) { return allocate_record(size); }
  static void operator delete(void* p, std::size_t size) noexcept { release_record(p, size); }
};
static_assert(sizeof(svector) <= record_size_limit);

struct document {
  int32_t docnum = 0;
  int32_t qid = 0;
  double cost = 1.0;
  int32_t sid = 0;
  int32_t gram_index = 0;  // row in a precomputed Gram matrix; negative = none
  svector_list vectors;    // owned, or borrowed for temporary documents

  // From the record store, like the vectors.
  static void* operator new(std::size_t size) { return allocate_record(size); }
  static void operator delete(void* p, std::size_t size) noexcept { release_record(p, size); }
};
static_assert(sizeof(document) <= record_size_limit);

// Constructors. Each returns an owning list of one element.
svector_list create_svector(const word* words, const char* comment, double factor);
// Takes the given arrays over instead of copying them.
svector_list create_svector_shallow(handle<word[]> words, handle<char[]> comment, double factor);
svector_list create_svector_n(const double* vec, long n, const char* comment, double factor);
svector_list create_svector_n_r(const double* vec, long n, const char* comment, double factor,
                                double min);
svector_list create_svector_nvector_n(const double* vec, long n, const char* comment,
                                      double factor);

// Deep copy of a whole list (null for null).
svector_list copy_svector(const svector* list);
// New elements that borrow the words, comment and dense copy of `list`; they
// must not outlive it.
svector_list copy_svector_shallow(const svector* list);

// Releases a list. Shared arrays of shallow elements stay with their owner.
inline void free_svector(svector_list list) { list.reset(); }
// Releases the elements of a shallow list (copy_svector_shallow), which own
// none of their arrays: a caller that calls this on a list owning any has
// confused its lists, which a debug build stops at.
void free_svector_shallow(svector_list list);

// Gives `v` a dense copy covering features 1..max_feature.
void add_dense_vector_to_svector(svector* v, long max_feature);

void print_svector(const svector* v);
long num_nonzero_svector(const svector* v);
int32_t maxfeatnum_svector(const svector* list);
long listlength_svector(const svector* list);

// Last element of a non-empty list (walks it).
svector* last_svector(svector* list);

// Number of words before the terminator.
long word_count(const word* words);
// Copy of a word array up to and including its terminator.
handle<word[]> copy_words(const word* words);
// Copy of a comment (empty comments share one static empty text).
handle<char[]> copy_comment(const char* comment);

// A new document that owns `vectors`; gram_index = docnum.
std::unique_ptr<document> create_example(long docnum, long qid, long sid, double cost,
                                         svector_list vectors);
// A temporary document that wraps a list owned elsewhere and can never free it.
std::unique_ptr<document> borrow_example(long docnum, long qid, long sid, double cost,
                                         svector* vectors);
// Releases a document. An owned list goes with it; a borrowed one stays with
// its owner, which is what a shallow release means here. `deep` states what
// the caller believes: a debug build stops a release whose flag disagrees
// with what the document holds (a deep release of a borrowed list, or a
// shallow one of an owned list), which would otherwise pass silently.
void free_example(std::unique_ptr<document> doc, bool deep);

}  // namespace korvan
