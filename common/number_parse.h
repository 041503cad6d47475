// Numbers and tokens of example lines.
//
// A number token counts only when its conversion takes every character of
// it. Integers are an optional sign and decimal digits; values beyond the
// range of `long` clamp to its ends, as strtol does. Reals are what strtod
// takes in the C locale: decimals with optional exponent, hexadecimal
// floats, inf, infinity, nan and nan(chars). A real that ends in an
// incomplete exponent ("1e", "1e+") is no number.
//
// Click logs are gigabytes of short decimals, so the line parser converts
// those through the short-decimal functions below, which are exact and
// several times faster than the general conversions; every other shape
// takes the general road.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace korvan {

// Character classes of an example line: token characters, separators, and
// the characters that end the content of a line ('\n', NUL, '#').
enum : unsigned char { char_token = 0, char_blank = 1, char_end = 2 };

constexpr std::array<unsigned char, 256> make_line_char_class() {
  std::array<unsigned char, 256> table{};
  for (unsigned char& c : table) c = char_token;
  for (unsigned char c : {' ', '\t', '\r', '\v', '\f'}) table[c] = char_blank;
  for (unsigned char c : {'\n', '\0', '#'}) table[c] = char_end;
  return table;
}
inline constexpr std::array<unsigned char, 256> line_char_class = make_line_char_class();

inline unsigned char char_class(char c) { return line_char_class[static_cast<unsigned char>(c)]; }
inline bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10u; }

extern const double exact_powers_of_ten[23];
extern const double negative_powers_of_ten[23];  // nearest doubles of 10^-k

// A decimal [-]digits[.digits][(e|E)[+|-]digits] of at least one and at
// most 19 significant-position digits that form an integer of at most 2^53,
// with an exponent of at most four digits, ending at a separator or line
// end, and whose value is mantissa * 10^scale with |scale| <= 22.
struct short_decimal {
  std::int64_t mantissa;
  int scale;
  bool negative;
};

// Scans a short decimal; returns its end, or null for any text outside the
// shape (the caller then takes the general road, which also refuses an
// incomplete exponent). The text must continue to a character of class
// char_end.
inline const char* scan_short_decimal(const char* p, short_decimal* d) {
  const bool negative = *p == '-';
  p += negative;
  const char* const start = p;
  std::uint64_t mantissa = 0;
  while (is_digit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
  long digits = p - start;
  long fraction = 0;
  if (*p == '.') {
    const char* const fraction_start = ++p;
    while (is_digit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    fraction = p - fraction_start;
    digits += fraction;
  }
  long exponent = 0;
  if ((*p | 0x20) == 'e') {
    ++p;
    const bool below = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const char* const exponent_start = p;
    while (is_digit(*p) && p - exponent_start < 4) exponent = exponent * 10 + (*p++ - '0');
    if (p == exponent_start || is_digit(*p)) return nullptr;
    if (below) exponent = -exponent;
  }
  const long scale = exponent - fraction;
  // Beyond 19 digits the mantissa may have wrapped; the checks refuse it.
  if (digits == 0 || digits > 19 || scale < -22 || scale > 22 ||
      mantissa > (std::uint64_t{1} << 53) || char_class(*p) == char_token)
    return nullptr;
  d->mantissa = static_cast<std::int64_t>(mantissa);
  d->scale = static_cast<int>(scale);
  d->negative = negative;
  return p;
}

// The mantissa and the power of ten are exact doubles, so one correctly
// rounded product or quotient gives the value strtod gives.
inline double short_decimal_value(const short_decimal& d) {
  double v = static_cast<double>(d.mantissa);
  if (d.scale > 0) v *= exact_powers_of_ten[d.scale];
  if (d.scale < 0) v /= exact_powers_of_ten[-d.scale];
  return d.negative ? -v : v;
}

// (float) of the value above without its division, which is slow: a
// product with the nearest double of 10^-k lies within 3 units in the last
// place of the correctly rounded quotient, so it rounds to the same float
// unless it lies within a few units of a midpoint between two floats
// (the 29 bits that the float drops are then close to 1000...0); only then
// is the quotient computed. All these values lie in the float's normal
// range (10^-22 <= |v| <= 2^53 * 10^22, or 0).
//
// v * 10^-k for a mantissa v, 0 <= k <= 22, as that float needs it (for
// k = 0 it is v itself).
inline double scaled_for_float(double v, int k) {
  double approx = v * negative_powers_of_ten[k];
  const std::uint64_t dropped = std::bit_cast<std::uint64_t>(approx) & 0x1fffffffu;
  if (dropped - (0x10000000u - 8u) <= 16u) approx = v / exact_powers_of_ten[k];
  return approx;
}

inline float short_decimal_float(const short_decimal& d) {
  double v = static_cast<double>(d.mantissa);
  if (d.scale > 0) {
    v *= exact_powers_of_ten[d.scale];
  } else if (d.scale < 0) {
    v = scaled_for_float(v, -d.scale);
  }
  return static_cast<float>(d.negative ? -v : v);
}

// Both in one: the value of a short decimal as a double; null as above.
inline const char* parse_short_decimal(const char* p, double* value) {
  short_decimal d;
  const char* end = scan_short_decimal(p, &d);
  if (end) *value = short_decimal_value(d);
  return end;
}

// Whole-text conversions of [begin, end): true when the text is entirely one
// number of the kind. `errno` is left as it was.
bool parse_long_token(const char* begin, const char* end, long* value);
bool parse_real_token(const char* begin, const char* end, double* value);

enum class token_kind { invalid, qid, sid, cost, feature };

struct token_fields {
  token_kind kind = token_kind::invalid;
  long number = 0;    // query id, slack id or feature number
  double value = 0;   // cost or feature value
};

// Classifies one token (no separators inside) of an example line after its
// target: "qid:" integer, "sid:" integer, "cost:" real, integer ":" real, or
// invalid. Only the form is checked here; ranges are the line parser's.
token_fields classify_token(const char* begin, const char* end);

}  // namespace korvan
