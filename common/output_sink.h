// Where a run's progress and trace lines go.
//
// Library code never writes to standard output itself: it writes through
// the sink of the run it belongs to (run_context.h), which the programs
// connect to standard output and an embedder may replace or silence. The
// sink gets the very bytes, and the flushes, that the programs print.
// One run writes to its sink from one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace korvan {

class output_sink {
 public:
  virtual ~output_sink() = default;
  virtual void write(const char* data, std::size_t size) = 0;
  virtual void flush() = 0;

  // printf-like: formats and writes the text.
  [[gnu::format(printf, 2, 3)]] void printf(const char* format, ...);
  void vprintf(const char* format, std::va_list args);
  void puts(const char* text);  // the text and a line end, as std::puts
};

// Standard output through the C stream (the programs' sink; same buffering
// and flushing as printf and fflush).
class stdout_sink final : public output_sink {
 public:
  void write(const char* data, std::size_t size) override;
  void flush() override;
};

// Drops everything.
class null_sink final : public output_sink {
 public:
  void write(const char*, std::size_t) override {}
  void flush() override {}
};

// Keeps everything in a string (tests, embedders that show the trace later).
class string_sink final : public output_sink {
 public:
  void write(const char* data, std::size_t size) override { text_.append(data, size); }
  void flush() override {}
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// One process-wide instance of each stateless sink.
output_sink& standard_output_sink();
output_sink& silent_sink();

}  // namespace korvan
