// The alpha file (-a): one dual value per working-set constraint.
#pragma once

#include <cstdint>
#include <string>

namespace korvan {

// Writes "%.18g\n" of a_i * y_i for every variable, replacing the file as a
// whole; a file that cannot be written ends the process with its name and
// status 1. After defer_alpha_files() it keeps the values instead, replacing
// those of the call before.
void write_alpha_file(const std::string& name, const double* a, const int32_t* signs, int32_t n);

// A training run calls the optimizer many times, and a run that fails or is
// interrupted must leave an earlier alpha file as it was: from here on the
// process keeps the values of the last call, and write_kept_alpha_file()
// writes them once the run has succeeded (nothing when no call named a file).
void defer_alpha_files();
void write_kept_alpha_file();

}  // namespace korvan
