// The joint constraint's sum over the rankings, exact and therefore the same
// however the rankings are split over threads and processes (see
// common/exact_sum.h).
//
// Every feature's terms are rounded to a fixed point whose scale comes from
// a bound on their magnitudes taken once per run from the data: the
// feature's largest magnitude times the largest coefficient a document can
// get (a ranking's documents times its propensity over n), twice for the
// roundings on the way. A cached constraint of -w 4 is one ranking's
// difference, within the same bound times the ranking's documents, which
// the sum takes as several terms (joint_sum::add). The threaded pass
// and the constraint cache add into a joint_sum; finish() adds the processes'
// sums and gives the constraint's sparse vector.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "api/ranking.h"
#include "common/exact_sum.h"
#include "common/sparse_vector.h"

namespace korvan {

// What the walk of joint_scales finds in this process's documents besides
// the scales, for a caller that would otherwise walk them again.
struct joint_walk {
  long highest = 0;  // the highest feature number of any word
  // Some document holds a word within size_psi after one beyond it, which
  // `largest` does not see.
  bool out_of_order = false;
  // Per feature 0..size_psi: whether a word carries it, and the bits of its
  // largest magnitude (infinity for a NaN).
  std::vector<char> present;
  std::vector<int64_t> largest;
};

// One scale per feature 0..size_psi, the same on every process.
std::vector<fixed_scale> joint_scales(const struct_sample& sample, long size_psi, joint_walk* walk = nullptr);

class joint_sum {
 public:
  explicit joint_sum(std::vector<fixed_scale> scales);

  long size() const { return static_cast<long>(scales_.size()) - 1; }
  const fixed_scale* scales() const { return scales_.data(); }
  // The units of every feature; whoever adds into them owns the feature.
  int128* units() { return units_.data(); }
  // A term that is no finite number (or beyond the bound) for feature f.
  void add_special(int32_t f, double term) { special_.emplace_back(f, term); }
  // A term of any size: one beyond the bound of one document's term (a
  // ranking's summed difference) is cut into pieces within it.
  void add(int32_t f, double term);
  void add_specials(const std::vector<std::pair<int32_t, double>>& terms) {
    special_.insert(special_.end(), terms.begin(), terms.end());
  }

  // Adds the sums of every process, returns the features whose magnitude
  // exceeds 1e-14 as one sparse vector and clears the sum for the next one.
  svector_list finish();

 private:
  std::vector<fixed_scale> scales_;
  std::vector<int128> units_;
  std::vector<std::pair<int32_t, double>> special_;
};

// An exact scalar summed over every process, in place.
void sum_over_processes(exact_sum* s);

}  // namespace korvan
