// Builds a training set straight from arrays (a float32 CSR matrix, as SciPy
// holds one) and trains on it: arrays_example
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "korvan/korvan.h"

int main() {
  // Two rankings (query ids 1 and 2) of two documents each; the clicked one
  // (target 1) carries the ranking's propensity weight as its cost.
  const std::vector<std::int32_t> indptr{0, 2, 3, 4, 6}, indices{1, 3, 2, 1, 2, 3};
  const std::vector<float> values{1.0f, 0.5f, 1.0f, 0.25f, 0.5f, 1.0f};
  const std::vector<double> targets{1, 0, 0, 1}, costs{2, 1, 1, 1.5};
  const std::vector<std::int64_t> qids{1, 1, 2, 2};
  try {
    const korvan::training_set set = korvan::make_training_set(
        std::span<const std::int32_t>(indptr), std::span<const std::int32_t>(indices),
        std::span<const float>(values), targets, qids, costs);
    korvan::learn_parameters parameters;
    parameters.c = 1;
    const korvan::ranking_model model = korvan::train(set, parameters, korvan::silent_sink());
    const std::vector<double> scores = korvan::score(model, set);
    std::printf("%ld rankings, %ld documents; clicked documents ranked first: %s\n", set.ranking_count(),
                set.document_count(), scores[0] > scores[1] && scores[3] > scores[2] ? "yes" : "no");
    // SciPy's column indices count from 0: the same set, told so.
    const std::vector<std::int32_t> columns{0, 2, 1, 0, 1, 2};
    korvan::read_options zero_based;
    zero_based.feature_base = 0;
    const korvan::training_set same = korvan::make_training_set(
        std::span<const std::int32_t>(indptr), std::span<const std::int32_t>(columns),
        std::span<const float>(values), targets, qids, costs, zero_based);
    const bool equal = korvan::score(model, same) == scores;
    std::printf("zero-based columns score the same: %s\n", equal ? "yes" : "no");
    if (!equal) return 1;
  } catch (const korvan::error& e) {  // the reader's message for the same content in a file
    std::fputs(e.what(), stderr);
    return e.status();
  }
}
