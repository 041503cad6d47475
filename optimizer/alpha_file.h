// The alpha file (-a): one dual value per working-set constraint.
#pragma once

#include <cstdint>
#include <string>

namespace korvan {

// Writes "%.18g\n" of a_i * y_i for every variable, replacing the file as a
// whole; a file that cannot be written is an error naming it, with
// status 1.
void write_alpha_file(const std::string& name, const double* a, const int32_t* signs, int32_t n);

}  // namespace korvan
