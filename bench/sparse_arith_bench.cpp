// Speed of the innermost vector operations: the sparse inner product behind
// every linear kernel, the document kernel, and the two list sums the
// trainers use for their long constraint lists.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "common/globals.h"
#include "common/kernel.h"
#include "common/sparse_arith.h"

namespace {

using namespace korvan;
using clock_type = std::chrono::steady_clock;

svector_list random_vector(std::mt19937& rng, int features, int one_in, double factor) {
  std::vector<word> w;
  for (int f = 1; f <= features; ++f)
    if (rng() % static_cast<unsigned>(one_in) == 0) w.push_back({f, static_cast<float>(rng() % 1000) / 37.0f});
  w.push_back({0, 0});
  return create_svector(w.data(), nullptr, factor);
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  constexpr int count = 2000;
  std::vector<std::unique_ptr<document>> docs;
  for (int i = 0; i < count; ++i)
    docs.push_back(create_example(i, 0, 0, 1.0, random_vector(rng, 700, 10, 1.0)));

  auto start = clock_type::now();
  double sink = 0;
  for (const auto& a : docs)
    for (const auto& b : docs) sink += sprod_ss(a->vectors.get(), b->vectors.get());
  double t = seconds_since(start);
  std::printf("sprod_ss: %.1f ns per product of ~70-word vectors\n", t * 1e9 / (double(count) * count));

  kernel_parms kp;
  start = clock_type::now();
  for (const auto& a : docs)
    for (const auto& b : docs) sink += kernel(&kp, a.get(), b.get());
  t = seconds_since(start);
  std::printf("kernel (linear): %.1f ns per document pair\n", t * 1e9 / (double(count) * count));

  // One element per ranking, as in the joint constraint of the 1-slack trainer.
  constexpr int elements = 200000;
  svector_list list;
  svector_list* tail = &list;
  for (int i = 0; i < elements; ++i) {
    *tail = random_vector(rng, 5000, 250, (i % 2 ? 1.0 : -1.0) / elements);
    tail = &(*tail)->next;
  }
  start = clock_type::now();
  svector_list sorted = add_list_sort_ss_r(list.get(), 1e-14);
  t = seconds_since(start);
  std::printf("add_list_sort_ss_r: %.3f s for %d elements (%ld words kept)\n", t, elements,
              num_nonzero_svector(sorted.get()));
  start = clock_type::now();
  svector_list dense = add_list_ns_r(list.get(), 1e-14);
  t = seconds_since(start);
  std::printf("add_list_ns_r: %.3f s for %d elements (%ld words kept)\n", t, elements,
              num_nonzero_svector(dense.get()));

  if (sink == 0.12345) std::puts("");
  return 0;
}
