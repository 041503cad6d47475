// korvan._core: the Python face of the library (korvan/korvan.h).
//
// The Python package (python/korvan) builds the estimator on these few
// calls. Everything that takes time (reading, building a set, training,
// scoring) runs with the GIL released; a training runs on a thread of its
// own so that the calling thread can watch for Ctrl-C and stop it through
// the run's cancel token.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <memory>
#include <vector>

#include "python/src/rows.h"
#include "python/src/python_sink.h"
#include "api/ranking.h"
#include "common/cancel.h"
#include "common/example_reader.h"
#include "common/run_context.h"
#include "common/word_store.h"
#include "korvan/korvan.h"

namespace py = pybind11;

namespace korvan::python {

namespace {

// The programs frame their messages with line ends; a Python message is the
// text between them.
std::string message_text(const std::string& report) {
  std::size_t first = report.find_first_not_of('\n');
  if (first == std::string::npos) return std::string();
  std::size_t last = report.find_last_not_of('\n');
  return report.substr(first, last - first + 1);
}

void translate_errors(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const error& e) {
    PyObject* type = PyExc_ValueError;
    if (e.kind() == error_kind::io) type = PyExc_OSError;
    else if (e.kind() == error_kind::out_of_memory) type = PyExc_MemoryError;
    PyErr_SetString(type, message_text(e.report()).c_str());
  } catch (const cancelled&) {
    // A cancel that did not come from a pending KeyboardInterrupt (the
    // watcher raises that itself).
    PyErr_SetString(PyExc_KeyboardInterrupt, "training cancelled");
  }
}

template <typename T>
py::array_t<T> to_numpy(std::vector<T>&& values) {
  // The capsule owns the values from here on: NumPy's array keeps it alive.
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  py::capsule release(owned.get(), [](void* p) { std::unique_ptr<std::vector<T>>(static_cast<std::vector<T>*>(p)); });
  std::vector<T>* held = owned.release();
  return py::array_t<T>({static_cast<py::ssize_t>(held->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                        held->data(), release);
}

// ---------------------------------------------------------------------------
// Reading an example file into arrays

py::tuple read_examples(const std::string& path) {
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<float> values;
  std::vector<double> targets;
  std::vector<std::int64_t> qids;
  std::vector<double> costs;
  long max_feature = 0;
  {
    py::gil_scoped_release unlocked;
    // The reader's progress lines are for the programs.
    run_settings quiet;
    quiet.struct_verbosity = 0;
    quiet.sink = &silent_sink();
    const run_scope scope(quiet);
    // The words are copied into the arrays below: their store goes when
    // the call ends (declared first, it outlives the documents).
    word_store store;
    std::vector<document_run> runs;
    long count = 0;
    read_document_runs(path.c_str(), &runs, &max_feature, &count, &store);
    std::size_t words = 0;
    for (const document_run& run : runs)
      for (const auto& doc : run.docs) words += static_cast<std::size_t>(word_count(doc->vectors->words.get()));
    indptr.reserve(static_cast<std::size_t>(count) + 1);
    indices.reserve(words);
    values.reserve(words);
    targets.reserve(static_cast<std::size_t>(count));
    qids.reserve(static_cast<std::size_t>(count));
    costs.reserve(static_cast<std::size_t>(count));
    for (document_run& run : runs) {
      for (std::size_t k = 0; k < run.docs.size(); ++k) {
        const document& doc = *run.docs[k];
        for (const word* w = doc.vectors->words.get(); w->featnum != 0; ++w) {
          indices.push_back(w->featnum - 1);  // column j is feature j + 1
          values.push_back(w->value);
        }
        indptr.push_back(static_cast<std::int64_t>(indices.size()));
        targets.push_back(run.targets[k]);
        qids.push_back(doc.qid);
        costs.push_back(doc.cost);
      }
    }
    // The documents' records go back on a thread that ends at once, which
    // hands them to the record store's shared pool: released on this
    // (long-lived) thread they would wait for its own next allocations,
    // while the next file's reading threads would take fresh memory.
    std::thread([&runs] { std::vector<document_run>().swap(runs); }).join();
  }
  // SciPy keeps 32-bit row offsets when they can hold the non-zeros and
  // would otherwise convert them.
  py::object offsets;
  if (indices.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    offsets = to_numpy(std::vector<std::int32_t>(indptr.begin(), indptr.end()));
  else
    offsets = to_numpy(std::move(indptr));
  return py::make_tuple(offsets, to_numpy(std::move(indices)), to_numpy(std::move(values)),
                        to_numpy(std::move(targets)), to_numpy(std::move(qids)), to_numpy(std::move(costs)),
                        max_feature);
}

// ---------------------------------------------------------------------------
// Parameters

template <typename T>
void take(const py::dict& options, const char* name, T* to) {
  if (options.contains(name)) *to = options[name].cast<T>();
}

learn_parameters learn_parameters_from(const py::dict& options) {
  learn_parameters p;
  take(options, "C", &p.c);
  take(options, "epsilon", &p.epsilon);
  take(options, "algorithm", &p.algorithm);
  take(options, "kernel_type", &p.kernel.type);
  take(options, "degree", &p.kernel.degree);
  take(options, "gamma", &p.kernel.gamma);
  take(options, "scale", &p.kernel.coef_lin);
  take(options, "coef0", &p.kernel.coef_const);
  take(options, "loss_function", &p.loss_function);
  take(options, "loss_type", &p.loss_type);
  take(options, "slack_norm", &p.slack_norm);
  take(options, "new_constraints", &p.new_constraint_batch);
  take(options, "cache_size", &p.constraint_cache_size);
  take(options, "batch_size", &p.batch_size);
  take(options, "qp_size", &p.max_qp_size);
  take(options, "new_variables", &p.new_vars_in_qp);
  take(options, "kernel_cache_mb", &p.kernel_cache_mb);
  take(options, "shrink_iterations", &p.iter_to_shrink);
  take(options, "max_iterations", &p.max_iterations);
  take(options, "verbose", &p.struct_verbosity);
  take(options, "optimizer_verbose", &p.verbosity);
  return p;
}

// ---------------------------------------------------------------------------
// Training on a thread of its own, watched for Ctrl-C

// How often the calling thread looks at Python's pending signals.
constexpr auto signal_poll = std::chrono::milliseconds(50);

ranking_model train_model(const rows& data, const py::dict& options, py::object trace) {
  learn_parameters parameters = learn_parameters_from(options);
  cancel_token cancel;
  parameters.cancel = &cancel;
  // verbose=0 is silence: the library still prints a line or two at -v 0.
  const bool quiet = trace.is_none();
  python_sink sink(std::move(trace), &cancel);

  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::optional<ranking_model> result;
  std::exception_ptr failure;

  bool interrupted = false;
  std::optional<py::error_already_set> pending;
  {
    py::gil_scoped_release unlocked;
    std::thread worker([&] {
      try {
        parameters.validate();  // before the data, as the learner checks them
        const training_set set = data.make_set(0);
        result.emplace(train(set, parameters, quiet ? silent_sink() : static_cast<output_sink&>(sink)));
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      finished_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished_cv.wait_for(lock, signal_poll, [&] { return finished; })) {
      if (interrupted) continue;
      lock.unlock();
      {
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) {
          // The exception (KeyboardInterrupt, or whatever a handler raised)
          // is raised once the training has wound down.
          pending.emplace();
          interrupted = true;
          cancel.request();
        }
      }
      lock.lock();
    }
    lock.unlock();
    worker.join();
  }
  sink.deliver();
  if (interrupted) throw std::move(*pending);
  if (sink.failed()) sink.rethrow();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// ---------------------------------------------------------------------------
// The model

class model_handle {
 public:
  explicit model_handle(ranking_model m) : model_(std::move(m)) {}

  static model_handle load(const std::string& path) {
    py::gil_scoped_release unlocked;
    return model_handle(read_ranking_model(path));
  }

  void save(const std::string& path) const {
    py::gil_scoped_release unlocked;
    write_ranking_model(path, model_);
  }

  py::array_t<double> decision_function(const rows& data) const {
    std::vector<double> scores;
    {
      py::gil_scoped_release unlocked;
      const training_set set = data.make_scoring_set(model_.highest_feature());
      scores = score(model_, set);
    }
    return to_numpy(std::move(scores));
  }

  py::dict evaluate_rows(const rows& data) const {
    evaluation_report r;
    {
      py::gil_scoped_release unlocked;
      const training_set set = data.make_set(model_.highest_feature());
      r = evaluate(model_, set);
    }
    py::dict d;
    d["average_loss"] = r.average_loss;
    d["zero_one_error"] = r.zero_one_error;
    d["correct"] = r.correct;
    d["incorrect"] = r.incorrect;
    d["rankings"] = r.total;
    d["swapped_pairs"] = r.swapped_pairs;
    d["swapped_percent"] = r.swapped_pairs_percent;
    d["average_rank"] = r.average_rank;
    return d;
  }

  // Column j is feature j + 1; None for a kernel model.
  py::object coef() const {
    if (!model_.is_linear()) return py::none();
    std::vector<double> w = model_.linear_weights();
    if (!w.empty()) w.erase(w.begin());
    return to_numpy(std::move(w));
  }

  py::dict kernel() const {
    const kernel_parms& k = model_.inner().inner_model->kernel;
    py::dict d;
    d["kernel_type"] = k.kernel_type;
    d["degree"] = k.degree;
    d["gamma"] = k.rbf_gamma;
    d["scale"] = k.coef_lin;
    d["coef0"] = k.coef_const;
    return d;
  }

  long features() const { return model_.highest_feature(); }

 private:
  ranking_model model_;
};

}  // namespace

}  // namespace korvan::python

PYBIND11_MODULE(_core, m) {
  using namespace korvan::python;
  m.doc() = "The native part of the korvan package (use korvan.Ranker and korvan.load_examples).";
  py::register_exception_translator(&translate_errors);

  py::class_<rows>(m, "Rows", "Documents (rows of a matrix) and, for training and evaluation, their targets.")
      .def_static("csr", &rows::csr, py::arg("indptr"), py::arg("indices"), py::arg("values"), py::arg("columns"))
      .def_static("dense", &rows::dense, py::arg("array"))
      .def("set_targets", &rows::set_targets, py::arg("y"), py::arg("qid"), py::arg("cost"))
      .def_property_readonly("count", &rows::count)
      .def_property_readonly("in_place", &rows::in_place,
                             "Whether sets are built straight from the CSR arrays, without a converted copy.")
      .def_property_readonly("columns", &rows::columns);

  py::class_<model_handle>(m, "Model", "A trained or loaded model.")
      .def_static("load", &model_handle::load, py::arg("path"))
      .def("save", &model_handle::save, py::arg("path"))
      .def("decision_function", &model_handle::decision_function, py::arg("rows"))
      .def("evaluate", &model_handle::evaluate_rows, py::arg("rows"))
      .def("coef", &model_handle::coef)
      .def("kernel", &model_handle::kernel)
      .def_property_readonly("features", &model_handle::features);

  m.def(
      "train",
      [](const rows& data, const py::dict& options, py::object trace) {
        return model_handle(train_model(data, options, std::move(trace)));
      },
      py::arg("rows"), py::arg("options"), py::arg("trace"),
      "Trains a model on rows with targets; options as korvan.Ranker passes them, trace a writer or None.");
  m.def(
      "_build_set",
      [](const rows& data) {
        py::gil_scoped_release unlocked;
        return data.make_set(0).document_count();
      },
      py::arg("rows"), "Builds the set fit trains on and drops it; its document count (for bench/).");
  m.def("read_examples", &read_examples, py::arg("path"),
        "Reads an example file: (indptr, indices, values, targets, query ids, costs, columns).");
  m.attr("version") = korvan::version();
}
