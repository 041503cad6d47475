// The training's trace, delivered to a Python object's write() (the
// package's sys.stdout writer).
//
// The trainer writes from its own thread in small pieces; they are gathered
// and handed over a line at a time (or at a flush), each time under the
// GIL. A writer that raises cancels the training; its exception is raised
// in the caller once the training has stopped.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/output_sink.h"

namespace korvan::python {

namespace py = pybind11;

class python_sink final : public output_sink {
 public:
  // `writer` may be None (nothing is delivered). `cancel` is the run's token.
  python_sink(py::object writer, cancel_token* cancel) : writer_(std::move(writer)), cancel_(cancel) {}
  ~python_sink() override;

  void write(const char* data, std::size_t size) override;
  void flush() override;

  // Hands over whatever is still gathered; called with the GIL held, once
  // the training has ended.
  void deliver();

  bool failed() const { return failure_.has_value(); }
  [[noreturn]] void rethrow();

 private:
  void hand_over(bool flush, bool have_gil);

  py::object writer_;
  cancel_token* cancel_;
  std::mutex mutex_;
  std::string pending_;
  std::optional<py::error_already_set> failure_;
};

}  // namespace korvan::python
