#include "common/handle.h"

#include <gtest/gtest.h>

#include <utility>

#include "common/sparse_vector.h"

namespace korvan {
namespace {

struct counted {
  static inline int alive = 0;
  counted() { ++alive; }
  ~counted() { --alive; }
  long payload = 0;
};

// The ownership decision travels with the pointer through every move, and a
// borrowing handle never frees, whatever happens to it.
TEST(Handle, OwnershipSurvivesMovesResetsAndReleases) {
  counted::alive = 0;
  {
    counted kept;
    handle<counted> borrowed = borrow<counted>(&kept);
    EXPECT_FALSE(owns(borrowed));
    EXPECT_EQ(borrowed.get(), &kept);
    handle<counted> moved = std::move(borrowed);
    EXPECT_FALSE(borrowed);
    EXPECT_FALSE(owns(moved));
    moved.reset();  // still a borrowing handle: nothing freed
    EXPECT_EQ(counted::alive, 1);
    moved.reset(std::make_unique<counted>().release());  // handed over: owned, and freed
    EXPECT_TRUE(owns(moved));
    EXPECT_EQ(counted::alive, 2);
    moved.reset();
    EXPECT_EQ(counted::alive, 1);

    handle<counted> owned = adopt(std::make_unique<counted>());
    EXPECT_TRUE(owns(owned));
    EXPECT_EQ(counted::alive, 2);
    owned = borrow<counted>(&kept);  // frees the owned one, borrows the other
    EXPECT_EQ(counted::alive, 1);
    EXPECT_FALSE(owns(owned));

    handle<counted> later = adopt(std::make_unique<counted>());
    counted* raw = later.release();
    EXPECT_FALSE(later);
    EXPECT_EQ(counted::alive, 2);
    handle<counted> again(raw);
    handle<counted[]> array(new counted[3]);
    EXPECT_EQ(counted::alive, 5);
  }
  EXPECT_EQ(counted::alive, 0);
}

// A sample holds one document and one vector record per example; their
// handles must not double the size of either.
TEST(Handle, IsOnePointerWide) {
  EXPECT_EQ(sizeof(handle<word[]>), sizeof(word*));
  EXPECT_EQ(sizeof(svector_list), sizeof(svector*));
  EXPECT_LE(sizeof(document), 32u);
  EXPECT_LE(sizeof(svector), 64u);
}

}  // namespace
}  // namespace korvan
