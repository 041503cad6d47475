// Ending the process: the reporters, their deferral on worker threads, and
// out of memory, from the allocation wrapper and from any other allocation
// once the handler is installed.
#include "common/fatal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "support/test_support.h"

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

// The reporters' output and status, read back from files in the child. A
// perror-form report carries the error it is given, never the errno that
// happens to be left (here by a failed thread creation, say).
TEST(Fatal, ReportersWriteTheirMessageAndEndWithTheirStatus) {
  struct row {
    const char* name;
    void (*report)();
    int status;
    std::string out, err;
  };
  const row rows[] = {
      {"formatted", [] { fail(3, "%s %ld\n", "seven", 7L); }, 3, "seven 7\n", ""},
      {"perror form, no system error", [] { fail_perror("bad line", 0); }, 1, "", "bad line: Success\n"},
      {"perror form, its own error", [] { fail_perror("f.dat", ENOENT); }, 1, "",
       "f.dat: No such file or directory\n"},
      {"several parts", [] { fail_with(2, [] { print_perror("a", 0); std::printf("b\n"); }); }, 2,
       "b\n", "a: Success\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    test::temp_dir dir;
    const std::string out = dir.file("out"), err = dir.file("err");
    EXPECT_EXIT(
        {
          if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
            std::_Exit(99);
          errno = EAGAIN;
          c.report();
        },
        testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(test::read_file(out), c.out);
    EXPECT_EQ(test::read_file(err), c.err);
  }
}

// On a thread that defers its failures every reporter, and the plain end
// too, throws before it writes anything.
TEST(Fatal, ReportersWriteNothingOnADeferringThread) {
  failure_deferral deferral;
  bool wrote = false;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_THROW(fail(1, "%s\n", "message"), deferred_failure);
  EXPECT_THROW(fail_perror("message", 0), deferred_failure);
  EXPECT_THROW(fail_with(1, [&] { wrote = true; }), deferred_failure);
  EXPECT_THROW(exit_process(0), deferred_failure);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(wrote);
}

TEST(Fatal, EmptyRequestsStillGiveAnArray) {
  auto p = my_malloc<int>(0);
  ASSERT_NE(p, nullptr);
  p[0] = 7;
  EXPECT_EQ(p[0], 7);
}

}  // namespace
}  // namespace korvan
