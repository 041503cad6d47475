// Pointers that either own what they point at or borrow it from another owner.
//
// Vector lists, documents and models are sometimes shared: a shallow copy of
// a list reuses the word arrays of the original, a temporary document wraps a
// list that stays with the trainer, a model filled by the optimizer points at
// the caller's documents. A `handle` carries the ownership decision with the
// pointer, so a borrowing handle can never free what it wraps and an owning
// one never leaks it.
#pragma once

#include <memory>
#include <utility>

namespace korvan {

template <class T>
struct optional_delete {
  bool owns = true;
  void operator()(T* p) const noexcept {
    if (owns) std::default_delete<T>()(p);
  }
};

template <class T>
struct optional_delete<T[]> {
  bool owns = true;
  template <class U>
  void operator()(U* p) const noexcept {
    if (owns) std::default_delete<T[]>()(p);
  }
};

template <class T>
using handle = std::unique_ptr<T, optional_delete<T>>;

// Takes over an object or array allocated elsewhere.
template <class T>
handle<T> adopt(std::unique_ptr<T> p) noexcept {
  return handle<T>(p.release());
}

// Wraps an object or array that stays with its owner.
template <class T, class P>
handle<T> borrow(P* p) noexcept {
  return handle<T>(p, optional_delete<T>{false});
}

template <class T>
bool owns(const handle<T>& h) noexcept {
  return h && h.get_deleter().owns;
}

}  // namespace korvan
