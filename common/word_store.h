// Where the reader puts the word arrays of the documents it reads.
//
// A program keeps its examples until it ends, and an allocation of its own
// per document cost as much as parsing the document, so the arrays are cut
// from large chunks that stay until the process ends; the documents only
// borrow them. Releasing a document therefore does not give its words'
// memory back, and a program that reads many files holds all their words.
// Nothing but the reader uses the chunks.
#pragma once

#include <cstddef>
#include <utility>

#include "common/sparse_vector.h"

namespace korvan {

// The words one reading thread cuts from the store. Cursors on several
// threads may take from the store at once.
class word_cursor {
 public:
  word_cursor();
  ~word_cursor();
  word_cursor(const word_cursor&) = delete;
  word_cursor& operator=(const word_cursor&) = delete;

  std::size_t room() const { return static_cast<std::size_t>(free_.second - free_.first); }
  word* next() const { return free_.first; }

  // Makes room for `count` words, on a new chunk if this one is short. The
  // rest of the old chunk is left unused: no line ever went there, so its
  // pages were never touched.
  void reserve(std::size_t count);
  void take(std::size_t count) { free_.first += count; }

 private:
  std::pair<word*, word*> free_;
};

// A new chunk of process-lifetime memory of at least `bytes` bytes, zeroed,
// aligned to a huge page and advised to be backed by them; its size is
// returned with it. Chunks grow with what the process has mapped, so that a
// small file maps little. Safe on any thread; a failure to map ends the
// process as running out of memory does.
std::pair<char*, std::size_t> map_store_chunk(std::size_t bytes);

}  // namespace korvan
