// Ending the process on an error.
//
// Failures are not returned to callers: the code that detects one writes its
// message and ends the process with a status. Output files that are still
// being written are removed by their own exit hook (see output_file.h).
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace korvan {

// Flushes standard output and ends the process.
[[noreturn]] void exit_process(int status);

// Reports "Out of memory!" through perror and ends the process with status 1.
[[noreturn]] void out_of_memory();

// Makes every failed allocation (operator new, containers) end the process
// through out_of_memory(). The programs call it first thing in main.
void install_out_of_memory_handler();

// The one allocation wrapper: an array of `count` elements (at least one),
// left uninitialised for trivial types. Never returns null.
template <class T>
std::unique_ptr<T[]> my_malloc(std::size_t count) {
  try {
    return std::make_unique_for_overwrite<T[]>(count == 0 ? 1 : count);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

}  // namespace korvan
