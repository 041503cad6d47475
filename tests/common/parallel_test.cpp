// Independent tasks on threads: each runs once, failures come back to the
// caller instead of ending the process, and the thread count follows the
// work and the setting.
#include "common/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/fatal.h"

namespace korvan {
namespace {

TEST(Parallel, EveryTaskRunsOnceAndFailuresComeBack) {
  for (int count : {1, 2, 9}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
    std::vector<std::thread::id> ids(static_cast<std::size_t>(count));
    const std::vector<bool> failed = run_tasks(count, [&](int i) {
      ++runs[static_cast<std::size_t>(i)];
      ids[static_cast<std::size_t>(i)] = std::this_thread::get_id();
      if (i % 3 == 1) out_of_memory();  // deferred: throws on a task's thread
      if (i % 3 == 2) throw_if_deferred();
    });
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(runs[static_cast<std::size_t>(i)], 1) << i;
      EXPECT_EQ(failed[static_cast<std::size_t>(i)], i % 3 != 0) << i;
    }
    EXPECT_EQ(ids[0], std::this_thread::get_id());  // task 0 is the caller's
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), ids.size());
  }
  // The deferral ends with the tasks: the caller reports as usual again.
  EXPECT_NO_THROW(throw_if_deferred());
}

TEST(Parallel, ThreadCountFollowsTheWorkAndTheSetting) {
  const int saved = worker_threads;
  worker_threads = 0;
  EXPECT_EQ(worker_count(0, 100), 1);
  EXPECT_EQ(worker_count(99, 100), 1);  // less than one thread's worth
  const int most = worker_count(1L << 40, 1);
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 16);
  EXPECT_LE(most, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  // A process (here: this thread) bound to one processor stays on it.
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(worker_count(1L << 40, 1), 1);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  worker_threads = 5;
  EXPECT_EQ(worker_count(1000, 1000000), 5);  // forced, whatever the work
  EXPECT_EQ(worker_count(3, 1000000), 3);     // but never more than the pieces
  worker_threads = saved;
}

}  // namespace
}  // namespace korvan
