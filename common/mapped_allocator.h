// An allocator whose every allocation is a mapping of its own, unmapped
// when it is released.
//
// For arrays that are made once, at their full size, and released before
// larger ones are filled: the flat reader's runs. From the ordinary
// allocator, such arrays end up in the reading threads' arenas once the
// allocator has raised its mapping threshold, and their memory stays with
// the process after they are released; so the sample-wide arrays filled
// from them would add to the process's peak instead of taking their place.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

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

}  // namespace korvan
