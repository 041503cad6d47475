// The constraint Gram matrix: stable slots, reuse of freed slots, growth.
#include <gtest/gtest.h>

#include <vector>

#include "common/kernel.h"
#include "common/sparse_vector.h"
#include "struct/constraint_steps.h"
#include "struct/gram_matrix.h"

namespace korvan {
namespace {

svector_list vec(std::vector<word> words) {
  words.push_back({0, 0.0f});
  return create_svector(words.data(), nullptr, 1.0);
}

struct working_set {
  constraint_set cset;
  std::vector<double> alpha;
  std::vector<int> last_active;
  kernel_parms kp;
  std::unique_ptr<matrix> gram;

  // Appends the constraint {1: value, 2: 1} and enters it into the matrix.
  void add(float value, int opt_count = 0) {
    append_constraint(&cset, &alpha, &last_active, vec({{1, value}, {2, 1.0f}}), 0.0, 1, opt_count);
    gram = update_kernel_matrix(std::move(gram), cset.count - 1, &cset, &kp);
  }
  int slot(int i) const { return cset.left_sides[static_cast<std::size_t>(i)]->gram_index; }
  // The matrix entry against the kernel of the two constraints.
  void expect_consistent() {
    for (int i = 0; i < cset.count; ++i)
      for (int j = 0; j < cset.count; ++j) {
        document* a = cset.left_sides[static_cast<std::size_t>(i)].get();
        document* b = cset.left_sides[static_cast<std::size_t>(j)].get();
        EXPECT_DOUBLE_EQ((*gram)(slot(i), slot(j)), kernel(&kp, a, b)) << i << ", " << j;
      }
  }
};

TEST(GramMatrix, NewConstraintsTakeTheSmallestFreeSlotAndOverwriteItsStaleEntries) {
  working_set ws;
  ws.add(1);
  EXPECT_EQ(ws.slot(0), 0);
  EXPECT_EQ(ws.gram->rows, 50);
  EXPECT_DOUBLE_EQ((*ws.gram)(0, 0), 2.0);  // K(d, d) of {1: 1, 2: 1}
  ws.add(2);
  ws.add(3);
  EXPECT_EQ(ws.slot(2), 2);

  // Constraint in slot 1 inactive since QP 0, the others stamped later.
  ws.last_active = {60, 0, 60};
  remove_inactive_constraints(&ws.cset, &ws.alpha, 60, &ws.last_active, 50);
  ASSERT_EQ(ws.cset.count, 2);
  EXPECT_EQ(ws.slot(0), 0);
  EXPECT_EQ(ws.slot(1), 2);  // slots survive the renumbering
  EXPECT_EQ(ws.cset.left_sides[1]->docnum, 1);

  ws.add(7);
  EXPECT_EQ(ws.slot(2), 1);
  ws.expect_consistent();
  ws.add(8);
  EXPECT_EQ(ws.slot(3), 3);
  ws.expect_consistent();
}

TEST(GramMatrix, GrowsByFiftyWhenTheHighestSlotReachesItsSizeAndKeepsItsEntries) {
  working_set ws;
  for (int i = 0; i < 50; ++i) ws.add(static_cast<float>(i));
  EXPECT_EQ(ws.gram->cols, 50);
  ws.add(99);  // slot 50
  EXPECT_EQ(ws.slot(50), 50);
  EXPECT_EQ(ws.gram->rows, 100);
  EXPECT_EQ(ws.gram->cols, 100);
  ws.expect_consistent();
}

TEST(GramMatrix, InitialConstraintsGetTheirPositionsAsSlots) {
  working_set ws;
  for (float v : {1.0f, 2.0f, 3.0f}) append_constraint(&ws.cset, &ws.alpha, &ws.last_active, vec({{1, v}}), 0, 1, 0);
  ws.cset.left_sides[2]->gram_index = 7;
  ws.gram = init_kernel_matrix(&ws.cset, &ws.kp);
  EXPECT_EQ(ws.gram->rows, 53);
  EXPECT_EQ(ws.slot(2), 2);
  ws.expect_consistent();
}

}  // namespace
}  // namespace korvan
