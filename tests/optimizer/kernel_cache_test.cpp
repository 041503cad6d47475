// The kernel-row cache: its capacity, the least-recently-used eviction and
// its stamps, the symmetric fill, and the dropping of columns.
#include "optimizer/kernel_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/dense.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "optimizer_fixture.h"

namespace korvan::test {
namespace {

// n one-word documents x_i = (i + 1) at feature 1: K(i, j) = (i+1)(j+1).
struct line_documents {
  std::vector<std::unique_ptr<document>> owned;
  std::vector<document*> docs;
  explicit line_documents(int n) {
    for (int i = 0; i < n; ++i) {
      owned.push_back(make_document({static_cast<double>(i + 1)}, i, 0, 1.0));
      docs.push_back(owned.back().get());
    }
  }
};

double cached_value(const kernel_cache& c, int doc, int other) {
  const int slot = c.row_of_doc[static_cast<std::size_t>(doc)];
  return c.rows[static_cast<std::size_t>(slot * c.column_count + c.doc_column[static_cast<std::size_t>(other)])];
}

TEST(KernelCache, CapacityCountsOnlyWholeMultiplesOfFourMegabytes) {
  EXPECT_EQ(kernel_cache_buffer_values(3), 0);
  // Doubles: 2^19 of them in every 4 megabytes.
  EXPECT_EQ(kernel_cache_buffer_values(7), int64_t{1} << 19);
  // Beyond what 32 bits can count.
  EXPECT_EQ(kernel_cache_buffer_values(16384), int64_t{1} << 31);
  EXPECT_EQ(kernel_cache_buffer_values(1 << 20), int64_t{1} << 37);
  for (int mb : {1, 2, 3}) EXPECT_EQ(kernel_cache_init(10, mb)->row_capacity, 0) << mb;
  EXPECT_EQ(kernel_cache_init(10, 4)->row_capacity, 10);
  EXPECT_EQ(kernel_cache_init(2048, 4)->row_capacity, 256);
}

TEST(KernelCache, WithoutRoomEveryRowIsReportedAndComputed) {
  line_documents d(3);
  kernel_parms kp;
  auto cache = kernel_cache_init(3, 2);
  auto next_call = kernel_cache_init(3, 0);
  reset_kernel_cache_reports();
  testing::internal::CaptureStderr();
  // No system call failed, whatever an earlier one left in errno; and the
  // message comes once, not once per row or per optimizer call.
  errno = ENOTTY;
  cache_kernel_row(cache.get(), d.docs.data(), 1, &kp);
  cache_kernel_row(cache.get(), d.docs.data(), 2, &kp);
  cache_kernel_row(next_call.get(), d.docs.data(), 0, &kp);
  const std::string err = testing::internal::GetCapturedStderr();
  errno = 0;
  EXPECT_EQ(err, std::string("Error: Kernel cache full! => increase cache size: ") + std::strerror(0) + "\n");
  EXPECT_FALSE(kernel_cache_check(cache.get(), 1));
  const int32_t list[] = {0, 2, -1};
  std::vector<double> row(3, -1.0);
  get_kernel_row(cache.get(), d.docs.data(), 1, 3, list, row.data(), &kp);
  EXPECT_EQ(row[0], 2.0);
  EXPECT_EQ(row[1], -1.0);  // not in the list
  EXPECT_EQ(row[2], 6.0);
}

TEST(KernelCache, NewRowCopiesTheValuesOfCachedRows) {
  line_documents d(5);
  kernel_parms kp;
  auto cache = kernel_cache_init(5, 4);
  kernel_cache_statistic = 0;
  cache_kernel_row(cache.get(), d.docs.data(), 0, &kp);
  EXPECT_EQ(kernel_cache_statistic, 5);
  cache_kernel_row(cache.get(), d.docs.data(), 3, &kp);
  EXPECT_EQ(kernel_cache_statistic, 9);  // K(3, 0) came from row 0
  EXPECT_EQ(cached_value(*cache, 3, 0), 4.0);
  EXPECT_EQ(cached_value(*cache, 3, 4), 20.0);
  cache_kernel_row(cache.get(), d.docs.data(), 3, &kp);
  EXPECT_EQ(kernel_cache_statistic, 9);  // already there
}

TEST(KernelCache, EvictsTheLeastRecentlyUsedRowAndOnlyUseRenewsStamps) {
  line_documents d(5);
  kernel_parms kp;
  auto cache = kernel_cache_init(5, 4);
  cache->row_capacity = 2;  // room for two rows only
  cache->clock = 1;
  cache_kernel_row(cache.get(), d.docs.data(), 0, &kp);
  cache->clock = 2;
  cache_kernel_row(cache.get(), d.docs.data(), 1, &kp);
  cache->clock = 3;
  // Asking again for a cached row does not count as use ...
  cache_kernel_row(cache.get(), d.docs.data(), 0, &kp);
  cache_kernel_row(cache.get(), d.docs.data(), 2, &kp);
  EXPECT_FALSE(kernel_cache_check(cache.get(), 0));
  EXPECT_TRUE(kernel_cache_check(cache.get(), 1));
  EXPECT_TRUE(kernel_cache_check(cache.get(), 2));
  // ... but reading a row and touching it do.
  cache->clock = 4;
  const int32_t list[] = {0, -1};
  std::vector<double> row(5);
  get_kernel_row(cache.get(), d.docs.data(), 1, 5, list, row.data(), &kp);
  cache_kernel_row(cache.get(), d.docs.data(), 3, &kp);
  EXPECT_TRUE(kernel_cache_check(cache.get(), 1));
  EXPECT_FALSE(kernel_cache_check(cache.get(), 2));
  cache->clock = 5;
  EXPECT_EQ(kernel_cache_touch(cache.get(), 3), 1);
  EXPECT_EQ(kernel_cache_touch(cache.get(), 2), 0);
  EXPECT_EQ(kernel_cache_touch(nullptr, 2), 0);
  cache_kernel_row(cache.get(), d.docs.data(), 4, &kp);
  EXPECT_FALSE(kernel_cache_check(cache.get(), 1));
  EXPECT_TRUE(kernel_cache_check(cache.get(), 3));
  // Every slot used in this iteration: the lowest-numbered one goes.
  cache->clock = 6;
  kernel_cache_touch(cache.get(), 3);
  kernel_cache_touch(cache.get(), 4);
  const int32_t slot_of_3 = cache->row_of_doc[3];
  cache_kernel_row(cache.get(), d.docs.data(), 0, &kp);
  EXPECT_EQ(cache->row_of_doc[0], 0);
  EXPECT_EQ(kernel_cache_check(cache.get(), 3), slot_of_3 != 0);
  EXPECT_EQ(cache->rows_used, 2);
}

TEST(KernelCache, ResetLruSubtractsTheNewestStamp) {
  auto cache = kernel_cache_init(4, 4);
  cache->last_used = {5, 9, 2, 0};
  kernel_cache_reset_lru(cache.get());
  EXPECT_EQ(cache->last_used, (std::vector<int32_t>{-4, 0, -7, -9}));
  cache->last_used = {-3, -1, -2, -5};
  kernel_cache_reset_lru(cache.get());
  EXPECT_EQ(cache->last_used, (std::vector<int32_t>{-3, -1, -2, -5}));
}

TEST(KernelCache, DroppingColumnsKeepsRowsAndTheirOtherValues) {
  line_documents d(6);
  kernel_parms kp;
  auto cache = kernel_cache_init(6, 4);
  for (int i : {0, 2, 5}) cache_kernel_row(cache.get(), d.docs.data(), i, &kp);
  const std::vector<int32_t> active = {1, 0, 1, 0, 0, 1};
  // A count of 0 (or less) drops nothing.
  kernel_cache_shrink(cache.get(), 6, 0, active.data());
  kernel_cache_shrink(cache.get(), 6, -3, active.data());
  EXPECT_EQ(cache->column_count, 6);
  // Two of the three inactive columns go, in column order.
  kernel_cache_shrink(cache.get(), 6, 2, active.data());
  EXPECT_EQ(cache->column_count, 4);
  EXPECT_EQ(cache->doc_column, (std::vector<int32_t>{0, -1, 1, -1, 2, 3}));
  for (int i : {0, 2, 5}) {
    EXPECT_TRUE(kernel_cache_check(cache.get(), i));
    for (int j : {0, 2, 4, 5}) EXPECT_EQ(cached_value(*cache, i, j), static_cast<double>((i + 1) * (j + 1))) << i << j;
  }
  // A dropped column is computed when read.
  const int32_t list[] = {1, 3, -1};
  std::vector<double> row(6);
  get_kernel_row(cache.get(), d.docs.data(), 5, 6, list, row.data(), &kp);
  EXPECT_EQ(row[1], 12.0);
  EXPECT_EQ(row[3], 24.0);
}

TEST(KernelCache, RowCapacityGrowsAsRowsGetShorter) {
  // 2^19 doubles for 1500 documents: 349 rows of 1500, 524 rows of 1000.
  auto cache = kernel_cache_init(1500, 4);
  EXPECT_EQ(cache->row_capacity, 349);
  std::vector<int32_t> active(1500, 1);
  std::fill(active.begin(), active.begin() + 500, 0);
  kernel_cache_shrink(cache.get(), 1500, 500, active.data());
  EXPECT_EQ(cache->column_count, 1000);
  EXPECT_EQ(cache->row_capacity, 524);
}

TEST(KernelCache, GramRowsAgreeWithTheLookupForSlotsOnEitherSide) {
  // The 1-slack working set keeps its constraints in slots out of their
  // order (a pruned slot is reused), and a document outside the matrix has
  // no slot. A row read without a cache gives every listed document the
  // value the kernel's own lookup gives the pair, slots above and below the
  // row's alike.
  line_documents d(5);
  const int32_t slots[] = {3, 0, 4, -1, 1};
  for (int i = 0; i < 5; ++i) d.docs[static_cast<std::size_t>(i)]->gram_index = slots[i];
  auto gram = create_matrix(6, 6);
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b <= a; ++b) (*gram)(a, b) = (*gram)(b, a) = 10.0 * a + b + 0.5;
  kernel_parms kp;
  kp.kernel_type = GRAM;
  kp.gram_matrix = gram.get();
  const int32_t list[] = {0, 1, 2, 3, 4, -1};
  for (int i = 0; i < 5; ++i) {
    std::vector<double> row(5, -1.0);
    get_kernel_row(nullptr, d.docs.data(), i, 5, list, row.data(), &kp);
    for (int j = 0; j < 5; ++j)
      EXPECT_EQ(row[static_cast<std::size_t>(j)],
                kernel(&kp, d.docs[static_cast<std::size_t>(i)], d.docs[static_cast<std::size_t>(j)]))
          << i << ", " << j;
  }
}

}  // namespace
}  // namespace korvan::test
