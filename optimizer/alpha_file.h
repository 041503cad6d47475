// The alpha file (-a): one dual value per working-set constraint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvan {

// Writes "%.18g\n" of a_i * y_i for every variable, replacing the file as a
// whole; a file that cannot be written is an error naming it, with
// status 1. While a kept_alpha_file lives on this thread it keeps the values
// instead, replacing those of the call before.
void write_alpha_file(const std::string& name, const double* a, const int32_t* signs, int32_t n);

// A training calls the optimizer many times, and a run that fails or is
// interrupted must leave an earlier alpha file as it was: while one of these
// lives on the training's thread the values of the last call are kept, for
// the file to be written once the run has succeeded.
class kept_alpha_file {
 public:
  kept_alpha_file();
  ~kept_alpha_file();
  kept_alpha_file(const kept_alpha_file&) = delete;
  kept_alpha_file& operator=(const kept_alpha_file&) = delete;

  // The file the last call named (empty when none did) and its values.
  const std::string& name() const { return name_; }
  std::vector<double> take_values() { return std::move(values_); }

 private:
  friend void write_alpha_file(const std::string&, const double*, const int32_t*, int32_t);
  kept_alpha_file* outer_;
  std::string name_;
  std::vector<double> values_;  // a_i * y_i
};

// Writes kept values as write_alpha_file writes them.
void write_alpha_values(const std::string& name, const std::vector<double>& values);

}  // namespace korvan
