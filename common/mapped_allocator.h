// An allocator whose every allocation is a mapping of its own, unmapped
// when it is released.
//
// For arrays that are made once, at their full size, and released before
// larger ones are filled. From the ordinary allocator, such arrays end up
// in the reading threads' arenas once the allocator has raised its mapping
// threshold, and their memory stays with the process after they are
// released.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

#include "common/parallel.h"

namespace korvan {

template <class T>
struct mapped_allocator {
  using value_type = T;

  mapped_allocator() = default;
  template <class U>
  mapped_allocator(const mapped_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 0) return nullptr;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (p) ::munmap(p, n * sizeof(T));
  }

  template <class U>
  bool operator==(const mapped_allocator<U>&) const noexcept {
    return true;
  }
};

// The allocator of a sample's rankings: a large array is a mapping of its
// own whose pages are asked to be huge, which spares most of the page
// faults of arrays of millions of entries (the process's allocator maps
// them in pages of 4 KiB), and are faulted in on threads before the array
// is made on one; a small one comes from the ordinary allocator.
template <class T>
struct sample_allocator {
  using value_type = T;
  static constexpr std::size_t mapped_from = std::size_t{2} << 20;  // bytes

  sample_allocator() = default;
  template <class U>
  sample_allocator(const sample_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n < mapped_from / sizeof(T)) return std::allocator<T>().allocate(n);
    T* const p = mapped_allocator<T>().allocate(n);
    ::madvise(p, n * sizeof(T), MADV_HUGEPAGE);
    // The array is made on one thread next.
    fault_in_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n < mapped_from / sizeof(T)) std::allocator<T>().deallocate(p, n);
    else mapped_allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const sample_allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace korvan
