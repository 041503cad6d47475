// The numbers of command-line options, read the same way by both programs.
#pragma once

namespace korvan {

// Integers follow atol: leading blanks, an optional sign, then digits; text
// that is no number gives 0. A value beyond the range of the int it lands in
// is clamped to that range instead of wrapping around.
long option_long(const char* text);
int option_int(const char* text);

// Reals follow atof; the callers refuse values that are not finite.
double option_real(const char* text);

}  // namespace korvan
