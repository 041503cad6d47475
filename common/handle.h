// Pointers that either own what they point at or borrow it from another owner.
//
// Vector lists, documents and models are sometimes shared: a shallow copy of
// a list reuses the word arrays of the original, a temporary document wraps a
// list that stays with the trainer, a model filled by the optimizer points at
// the caller's documents. A `handle` carries the ownership decision with the
// pointer, so a borrowing handle can never free what it wraps and an owning
// one never leaks it.
//
// A sample of a million documents holds a million vector records of four
// handles each, so a handle is one word: the ownership flag lives in the low
// bit of the address, which every pointee leaves clear (records and numbers
// are aligned; character strings come from the allocator or are aligned
// where they are defined).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvan {

template <class T>
class handle {
  using element = std::remove_extent_t<T>;
  static constexpr std::uintptr_t borrowed_bit = 1;

 public:
  handle() noexcept = default;
  handle(std::nullptr_t) noexcept {}  // NOLINT: converts like a null pointer
  // Takes `p` over.
  explicit handle(element* p) noexcept : bits_(address(p)) {}

  handle(handle&& o) noexcept : bits_(o.bits_) { o.bits_ &= borrowed_bit; }
  handle& operator=(handle&& o) noexcept {
    if (this != &o) {
      const std::uintptr_t old = bits_;
      bits_ = o.bits_;
      o.bits_ &= borrowed_bit;
      destroy(old);
    }
    return *this;
  }
  handle& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() { destroy(bits_); }

  // Wraps `p`, which stays with its owner.
  static handle borrowed(element* p) noexcept {
    handle h;
    h.bits_ = address(p) | borrowed_bit;
    return h;
  }

  element* get() const noexcept { return reinterpret_cast<element*>(bits_ & ~borrowed_bit); }
  bool owning() const noexcept { return !(bits_ & borrowed_bit); }
  explicit operator bool() const noexcept { return get() != nullptr; }
  friend bool operator==(const handle& h, std::nullptr_t) noexcept { return !h; }
  element* operator->() const noexcept { return get(); }
  element& operator*() const noexcept { return *get(); }
  element& operator[](std::size_t i) const noexcept
    requires std::is_array_v<T>
  {
    return get()[i];
  }

  // A borrowing handle that is released or emptied still borrows, so that
  // what is stored in it next keeps the decision made for the slot. A
  // pointer handed to reset is owned from then on, as std::unique_ptr owns
  // it: kept borrowing, it would leak.
  element* release() noexcept {
    element* p = get();
    bits_ &= borrowed_bit;
    return p;
  }
  void reset(element* p = nullptr) noexcept {
    const std::uintptr_t old = bits_;
    bits_ = p != nullptr ? address(p) : (old & borrowed_bit);
    destroy(old);
  }

 private:
  static std::uintptr_t address(element* p) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    assert(!(a & borrowed_bit) && "a handle needs an even address");
    return a;
  }
  static void destroy(std::uintptr_t bits) noexcept {
    if (bits & borrowed_bit) return;
    element* p = reinterpret_cast<element*>(bits);
    if constexpr (std::is_array_v<T>)
      delete[] p;
    else
      delete p;
  }

  std::uintptr_t bits_ = 0;
};

static_assert(sizeof(handle<int>) == sizeof(void*));

// Takes over an object or array allocated elsewhere.
template <class T>
handle<T> adopt(std::unique_ptr<T> p) noexcept {
  return handle<T>(p.release());
}

// Wraps an object or array that stays with its owner.
template <class T, class P>
handle<T> borrow(P* p) noexcept {
  return handle<T>::borrowed(p);
}

template <class T>
bool owns(const handle<T>& h) noexcept {
  return h && h.owning();
}

}  // namespace korvan
