// Work split over threads, for the few passes that are large and made of
// independent pieces (reading a file's ranges, scoring rankings).
//
// The system's shared state is not locked, so a task given to these
// functions may only touch what its own piece owns. It runs under a
// failure_deferral: every fatal report it meets (common/fatal.h) throws
// before it writes anything, and a task that fails is handed back to the
// caller to be done again on its own thread, where the failure is reported
// as usual.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace korvan {

// Threads that such a pass may use: 0 chooses as many as the work and the
// processors this process may run on make worthwhile (small work, or a
// process bound to one processor, stays on the calling thread); n > 0 uses
// exactly n wherever there are n pieces. The results, messages and their
// order do not depend on it. A setting of the run (common/run_context.h).
extern thread_local constinit int worker_threads;

// The threads for `work` units when a thread is worth starting only for at
// least `min_work` of them.
int worker_count(long work, long min_work);

// Runs task(0) ... task(count - 1), each on a thread of its own (task 0 on
// the calling thread), under a failure_deferral and the caller's run
// settings (common/run_context.h), and waits for all. The
// result tells which tasks failed (threw anything); a task whose thread
// could not be started runs on the calling thread instead.
std::vector<bool> run_tasks(int count, const std::function<void(int)>& task);

// Takes the page faults of the fresh memory [p, p + bytes) on threads (the
// kernel zeroes each page as it is first touched, which on one thread is
// most of the cost of a large array built there): writes a 0 into every
// page, so only memory that holds zeros may be given.
void fault_in_pages(void* p, std::size_t bytes);

}  // namespace korvan
