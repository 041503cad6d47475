// Where the `svector` and `document` records come from.
//
// A file of a million examples makes a million documents of one vector each:
// two million small allocations, which cost as much as parsing the numbers
// on one processor and, on several, make every reading thread's allocation
// arena grow in steps that take the process's memory-map lock. The records
// are therefore cut from large chunks of a process-lifetime store, the way
// the words are: each thread cuts its own slice, keeps the records released
// on it for reuse, and hands what it has left to the others when it ends
// (release_thread_records).
// Memory of released records is reused, never returned to the system; the
// programs keep their data to the end anyway.
//
// Ownership does not change: a record is still created by `new` and released
// by `delete` through its owner (a handle or unique_ptr); only where its
// bytes come from does. Under the sanitizers the records come from the
// ordinary allocator, so that their checks see every record.
#pragma once

#include <cstddef>

namespace korvan {

// Bytes for one record of `size` bytes (at most record_size_limit), aligned
// for any record. Never returns null.
void* allocate_record(std::size_t size);
// Takes back a record of `size` bytes that allocate_record gave.
void release_record(void* p, std::size_t size) noexcept;

constexpr std::size_t record_size_limit = 256;

// Hands this thread's released records and the rest of its slice to the
// other threads. A thread that worked for another calls it as it ends
// (run_tasks does); a thread that never does strands at most what it holds.
void release_thread_records() noexcept;

}  // namespace korvan
