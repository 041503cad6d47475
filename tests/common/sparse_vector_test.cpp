#include "common/sparse_vector.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvan {
namespace {

std::vector<word> words_of(std::initializer_list<std::pair<int, float>> entries) {
  std::vector<word> w;
  for (auto [f, v] : entries) w.push_back({f, v});
  w.push_back({0, 0});
  return w;
}

TEST(SparseVector, MillionElementListIsDestroyedWithoutRecursion) {
  const auto w = words_of({{1, 1.0f}});
  svector_list head;
  for (int i = 0; i < 1000000; ++i) {
    svector_list e = create_svector(w.data(), nullptr, 1.0);
    e->next = std::move(head);
    head = std::move(e);
  }
  EXPECT_EQ(listlength_svector(head.get()), 1000000);
  svector_list copy = copy_svector(head.get());
  svector_list shallow = copy_svector_shallow(head.get());
  EXPECT_EQ(listlength_svector(copy.get()), 1000000);
  free_svector_shallow(std::move(shallow));
  free_svector(std::move(copy));
  free_svector(std::move(head));
}

}  // namespace
}  // namespace korvan
