// Reporting failures: the reporters' errors, their deferral on worker
// threads, out of memory, and what the programs print for them.
#include "common/fatal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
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

TEST(Fatal, FailedAllocationsAreBadAlloc) {
  if (!own_allocator) GTEST_SKIP() << "the sanitizer's allocator handles failed allocations";
  EXPECT_THROW(
      {
        auto p = my_malloc<double>(absurd);
        sink = p.get();
      },
      std::bad_alloc);
  EXPECT_THROW(out_of_memory(), std::bad_alloc);
  // A deferring thread gets deferred_failure from the wrapper too.
  failure_deferral deferral;
  EXPECT_THROW(
      {
        auto p = my_malloc<double>(absurd);
        sink = p.get();
      },
      deferred_failure);
}

// The programs print a failed allocation in the perror form and end with 1.
TEST(Fatal, ProgramsReportOutOfMemory) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = run_program([]() -> int { throw std::bad_alloc(); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Out of memory!\n: Cannot allocate memory\n");
  EXPECT_EQ(status, 1);
}

// A thread that defers its failures gets an exception in place of the
// report; the deferral ends with its scope, also when nested.
TEST(Fatal, DeferredFailuresThrowInsteadOfReporting) {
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
  EXPECT_THROW(fail(1, "x\n"), error);
}

// The reporters' report, kind and status, and what the programs print for
// it. A perror-form report carries the error it is given, never the errno
// that happens to be left (here by a failed thread creation, say).
TEST(Fatal, ReportersThrowTheProgramsReport) {
  struct row {
    const char* name;
    void (*report)();
    int status;
    error_kind kind;
    std::string out, err;
  };
  const row rows[] = {
      {"formatted", [] { fail(3, "%s %ld\n", "seven", 7L); }, 3, error_kind::bad_input, "seven 7\n", ""},
      {"with a kind", [] { fail_as(error_kind::bad_parameter, 1, "no\n"); }, 1, error_kind::bad_parameter,
       "no\n", ""},
      {"perror form, no system error", [] { fail_perror("bad line", 0); }, 1, error_kind::bad_input, "",
       "bad line: Success\n"},
      {"perror form, its own error", [] { fail_perror("f.dat", ENOENT); }, 1, error_kind::io, "",
       "f.dat: No such file or directory\n"},
      {"several parts",
       [] {
         fail_with(2, [](failure_report& r) {
           r.perror("a", 0);
           r.printf("b\n");
         });
       },
       2, error_kind::bad_input, "b\n", "a: Success\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    errno = EAGAIN;
    try {
      c.report();
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.report(), c.err + c.out);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_EQ(report_failure(e), c.status);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
  }
}

// On a thread that defers its failures every reporter, and the plain end
// too, throws before it makes anything.
TEST(Fatal, ReportersMakeNothingOnADeferringThread) {
  failure_deferral deferral;
  bool made = false;
  EXPECT_THROW(fail(1, "%s\n", "message"), deferred_failure);
  EXPECT_THROW(fail_perror("message", 0), deferred_failure);
  EXPECT_THROW(fail_with(1, [&](failure_report&) { made = true; }), deferred_failure);
  EXPECT_THROW(exit_process(0), deferred_failure);
  EXPECT_FALSE(made);
}

TEST(Fatal, EmptyRequestsStillGiveAnArray) {
  auto p = my_malloc<int>(0);
  ASSERT_NE(p, nullptr);
  p[0] = 7;
  EXPECT_EQ(p[0], 7);
}

}  // namespace
}  // namespace korvan
