// Sums that do not depend on the order of their terms: the same bits for
// any order and any split into parts added later, and the value of the
// exact sum rounded once.
#include "common/exact_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace korvan {
namespace {

// The sum of `terms` in the given order, cut into `parts` sums that are
// added at the end through their stored words, as processes add them.
double split_sum(const std::vector<double>& terms, int parts) {
  std::vector<int64_t> total(exact_sum::word_count, 0);
  for (int p = 0; p < parts; ++p) {
    exact_sum s;
    for (std::size_t i = terms.size() * p / parts; i < terms.size() * (p + 1) / parts; ++i) s.add(terms[i]);
    std::vector<int64_t> words(exact_sum::word_count);
    s.store(std::span<int64_t, exact_sum::word_count>(words.data(), exact_sum::word_count));
    for (std::size_t k = 0; k < words.size(); ++k) total[k] += words[k];
  }
  exact_sum s;
  s.load(std::span<const int64_t, exact_sum::word_count>(total.data(), exact_sum::word_count));
  return s.value();
}

TEST(ExactSum, OrderAndSplitDoNotChangeTheBits) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-40, 40);
  std::vector<double> terms(5000);
  for (double& t : terms) t = std::ldexp(mantissa(random), exponent(random));
  const double once = split_sum(terms, 1);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(terms.begin(), terms.end(), random);
    for (int parts : {1, 2, 3, 7, 16}) EXPECT_EQ(split_sum(terms, parts), once) << parts;
  }
  long double reference = 0;  // wider, and for these terms close to exact
  for (double t : terms) reference += t;
  EXPECT_NEAR(once, static_cast<double>(reference), std::fabs(once) * 1e-15);
}

TEST(ExactSum, ValuesOfExactSums) {
  struct row {
    std::vector<double> terms;
    double sum;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<row> rows = {
      {{}, 0.0},
      {{1e100, 1.0, -1e100}, 1.0},  // what floating-point addition loses
      {{0.5, -3.0}, -2.5},
      {{-1e-300, -1e-300}, -2e-300},
      {{tiny, tiny, -tiny}, tiny},
      {{std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 2.0}, 2.0},
      {{inf, 1.0, inf}, inf},
      {{-inf, 5.0}, -inf},
  };
  for (const row& r : rows) {
    exact_sum s;
    for (double t : r.terms) s.add(t);
    EXPECT_EQ(s.value(), r.sum);
  }
  exact_sum mixed;
  mixed.add(inf);
  mixed.add(-inf);
  EXPECT_TRUE(std::isnan(mixed.value()));
  exact_sum nan;
  nan.add(std::numeric_limits<double>::quiet_NaN());
  nan.add(1.0);
  EXPECT_TRUE(std::isnan(nan.value()));
}

TEST(FixedPoint, UnitsAddExactlyAndSurviveTheSumOverProcesses) {
  const fixed_scale scale = scale_for_terms(1.0);
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> term(-1.0, 1.0);
  std::vector<double> terms(1000);
  for (double& t : terms) t = term(random);
  // Stored parts added word by word give the units of the whole.
  int128 whole = 0;
  std::vector<int64_t> words(units_word_count, 0);
  for (std::size_t part = 0; part < 4; ++part) {
    int128 units = 0;
    for (std::size_t i = part * 250; i < (part + 1) * 250; ++i) units += to_units(terms[i] * scale.up);
    whole += units;
    int64_t stored[units_word_count];
    store_units(units, stored);
    for (int k = 0; k < units_word_count; ++k) words[static_cast<std::size_t>(k)] += stored[k];
  }
  EXPECT_TRUE(load_units(words.data()) == whole);
  long double reference = 0;
  for (double t : terms) reference += t;
  EXPECT_NEAR(from_units(whole, scale), static_cast<double>(reference), 1e-13);
  // Terms are exact down to the unit, 2^-62 of the largest; larger ones,
  // beyond 64 bits, take the wide conversion.
  for (double t : {-0.75, 0.75, -0x1p-55, 0.0}) {
    int64_t stored[units_word_count];
    store_units(to_units(t * scale.up), stored);
    EXPECT_EQ(from_units(load_units(stored), scale), t) << t;
  }
  for (double t : {-999.75, 1e20, 0x1p-55}) {
    int64_t stored[units_word_count];
    store_units(to_units_wide(t * scale.up), stored);
    EXPECT_EQ(from_units(load_units(stored), scale), t) << t;
  }
}

}  // namespace
}  // namespace korvan
