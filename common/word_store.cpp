#include "common/word_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "common/fatal.h"

namespace korvan {

namespace {

// An anonymous mapping, given back when its owner goes.
class mapping {
 public:
  mapping(void* base, std::size_t size) : base_(base), size_(size) {}
  mapping(mapping&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  mapping& operator=(mapping&&) = delete;
  ~mapping() {
    if (base_) ::munmap(base_, size_);
  }

 private:
  void* base_;
  std::size_t size_;
};

// The chunks of the stores, mapped for the process's lifetime.
class chunk_map {
 public:
  static chunk_map& instance() {
    static chunk_map map;
    return map;
  }

  // Chunks are aligned to huge pages and asked to be backed by them, which
  // spares a fault per small page of fresh memory. Memory may run out here
  // and end the process, so nothing that can fail runs under the lock.
  std::pair<char*, std::size_t> map(std::size_t count) {
    std::size_t bytes = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes = std::clamp(mapped_, min_chunk, max_chunk);
    }
    bytes = std::max(bytes, (count + huge_page - 1) / huge_page * huge_page);
    const std::size_t span = bytes + huge_page;
    void* const raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) out_of_memory();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    const std::size_t head = aligned - start;
    if (head > 0) ::munmap(raw, head);
    if (huge_page - head > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), huge_page - head);
    void* const base = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(base, bytes, MADV_HUGEPAGE);
#endif
    keep(mapping(base, bytes), bytes);
    return {static_cast<char*>(base), bytes};
  }

 private:
  // Records the chunk. The list grows outside the lock, since growing it
  // may find the memory exhausted too.
  void keep(mapping chunk, std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (chunks_.size() == chunks_.capacity()) {
      const std::size_t wanted = 2 * chunks_.capacity() + 16;
      lock.unlock();
      std::vector<mapping> wider;
      wider.reserve(wanted);
      lock.lock();
      if (chunks_.size() == chunks_.capacity() && wider.capacity() > chunks_.size()) {
        for (mapping& c : chunks_) wider.push_back(std::move(c));
        chunks_.swap(wider);
      }
    }
    chunks_.push_back(std::move(chunk));
    mapped_ += bytes;
  }

  static constexpr std::size_t huge_page = std::size_t{2} << 20;
  static constexpr std::size_t min_chunk = huge_page;
  static constexpr std::size_t max_chunk = std::size_t{64} << 20;

  std::mutex mutex_;
  std::vector<mapping> chunks_;
  std::size_t mapped_ = 0;
};

class word_store {
 public:
  static word_store& instance() {
    static word_store store;
    return store;
  }

  // Unused words of the chunks, as [begin, end): a cursor takes them and
  // gives back what it leaves; of several rests the largest is kept.
  std::pair<word*, word*> take_spare() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(spare_, {nullptr, nullptr});
  }
  void give_back(std::pair<word*, word*> rest) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rest.second - rest.first > spare_.second - spare_.first) spare_ = rest;
  }

  // A new chunk of at least `count` words.
  std::pair<word*, word*> new_chunk(std::size_t count) {
    const auto [base, bytes] = map_store_chunk(count * sizeof(word));
    word* const begin = reinterpret_cast<word*>(base);
    return {begin, begin + bytes / sizeof(word)};
  }

 private:
  std::mutex mutex_;
  std::pair<word*, word*> spare_{nullptr, nullptr};
};

}  // namespace

std::pair<char*, std::size_t> map_store_chunk(std::size_t bytes) { return chunk_map::instance().map(bytes); }

word_cursor::word_cursor() : free_(word_store::instance().take_spare()) {}
word_cursor::~word_cursor() { word_store::instance().give_back(free_); }

void word_cursor::reserve(std::size_t count) {
  if (room() < count) free_ = word_store::instance().new_chunk(count);
}

}  // namespace korvan
