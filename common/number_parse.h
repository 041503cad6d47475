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
// those through `parse_short_decimal`, which is exact and a few times faster
// than the general conversions; every other shape takes the general road.
#pragma once

#include <array>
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

// Converts [-]digits[.digits] (at least one digit, at most 19) when the
// number ends at a separator or line end and its digits form an integer of
// at most 2^53. Then the value is that integer divided by an exactly
// representable power of ten, one correctly rounded operation, which is the
// value strtod gives. Returns the end of the number, or null for any text
// outside this shape (the caller then takes the general road). The text
// must continue to a character of class char_end.
inline const char* parse_short_decimal(const char* p, double* value) {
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
  // Beyond 19 digits the mantissa may have wrapped; the checks refuse it.
  if (digits == 0 || digits > 19 || fraction > 22 || mantissa > (std::uint64_t{1} << 53) ||
      char_class(*p) == char_token)
    return nullptr;
  double v = static_cast<double>(mantissa);
  if (fraction) v /= exact_powers_of_ten[fraction];
  *value = negative ? -v : v;
  return p;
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
