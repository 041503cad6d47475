#include "common/fatal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvan {

namespace {

thread_local bool deferring = false;

std::string vformat(const char* format, std::va_list args) {
  std::va_list again;
  va_copy(again, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return text;
}

error_kind perror_kind(int error) {
  if (error == 0) return error_kind::bad_input;
  if (error == ENOMEM) return error_kind::out_of_memory;
  return error_kind::io;
}

}  // namespace

failure_deferral::failure_deferral() : outer_(deferring) { deferring = true; }
failure_deferral::~failure_deferral() { deferring = outer_; }

void throw_if_deferred() {
  if (deferring) throw deferred_failure();
}

void exit_process(int status) {
  throw_if_deferred();
  std::fflush(stdout);
  std::exit(status);
}

void fail(int status, const char* format, ...) {
  throw_if_deferred();
  std::va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  throw error(error_kind::bad_input, std::move(text), status);
}

void fail_as(error_kind kind, int status, const char* format, ...) {
  throw_if_deferred();
  std::va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  throw error(kind, std::move(text), status);
}

std::string perror_text(const char* text, int error) {
  // As perror: the text and ": " only when there is a text.
  std::string s;
  if (text && *text) {
    s = text;
    s += ": ";
  }
  s += std::strerror(error);
  s += '\n';
  return s;
}

void print_perror(const char* text, int error) {
  errno = error;
  std::perror(text);
}

void fail_perror(const char* text, int error) {
  throw_if_deferred();
  throw korvan::error(perror_kind(error), perror_text(text, error), 1, error_stream::standard_error);
}

void failure_report::append(error_stream stream, std::string text) {
  if (!parts_.empty() && parts_.back().stream == stream) parts_.back().text += text;
  else parts_.push_back(error_part{stream, std::move(text)});
}

void failure_report::printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  append(error_stream::standard_output, vformat(format, args));
  va_end(args);
}

void failure_report::eprintf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  append(error_stream::standard_error, vformat(format, args));
  va_end(args);
}

void failure_report::write(const char* data, std::size_t size) {
  append(error_stream::standard_output, std::string(data, size));
}

void failure_report::perror(const char* text, int error) {
  append(error_stream::standard_error, perror_text(text, error));
}

void out_of_memory() {
  throw_if_deferred();
  throw std::bad_alloc();
}

void report_out_of_memory() { print_perror("Out of memory!\n", ENOMEM); }

int report_failure(const error& e) {
  for (const error_part& part : e.parts()) {
    if (part.stream == error_stream::standard_output) {
      std::fwrite(part.text.data(), 1, part.text.size(), stdout);
    } else {
      // Standard error is unbuffered: one write, as perror makes.
      std::fwrite(part.text.data(), 1, part.text.size(), stderr);
    }
  }
  std::fflush(stdout);
  return e.status();
}

}  // namespace korvan
