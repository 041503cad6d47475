/*
 * Formats text and passes it to the virtual write, so a concrete sink supplies only write and
 * flush.
 */
#include "common/output_sink.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace korvan {

void output_sink::printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void output_sink::vprintf(const char* format, std::va_list args) {
  char small[512];
  std::va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy, which each way out must
  // end.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // n leaves out the terminating null: 511 characters fit, while 512 would be cut and need the
  // string of n + 1 bytes.
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    write(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  write(big.data(), static_cast<std::size_t>(n));
}

void output_sink::puts(const char* text) {
  // The sink gets two writes, the line end separately.
  write(text, std::strlen(text));
  write("\n", 1);
}

void stdout_sink::write(const char* data, std::size_t size) { std::fwrite(data, 1, size, stdout); }
void stdout_sink::flush() { std::fflush(stdout); }

output_sink& standard_output_sink() {
  static stdout_sink sink;
  return sink;
}

output_sink& silent_sink() {
  static null_sink sink;
  return sink;
}

}  // namespace korvan
