#include "common/parallel.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/fatal.h"
#include "common/record_store.h"
#include "common/run_context.h"

namespace korvan {

thread_local constinit int worker_threads = 0;

namespace {

// Beyond this the passes are bound by memory, not by processors.
constexpr int max_threads = 16;

// Each thread allocates from an arena of its own, which grows in small
// steps, each of which takes the process's memory-map lock that every page
// fault of the other threads waits on. Larger steps cost no memory (the
// pages are only reserved until touched).
constexpr int arena_growth_step = 16 << 20;

int cpus_available() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

bool run_deferred(const std::function<void(int)>& task, int i) {
  failure_deferral deferral;
  try {
    task(i);
    return true;
  } catch (...) {
    // deferred_failure, or anything else the task may throw: the caller's
    // second run meets it as one thread would have.
    return false;
  }
}

}  // namespace

int worker_count(long work, long min_work) {
  if (work < 1) return 1;
  if (worker_threads > 0) return static_cast<int>(std::min<long>(worker_threads, work));
  const long by_work = work / std::max(min_work, 1L);
  return static_cast<int>(std::clamp<long>(std::min<long>(by_work, cpus_available()), 1, max_threads));
}

std::vector<bool> run_tasks(int count, const std::function<void(int)>& task) {
  std::vector<bool> failed(static_cast<std::size_t>(std::max(count, 0)), false);
  if (count <= 0) return failed;
  if (count > 1) {
    static std::once_flag tuned;
    std::call_once(tuned, [] { ::mallopt(M_TOP_PAD, arena_growth_step); });
  }
  // Each thread writes a flag of its own; std::vector<bool> packs its flags.
  std::vector<char> ok(failed.size(), 0);
  std::vector<std::thread> threads;
  std::vector<int> unstarted;
  threads.reserve(failed.size());
  const run_settings settings = current_run_settings();
  for (int i = 1; i < count; ++i) {
    // Ending the process here would pull its state from under the threads
    // already started: a thread that cannot be had leaves its task to us.
    failure_deferral deferral;
    try {
      threads.emplace_back([&task, &ok, &settings, i] {
        {
          const run_scope run(settings);
          ok[static_cast<std::size_t>(i)] = run_deferred(task, i);
        }
        release_thread_records();
      });
    } catch (const std::system_error&) {
      unstarted.push_back(i);
    } catch (const std::bad_alloc&) {
      unstarted.push_back(i);
    }
  }
  ok[0] = run_deferred(task, 0);
  for (int i : unstarted) ok[static_cast<std::size_t>(i)] = run_deferred(task, i);
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < failed.size(); ++i) failed[i] = !ok[i];
  return failed;
}

void fault_in_pages(void* p, std::size_t bytes) {
  // Below this many bytes per thread, one thread is as fast.
  constexpr long min_bytes = long{16} << 20;
  constexpr std::size_t page = 4096;
  const int threads = worker_count(static_cast<long>(bytes), min_bytes);
  if (threads == 1) return;
  char* const base = static_cast<char*>(p);
  const std::size_t pages = (bytes + page - 1) / page;
  const auto touch = [&](int t) {
    const std::size_t end = pages * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
    for (std::size_t i = pages * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads); i < end; ++i)
      static_cast<volatile char*>(base)[i * page] = 0;
  };
  // A thread that failed leaves its pages to be touched when they are used.
  (void)run_tasks(threads, touch);
}

}  // namespace korvan
