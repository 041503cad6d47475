// Sums whose value does not depend on the order of their terms.
//
// The 1-slack trainers sum every ranking's constraint into one at every
// iteration, on several threads and possibly on several processes. Floating-
// point addition is not associative, so a plain sum would change with the
// split of the rankings; these sums turn each term, on its own, into an
// integer and add integers, which is exact, and round once at the end.
//
// - exact_sum: one scalar over the whole range of doubles (a long fixed-
//   point number in 32-bit digits), for the right-hand sides and violations.
// - fixed point: the terms of one feature rounded to multiples of 2^-shift,
//   with the shift chosen once from a bound on their magnitudes so that the
//   largest possible term is 2^61 units: a term converts with one
//   instruction, and 128 bits hold the sum of 2^66 of them. The error of a
//   term is below 2^-61 of the largest possible one, less than what the plain
//   double sum may lose on the same terms (and the constraint keeps its
//   values as floats).
// Infinities and NaN are counted apart and give the result the IEEE sum of
// them would give.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

namespace korvan {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

// Counts of the terms that are no finite numbers.
struct non_finite_terms {
  int64_t positive = 0, negative = 0, nan = 0;
  void add(double t) {
    if (std::isnan(t)) ++nan;
    else if (t > 0) ++positive;
    else ++negative;
  }
  bool any() const { return positive || negative || nan; }
  double value() const;  // only when any()
};

class exact_sum {
 public:
  // Digits of 2^32 from 2^-1074 up, and room for carries.
  static constexpr int digit_count = 68;
  // The digits and the non-finite counts, for a sum over processes.
  static constexpr int word_count = digit_count + 3;

  void add(double t);
  void add(const exact_sum& other);
  double value() const;
  // The state as integers that add element by element (and back).
  void store(std::span<int64_t, word_count> out) const;
  void load(std::span<const int64_t, word_count> in);

 private:
  void normalise();
  std::array<int64_t, digit_count> digits_{};
  non_finite_terms special_;
  int64_t pending_ = 0;  // additions since the last normalisation
};

// The scaling of one feature's fixed-point sum: `up` = 2^shift turns a term
// into units, `down` = 2^-shift turns units back.
struct fixed_scale {
  double up = 1.0;
  double down = 1.0;
};

// The scale for `count` terms of magnitude at most `largest`: a term is at
// most 2^61 units and their sum stays within 128 bits.
fixed_scale scale_for_terms(double largest);

// The units of one term, cut towards 0 (|t * up| < 2^62, which the bound
// guarantees; anything else goes to non_finite_terms): one instruction.
inline int128 to_units(double scaled) { return static_cast<int128>(static_cast<int64_t>(scaled)); }

inline bool in_range(double scaled) { return std::fabs(scaled) < 0x1p62; }

// The same for any |t * up| < 2^126 (cut towards 0 as well; the terms
// that take this way are whole numbers of units anyway). Read from the
// bits: m * 2^shift.
inline int128 to_units_wide(double scaled) {
  const uint64_t bits = std::bit_cast<uint64_t>(scaled);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int shift = exponent - 1075;
  uint128 magnitude = 0;
  if (shift >= 0) magnitude = static_cast<uint128>(m) << shift;
  else if (shift > -53) magnitude = m >> -shift;  // else below one unit
  const auto v = static_cast<int128>(magnitude);
  return (bits >> 63) ? -v : v;
}
inline bool in_wide_range(double scaled) { return std::fabs(scaled) < 0x1p125; }

inline double from_units(int128 units, const fixed_scale& s) { return static_cast<double>(units) * s.down; }

// 128-bit sums as three integers of 43 bits each (the last one signed), which
// a sum over processes adds without overflow and gives back exactly.
constexpr int units_word_count = 3;
void store_units(int128 units, int64_t* out);
int128 load_units(const int64_t* in);

}  // namespace korvan
