#include "korvan/scoring.h"

#include <algorithm>

#include "api/evaluation.h"
#include "api/joint_feature.h"
#include "api/ranking_data.h"
#include "common/dense.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/parallel.h"
#include "common/run_context.h"

namespace korvan {

namespace {

// Below this much work per thread (documents times the products that score
// one), starting a thread costs more than the scoring.
constexpr long min_work_per_thread = 32768;

// The "%.8f" lines of one range's predictions ("%.8f" of a score of a few
// units takes about 11 characters).
std::string format_range(const std::vector<label>& predicted, const ranking_ranges& ranges, int k,
                         long documents) {
  std::string lines;
  lines.reserve(static_cast<std::size_t>(12 * documents / ranges.count()));
  for (long i = ranges.first(k); i < ranges.end(k); ++i)
    append_label_text(predicted[static_cast<std::size_t>(i)], &lines);
  return lines;
}

}  // namespace

ranking_ranges::ranking_ranges(long rankings, int count) : bounds_(static_cast<std::size_t>(count) + 1) {
  for (int k = 0; k <= count; ++k) bounds_[static_cast<std::size_t>(k)] = rankings * k / count;
}

void ranking_ranges::for_each(const std::function<void(int)>& task) const {
  const std::vector<bool> failed = run_tasks(count(), task);
  for (int k = 0; k < count(); ++k)
    if (failed[static_cast<std::size_t>(k)]) task(k);
}


int scoring_threads(const model& m, long documents) {
  const long products = m.kernel.kernel_type == LINEAR ? 1 : std::max(1L, m.sv_count - 1);
  return worker_count(documents * products, min_work_per_thread);
}

std::vector<label> score_rankings(const struct_sample& sample, const struct_model& sm,
                                  const struct_learning_parms& sparm, const ranking_ranges& ranges,
                                  double* runtime) {
  std::vector<label> predicted(static_cast<std::size_t>(sample.count));
  std::vector<long> evaluations(static_cast<std::size_t>(ranges.count()), 0);
  const double t0 = get_runtime();
  ranges.for_each([&](int k) {
    kernel_count_scope counted;
    for (long i = ranges.first(k); i < ranges.end(k); ++i)
      predicted[static_cast<std::size_t>(i)] =
          classify_struct_example(sample.examples[static_cast<std::size_t>(i)].x, &sm, &sparm);
    evaluations[static_cast<std::size_t>(k)] = counted.count();
  });
  *runtime = get_runtime() - t0;
  for (long c : evaluations) kernel_cache_statistic += c;
  return predicted;
}

test_statistics evaluate_predictions(const struct_sample& sample, const std::vector<label>& predicted,
                                     const struct_model& sm, const struct_learning_parms& sparm) {
  test_statistics t;
  const long n = sample.count;
  // The application's hooks take the records they do not change by pointer.
  struct_model* model = const_cast<struct_model*>(&sm);
  struct_learning_parms* parms = const_cast<struct_learning_parms*>(&sparm);
  const int cutoff = sparm.full_eval_cutoff;
  std::vector<int> order;
  for (long i = 1; i <= n; ++i) {
    const struct_example& ex = sample.examples[static_cast<std::size_t>(i - 1)];
    const label& prediction = predicted[static_cast<std::size_t>(i - 1)];
    const double l = loss(ex.y, prediction, parms);
    t.loss_sum += l;
    if (l == 0) ++t.correct;
    else ++t.incorrect;
    if (cutoff > 0)
      add_full_information(evaluate_full_information(ex.y, prediction, cutoff, &order), &t.full);
    else
      eval_prediction(i - 1, ex, prediction, model, parms, &t.stats);
    if (empty_label(ex.y)) t.no_accuracy = true;
    if (struct_verbosity >= 2 && i % 100 == 0) {
      trace_printf("%ld..", i);
      trace_flush();
    }
  }
  return t;
}

test_statistics format_and_evaluate(const struct_sample& sample, const std::vector<label>& predicted,
                                    const ranking_ranges& ranges, const struct_model& sm,
                                    const struct_learning_parms& sparm, std::vector<std::string>* text) {
  const long documents = document_count(sample);
  text->assign(static_cast<std::size_t>(ranges.count()), std::string());
  const auto format = [&](int k) { (*text)[static_cast<std::size_t>(k)] = format_range(predicted, ranges, k, documents); };
  test_statistics t;
  if (ranges.count() == 1) {
    format(0);
    return evaluate_predictions(sample, predicted, sm, sparm);
  }
  const std::vector<bool> failed = run_tasks(ranges.count() + 1, [&](int k) {
    if (k == 0) t = evaluate_predictions(sample, predicted, sm, sparm);
    else format(k - 1);
  });
  if (failed[0]) t = evaluate_predictions(sample, predicted, sm, sparm);
  for (int k = 0; k < ranges.count(); ++k)
    if (failed[static_cast<std::size_t>(k) + 1]) format(k);
  return t;
}

evaluation_report report_of(const struct_sample& sample, const test_statistics& t) {
  const double n = static_cast<double>(sample.count);
  evaluation_report r;
  r.average_loss = t.loss_sum / n;
  r.zero_one_error = static_cast<double>(t.incorrect) * 100.0 / n;
  r.correct = t.correct;
  r.incorrect = t.incorrect;
  r.total = sample.count;
  r.swapped_pairs = t.stats.swapped_pairs;
  r.swapped_pairs_percent = t.stats.swapped_fraction / sample.count * 100;
  r.average_rank = t.stats.rank_sum / t.stats.propensity_sum;
  r.has_accuracy = !t.no_accuracy;
  return r;
}

}  // namespace korvan
