#include "common/word_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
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

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t min_chunk = huge_page;
constexpr std::size_t max_chunk = std::size_t{64} << 20;

// A chunk for `count` bytes, sized by what its owner has mapped so far.
// Chunks are aligned to huge pages and asked to be backed by them, which
// spares a fault per small page of fresh memory.
std::pair<char*, std::size_t> map_chunk(std::size_t count, std::size_t mapped) {
  std::size_t bytes = std::clamp(mapped, min_chunk, max_chunk);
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
  return {static_cast<char*>(base), bytes};
}

// The chunks of the record store, mapped for the process's lifetime.
class chunk_map {
 public:
  static chunk_map& instance() {
    static chunk_map map;
    return map;
  }

  std::pair<char*, std::size_t> map(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto chunk = map_chunk(count, mapped_);
    chunks_.emplace_back(chunk.first, chunk.second);
    mapped_ += chunk.second;
    return chunk;
  }

 private:
  std::mutex mutex_;
  std::vector<mapping> chunks_;
  std::size_t mapped_ = 0;
};

}  // namespace

std::pair<char*, std::size_t> map_store_chunk(std::size_t bytes) { return chunk_map::instance().map(bytes); }

word_store& word_store::process() {
  static word_store store;
  return store;
}

word_store::~word_store() {
  for (const auto& [base, bytes] : chunks_) ::munmap(base, bytes);
}

std::pair<word*, word*> word_store::take_spare() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(spare_, {nullptr, nullptr});
}

void word_store::give_back(std::pair<word*, word*> rest) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rest.second - rest.first > spare_.second - spare_.first) spare_ = rest;
}

std::pair<word*, word*> word_store::new_chunk(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_.reserve(chunks_.size() + 1);  // so that a mapping is never lost to a failed push
  const auto [base, bytes] = map_chunk(count * sizeof(word), mapped_);
  chunks_.emplace_back(base, bytes);
  mapped_ += bytes;
  word* const begin = reinterpret_cast<word*>(base);
  return {begin, begin + bytes / sizeof(word)};
}

word_cursor::word_cursor(word_store& store) : store_(store), free_(store.take_spare()) {}
word_cursor::~word_cursor() { store_.give_back(free_); }

void word_cursor::reserve(std::size_t count) {
  if (room() < count) free_ = store_.new_chunk(count);
}

}  // namespace korvan
