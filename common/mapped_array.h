// An array of plain values that is a mapping of its own: it grows by
// remapping its pages (nothing is copied), its memory goes back to the
// system when it is released, and sizing it leaves the new entries unset.
//
// For the arrays a flat read makes per document (common/example_reader.h)
// and the flat sample's arrays (api/ranking.h), which are millions of
// entries long: a reading thread appends to its range's arrays without
// ever copying them, a read of one range hands its arrays to the sample
// as they are, and arrays sized once and filled by threads, each its own
// part, are not written a first time by one thread. From 2 MiB the pages
// are asked to be huge, and the mapping is kept at a multiple of that
// alignment so that growing it keeps them whole.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace korvan {

namespace mapped_array_detail {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// A fresh mapping of `bytes` (a multiple of huge_page when that large)
// aligned to a huge page when it is that large.
inline void* map(std::size_t bytes) {
  if (bytes < huge_page) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void* raw = ::mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (at + huge_page - 1) & ~(huge_page - 1);
  if (aligned > at) ::munmap(raw, aligned - at);
  ::munmap(reinterpret_cast<void*>(aligned + bytes), at + huge_page - aligned);
  void* const p = reinterpret_cast<void*>(aligned);
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

// The mapping p of `from` bytes moved or grown to `to` bytes, its pages
// kept: in place when the addresses after it are free, else to a fresh
// place of the same alignment.
inline void* grow(void* p, std::size_t from, std::size_t to) {
  void* q = ::mremap(p, from, to, 0);
  if (q != MAP_FAILED) {
    if (to >= huge_page) ::madvise(q, to, MADV_HUGEPAGE);
    return q;
  }
  if (to < huge_page) {
    q = ::mremap(p, from, to, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
    return q;
  }
  void* const target = map(to);
  q = ::mremap(p, from, to, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  if (q == MAP_FAILED) {
    ::munmap(target, to);
    throw std::bad_alloc();
  }
  ::madvise(q, to, MADV_HUGEPAGE);
  return q;
}

inline std::size_t mapping_bytes(std::size_t bytes) {
  const std::size_t unit = bytes >= huge_page ? huge_page : std::size_t{4096};
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace mapped_array_detail

template <class T>
class mapped_array {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  mapped_array() = default;
  mapped_array(const mapped_array& other) {
    resize(other.size_);
    if (size_) std::memcpy(data_, other.data_, size_ * sizeof(T));
  }
  mapped_array(mapped_array&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  mapped_array& operator=(mapped_array other) noexcept {
    swap(other);
    return *this;
  }
  ~mapped_array() {
    if (data_) ::munmap(data_, bytes_);
  }

  void swap(mapped_array& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(bytes_, other.bytes_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = mapped_array_detail::mapping_bytes(n * sizeof(T));
    data_ = static_cast<T*>(data_ ? mapped_array_detail::grow(data_, bytes_, bytes) : mapped_array_detail::map(bytes));
    bytes_ = bytes;
    capacity_ = bytes / sizeof(T);
  }
  // New entries are left unset: whoever sized the array writes them.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void push_back(const T& value) {
    if (size_ == capacity_) [[unlikely]]
      reserve(std::max<std::size_t>(2 * capacity_, 4096 / sizeof(T)));
    data_[size_++] = value;
  }
  void clear() { size_ = 0; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace korvan
