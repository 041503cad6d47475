#include "common/option_value.h"

#include <climits>
#include <cstdlib>

namespace korvan {

// strtol saturates instead of overflowing.
long option_long(const char* text) { return std::strtol(text, nullptr, 10); }

int option_int(const char* text) {
  const long value = option_long(text);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

double option_real(const char* text) { return std::atof(text); }

}  // namespace korvan
