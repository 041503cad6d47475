#include "common/exact_sum.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace korvan {

double non_finite_terms::value() const {
  if (nan || (positive && negative)) return std::numeric_limits<double>::quiet_NaN();
  return positive ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
}

void exact_sum::add(double t) {
  if (!std::isfinite(t)) {
    special_.add(t);
    return;
  }
  if (t == 0) return;
  // t = m * 2^(position - 1074) exactly, read from its bits.
  const uint64_t bits = std::bit_cast<uint64_t>(t);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t m = exponent == 0 ? fraction : fraction | (uint64_t{1} << 52);
  const int position = exponent == 0 ? 0 : exponent - 1;
  const int digit = position / 32;
  const int shift = position % 32;
  const bool negative = (bits >> 63) != 0;
  const auto magnitude = static_cast<uint128>(m) << shift;  // < 2^85
  for (int k = 0; k < 3; ++k) {
    const auto piece = static_cast<int64_t>(static_cast<uint64_t>(magnitude >> (32 * k)) & 0xffffffffu);
    digits_[static_cast<std::size_t>(digit + k)] += negative ? -piece : piece;
  }
  // A digit takes 2^31 pieces below 2^32 before it could overflow.
  if (++pending_ == (int64_t{1} << 30)) normalise();
}

void exact_sum::add(const exact_sum& other) {
  normalise();
  exact_sum o = other;
  o.normalise();
  for (int k = 0; k < digit_count; ++k) digits_[static_cast<std::size_t>(k)] += o.digits_[static_cast<std::size_t>(k)];
  special_.positive += o.special_.positive;
  special_.negative += o.special_.negative;
  special_.nan += o.special_.nan;
  normalise();
}

void exact_sum::normalise() {
  // Every digit but the last into [0, 2^32): one representation per value,
  // so that the value read from it is a function of the exact sum alone.
  for (int k = 0; k + 1 < digit_count; ++k) {
    int64_t& d = digits_[static_cast<std::size_t>(k)];
    const int64_t carry = d >> 32;  // floor division by 2^32
    d -= carry * (int64_t{1} << 32);
    digits_[static_cast<std::size_t>(k) + 1] += carry;
  }
  pending_ = 0;
}

double exact_sum::value() const {
  if (special_.any()) return special_.value();
  exact_sum s = *this;
  s.normalise();
  // A negative sum has all its digits above the magnitude at 2^32 - 1: its
  // magnitude is read instead.
  const bool negative = s.digits_.back() < 0;
  if (negative) {
    for (int64_t& d : s.digits_) d = -d;
    s.normalise();
  }
  // From the least significant digit up; deterministic, and within about
  // one rounding of the exact sum.
  double v = 0;
  for (int k = 0; k < digit_count; ++k)
    v += std::ldexp(static_cast<double>(s.digits_[static_cast<std::size_t>(k)]), 32 * k - 1074);
  return negative ? -v : v;
}

void exact_sum::store(std::span<int64_t, word_count> out) const {
  exact_sum s = *this;
  s.normalise();
  for (int k = 0; k < digit_count; ++k) out[static_cast<std::size_t>(k)] = s.digits_[static_cast<std::size_t>(k)];
  out[digit_count] = special_.positive;
  out[digit_count + 1] = special_.negative;
  out[digit_count + 2] = special_.nan;
}

void exact_sum::load(std::span<const int64_t, word_count> in) {
  for (int k = 0; k < digit_count; ++k) digits_[static_cast<std::size_t>(k)] = in[static_cast<std::size_t>(k)];
  special_.positive = in[digit_count];
  special_.negative = in[digit_count + 1];
  special_.nan = in[digit_count + 2];
  normalise();
}

fixed_scale scale_for_terms(double largest) {
  fixed_scale s;
  if (!(largest > 0)) return s;  // no non-zero term
  int e = 0;
  if (std::isfinite(largest)) std::frexp(largest, &e);  // largest < 2^e
  else e = 1000;
  // 2^shift and 2^-shift stay normal doubles.
  const int shift = std::clamp(61 - e, -1000, 1000);
  s.up = std::ldexp(1.0, shift);
  s.down = std::ldexp(1.0, -shift);
  return s;
}

void store_units(int128 units, int64_t* out) {
  constexpr uint64_t mask = (uint64_t{1} << 43) - 1;
  const auto u = static_cast<uint128>(units);
  out[0] = static_cast<int64_t>(static_cast<uint64_t>(u) & mask);
  out[1] = static_cast<int64_t>(static_cast<uint64_t>(u >> 43) & mask);
  out[2] = static_cast<int64_t>(units >> 86);  // arithmetic: keeps the sign
}

int128 load_units(const int64_t* in) {
  const auto u = static_cast<uint128>(static_cast<int128>(in[0])) +
                 (static_cast<uint128>(static_cast<int128>(in[1])) << 43) +
                 (static_cast<uint128>(static_cast<int128>(in[2])) << 86);
  return static_cast<int128>(u);
}

}  // namespace korvan
