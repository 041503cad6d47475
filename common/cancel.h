// Stopping a run from outside: a caller (the Python package on Ctrl-C, a
// driver whose peer failed) requests it through the run's token, and the
// trainers look at the token between their steps and end with `cancelled`.
//
// The token is the caller's; the library only reads it. Looking costs one
// relaxed atomic load, so the loops may look at every step.
#pragma once

#include <atomic>
#include <exception>

namespace korvan {

// What a cancelled run throws. It is no failure of the data or the
// parameters, hence not a korvan::error.
class cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the run was cancelled"; }
};

class cancel_token {
 public:
  void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};

// Throws `cancelled` when the (possibly absent) token asks for it.
inline void check_cancel(const cancel_token* token) {
  if (token && token->requested()) throw cancelled();
}

// The token of the run on this thread, as the training loops see it: a
// training installs its caller's for its lifetime (and the earlier one comes
// back when it ends). Threads that work for a run's passes see none; their
// caller looks between the passes.
class cancel_scope {
 public:
  explicit cancel_scope(const cancel_token* token);
  ~cancel_scope();
  cancel_scope(const cancel_scope&) = delete;
  cancel_scope& operator=(const cancel_scope&) = delete;

 private:
  const cancel_token* outer_;
};

// The loops' look: throws `cancelled` when this thread's run was asked to
// stop.
void check_cancel();

}  // namespace korvan
