#include "common/number_parse.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace korvan {

// The short-decimal path relies on every double operation rounding once.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must not use extended precision");

namespace {

bool starts_with(const char* begin, const char* end, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return static_cast<std::size_t>(end - begin) >= n && std::memcmp(begin, prefix, n) == 0;
}

}  // namespace

const double exact_powers_of_ten[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

const double negative_powers_of_ten[23] = {1e-0,  1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                           1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                           1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

bool parse_long_token(const char* begin, const char* end, long* value) {
  const char* p = begin;
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) ++p;
  if (p == end) return false;
  // Accumulate the magnitude, clamping at the end of the range like strtol.
  const unsigned long limit =
      negative ? static_cast<unsigned long>(LONG_MAX) + 1 : static_cast<unsigned long>(LONG_MAX);
  unsigned long magnitude = 0;
  bool clamped = false;
  for (; p < end; ++p) {
    if (!is_digit(*p)) return false;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (clamped || magnitude > (limit - digit) / 10) {
      clamped = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (clamped) {
    *value = negative ? LONG_MIN : LONG_MAX;
  } else {
    *value = negative ? static_cast<long>(0ul - magnitude) : static_cast<long>(magnitude);
  }
  return true;
}

bool parse_real_token(const char* begin, const char* end, double* value) {
  if (begin == end) return false;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec == std::errc() && ptr == end) {
    *value = v;
    return true;
  }
  // from_chars refuses a leading '+', hexadecimal floats and values out of
  // range, all of which strtod takes (the latter as infinity or zero).
  const std::size_t n = static_cast<std::size_t>(end - begin);
  char local[1024];
  std::string long_copy;
  char* text = local;
  if (n >= sizeof local) {
    long_copy.assign(begin, n);
    text = long_copy.data();
  } else {
    std::memcpy(local, begin, n);
    local[n] = '\0';
  }
  // strtod would skip leading whitespace, which a token never holds.
  if (char_class(text[0]) != char_token) return false;
  const int saved_errno = errno;
  char* stop = nullptr;
  v = std::strtod(text, &stop);
  errno = saved_errno;
  if (stop != text + n) return false;
  *value = v;
  return true;
}

token_fields classify_token(const char* begin, const char* end) {
  token_fields t;
  if (starts_with(begin, end, "qid:")) {
    if (parse_long_token(begin + 4, end, &t.number)) t.kind = token_kind::qid;
    return t;
  }
  if (starts_with(begin, end, "sid:")) {
    if (parse_long_token(begin + 4, end, &t.number)) t.kind = token_kind::sid;
    return t;
  }
  if (starts_with(begin, end, "cost:")) {
    if (parse_real_token(begin + 5, end, &t.value)) t.kind = token_kind::cost;
    return t;
  }
  const char* colon = static_cast<const char*>(std::memchr(begin, ':', static_cast<std::size_t>(end - begin)));
  if (colon && parse_long_token(begin, colon, &t.number) && parse_real_token(colon + 1, end, &t.value))
    t.kind = token_kind::feature;
  return t;
}

}  // namespace korvan
