// Speed of the model file: writing and reading a compacted linear model of
// millions of weights (one long line) and a kernel model of many short
// support-vector lines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/model.h"

namespace {

using namespace korvan;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::unique_ptr<model> empty_model(long highest_feature) {
  auto m = std::make_unique<model>();
  m->highest_feature = highest_feature;
  m->sv_count = 1;
  m->support_vectors.emplace_back();
  m->alphas.push_back(0.0);
  return m;
}

void add(model* m, double alpha, const std::vector<word>& words) {
  m->support_vectors.push_back(adopt(create_example(0, 0, 0, 1.0, create_svector(words.data(), nullptr, 1.0))));
  m->alphas.push_back(alpha);
  ++m->sv_count;
}

void measure(const char* what, const model* m, const std::string& file) {
  auto start = clock_type::now();
  write_model(file.c_str(), m);
  const double written = seconds_since(start);
  struct stat st;
  stat(file.c_str(), &st);
  start = clock_type::now();
  auto back = read_model(file.c_str());
  const double read = seconds_since(start);
  const double mb = static_cast<double>(st.st_size) / 1e6;
  std::printf("%s: %.1f MB, write %.3f s (%.0f MB/s), read %.3f s (%.0f MB/s)\n", what, mb, written,
              mb / written, read, mb / read);
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  const std::string file = "/tmp/korvan-model-bench-" + std::to_string(getpid());

  constexpr long features = 3000000;
  auto linear = empty_model(features);
  std::vector<word> w;
  for (long f = 1; f <= features; ++f) w.push_back({static_cast<int32_t>(f), static_cast<float>(value(rng))});
  w.push_back({0, 0});
  add(linear.get(), 1.0, w);
  measure("compact linear model, 3M weights", linear.get(), file);

  auto kernel_model = empty_model(10000);
  for (int i = 0; i < 50000; ++i) {
    w.clear();
    for (int f = 1 + static_cast<int>(rng() % 100); f <= 10000; f += 1 + static_cast<int>(rng() % 400))
      w.push_back({f, static_cast<float>(value(rng))});
    w.push_back({0, 0});
    add(kernel_model.get(), value(rng) / 3.0, w);
  }
  kernel_model->kernel.kernel_type = 2;
  measure("kernel model, 50000 SVs of ~40 words", kernel_model.get(), file);
  unlink(file.c_str());
}
