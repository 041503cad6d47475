#include "common/mapped_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace korvan {
namespace {

// Two arrays grown in turn keep taking the addresses after each other, so
// that most growths move a mapping: every entry survives, across the size
// from which the pages are huge, and a large array stays aligned to them.
TEST(MappedArray, GrowingKeepsEveryEntry) {
  mapped_array<std::uint64_t> a;
  mapped_array<double> b;
  constexpr std::uint64_t count = std::uint64_t{3} << 20;  // 24 MiB each
  for (std::uint64_t i = 0; i < count; ++i) {
    a.push_back(i * 2654435761u);
    b.push_back(static_cast<double>(i) + 0.5);
  }
  ASSERT_EQ(a.size(), count);
  ASSERT_EQ(b.size(), count);
  for (std::uint64_t i = 0; i < count; ++i) {
    ASSERT_EQ(a[i], i * 2654435761u) << i;
    ASSERT_EQ(b[i], static_cast<double>(i) + 0.5) << i;
  }
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % (std::uintptr_t{2} << 20), 0u);
  EXPECT_GE(a.capacity(), a.size());
}

// Sizing keeps what is there; a copy is a copy; a move leaves nothing
// behind.
TEST(MappedArray, SizingCopyingAndMoving) {
  mapped_array<int> a;
  EXPECT_TRUE(a.empty());
  for (int i = 0; i < 1000; ++i) a.push_back(i);
  a.resize(300000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(a[static_cast<std::size_t>(i)], i);
  a[299999] = 7;
  a.resize(1000);
  EXPECT_EQ(a.back(), 999);

  mapped_array<int> copy = a;
  copy[0] = -1;
  EXPECT_EQ(a[0], 0);
  ASSERT_EQ(copy.size(), 1000u);
  EXPECT_EQ(copy[999], 999);

  mapped_array<int> moved = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  ASSERT_EQ(moved.size(), 1000u);
  EXPECT_EQ(moved.front(), 0);
  a = std::move(moved);
  EXPECT_EQ(a.size(), 1000u);
  a.push_back(5);  // a moved-from array is usable again
  moved.push_back(6);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(a.back(), 5);
}

}  // namespace
}  // namespace korvan
