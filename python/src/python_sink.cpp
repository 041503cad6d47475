#include "python/src/python_sink.h"

#include <utility>

namespace korvan::python {

python_sink::~python_sink() {
  // The objects are released by whoever holds the GIL when the sink goes:
  // the caller of train, which holds it then.
}

void python_sink::write(const char* data, std::size_t size) {
  if (writer_.is_none() || size == 0) return;
  bool line_end = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.append(data, size);
    line_end = pending_.find('\n') != std::string::npos;
  }
  if (line_end) hand_over(false, false);
}

void python_sink::flush() {
  if (!writer_.is_none()) hand_over(true, false);
}

void python_sink::deliver() {
  if (!writer_.is_none()) hand_over(true, true);
}

void python_sink::hand_over(bool flush, bool have_gil) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) {
      pending_.clear();
      return;
    }
    // Up to the last line end; the rest waits for its line (or a flush).
    const std::size_t end = flush ? pending_.size() : pending_.rfind('\n') + 1;
    text = pending_.substr(0, end);
    pending_.erase(0, end);
  }
  if (text.empty() && !flush) return;
  std::optional<py::gil_scoped_acquire> locked;
  if (!have_gil) locked.emplace();
  try {
    // Undecodable bytes (a comment in another encoding) must not stop a run.
    py::object piece = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!piece) throw py::error_already_set();
    if (!text.empty()) writer_.attr("write")(piece);
    if (flush) writer_.attr("flush")();
  } catch (py::error_already_set& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_.emplace(std::move(e));
    if (cancel_) cancel_->request();
  }
}

void python_sink::rethrow() {
  py::error_already_set e = std::move(*failure_);
  failure_.reset();
  throw e;
}

}  // namespace korvan::python
