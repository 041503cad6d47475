// Ending the process: out of memory, from the allocation wrapper and from
// any other allocation once the handler is installed.
#include "common/fatal.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>

namespace korvan {
namespace {

constexpr std::size_t absurd = std::numeric_limits<std::size_t>::max() / 16;

// Where the arrays escape to, so that no compiler may drop their allocation.
void* volatile sink;

// AddressSanitizer's allocator ends the process itself on a request it
// cannot serve, before any handler of ours runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool own_allocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool own_allocator = false;
#else
constexpr bool own_allocator = true;
#endif
#else
constexpr bool own_allocator = true;
#endif

TEST(Fatal, AllocationWrapperReportsOutOfMemory) {
  if (!own_allocator) GTEST_SKIP() << "the sanitizer's allocator handles failed allocations";
  EXPECT_EXIT(
      {
        auto p = my_malloc<double>(absurd);
        sink = p.get();
      },
      testing::ExitedWithCode(1), "^Out of memory!\n: ");
}

TEST(Fatal, InstalledHandlerCoversEveryAllocation) {
  if (!own_allocator) GTEST_SKIP() << "the sanitizer's allocator handles failed allocations";
  EXPECT_EXIT(
      {
        install_out_of_memory_handler();
        auto p = std::make_unique<char[]>(absurd);
        sink = p.get();
      },
      testing::ExitedWithCode(1), "^Out of memory!\n: ");
}

// A thread that defers its failures gets an exception in place of the
// report; the deferral ends with its scope, also when nested.
TEST(Fatal, DeferredFailuresThrowInsteadOfEndingTheProcess) {
  {
    failure_deferral outer;
    EXPECT_THROW(out_of_memory(), deferred_failure);
    {
      failure_deferral inner;
      EXPECT_THROW(throw_if_deferred(), deferred_failure);
    }
    EXPECT_THROW(throw_if_deferred(), deferred_failure);
  }
  EXPECT_NO_THROW(throw_if_deferred());
  EXPECT_EXIT(out_of_memory(), testing::ExitedWithCode(1), "^Out of memory!\n: ");
  if (!own_allocator) return;
  EXPECT_EXIT(
      {
        install_out_of_memory_handler();
        failure_deferral deferral;
        try {
          auto p = std::make_unique<char[]>(absurd);
          sink = p.get();
        } catch (const deferred_failure&) {
          std::exit(3);
        }
      },
      testing::ExitedWithCode(3), "");
}

TEST(Fatal, EmptyRequestsStillGiveAnArray) {
  auto p = my_malloc<int>(0);
  ASSERT_NE(p, nullptr);
  p[0] = 7;
  EXPECT_EQ(p[0], 7);
}

}  // namespace
}  // namespace korvan
