// Where the reader puts the word arrays of the documents it reads.
//
// An allocation of its own per document cost as much as parsing the
// document, so the arrays are cut from large chunks of a store; the
// documents only borrow them. Releasing a document therefore does not give
// its words' memory back: the store does, all at once, when it goes. A set
// of the library owns the store it was read into; the reader's other
// callers use the process's store, which stays until the process ends.
// Nothing but the reader uses the chunks.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "common/sparse_vector.h"

namespace korvan {

class word_store {
 public:
  word_store() = default;
  ~word_store();  // gives every chunk back: no document may borrow from it then
  word_store(const word_store&) = delete;
  word_store& operator=(const word_store&) = delete;

  // The store of the process, which lives until the process ends.
  static word_store& process();

  // Unused words of the chunks, as [begin, end): a cursor takes them and
  // gives back what it leaves; of several rests the largest is kept.
  std::pair<word*, word*> take_spare();
  void give_back(std::pair<word*, word*> rest);
  // A new chunk of at least `count` words.
  std::pair<word*, word*> new_chunk(std::size_t count);

 private:
  std::mutex mutex_;
  std::pair<word*, word*> spare_{nullptr, nullptr};
  std::vector<std::pair<char*, std::size_t>> chunks_;
  std::size_t mapped_ = 0;
};

// The words one reading thread cuts from a store. Cursors on several
// threads may take from one store at once.
class word_cursor {
 public:
  explicit word_cursor(word_store& store);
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
  word_store& store_;
  std::pair<word*, word*> free_;
};

// A new chunk of process-lifetime memory of at least `bytes` bytes, zeroed,
// aligned to a huge page and advised to be backed by them; its size is
// returned with it. Chunks grow with what the process has mapped, so that a
// small file maps little. Safe on any thread; a failure to map is
// std::bad_alloc, as running out of memory is.
std::pair<char*, std::size_t> map_store_chunk(std::size_t bytes);

}  // namespace korvan
