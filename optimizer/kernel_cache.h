// The kernel-row cache of the decomposition optimizer.
//
// Rows K(x_d, .) are kept in double precision in one buffer that is
// allocated once: in single precision each value carries an error of about
// 1e-7 of its size into the scores, which dual values near a large C
// multiply far beyond the optimizer's tolerance. The least recently used
// row is evicted when the buffer is full, a new row copies every value
// whose symmetric counterpart is already cached, and the columns of
// variables that shrinking has removed can be dropped so that more
// (shorter) rows fit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/parameters.h"
#include "common/sparse_vector.h"

namespace korvan {

struct kernel_cache {
  std::vector<int32_t> row_of_doc;   // slot holding each document's row, or -1
  std::unique_ptr<double[]> rows;     // the slots; slot r starts at r * column_count
  std::vector<int32_t> doc_of_row;   // document held by each slot, or -1
  std::vector<int32_t> column_doc;   // document of each column
  std::vector<int32_t> doc_column;   // column of each document, or -1 once dropped
  std::vector<int32_t> last_used;    // clock value of each slot's last use
  std::vector<int32_t> occupied;     // 1 while a slot is in use
  int32_t rows_used = 0;
  int32_t row_capacity = 0;          // min(n, buffer_values / column_count)
  int32_t clock = 0;                 // the loops set it to the iteration number
  int32_t column_count = 0;
  int64_t buffer_values = 0;         // (mb / 4) * 2^19: 64 bits, as -m 16384 and more overflow 32
  // Scratch of kernel_cache_shrink, sized once so that the loops allocate
  // nothing when they shrink the cache.
  std::vector<int32_t> keep;
};

// Values a buffer of mb megabytes holds: whole multiples of 4 megabytes
// only, counted in 64 bits.
int64_t kernel_cache_buffer_values(int32_t mb);
// Creates an empty cache for n documents (n >= 1) in a buffer of mb megabytes.
std::unique_ptr<kernel_cache> kernel_cache_init(int32_t n, int32_t mb);
void kernel_cache_cleanup(std::unique_ptr<kernel_cache> cache);

void kernel_cache_reset_lru(kernel_cache* cache);
int32_t kernel_cache_malloc(kernel_cache* cache);
void kernel_cache_free(kernel_cache* cache, int32_t slot);
int kernel_cache_free_lru(kernel_cache* cache);
double* kernel_cache_clean_and_malloc(kernel_cache* cache, int32_t doc);
// Makes sure m's row is cached. A cache without room computes rows wherever
// they are needed and says so once per process (with errno 0), however many
// rows and optimizer calls meet it; reset_kernel_cache_reports() lets tests
// see the message again.
void cache_kernel_row(kernel_cache* cache, document** docs, int32_t m, kernel_parms* kp);
void reset_kernel_cache_reports();
void cache_multiple_kernel_rows(kernel_cache* cache, document** docs, const int32_t* key,
                                int32_t count, kernel_parms* kp);
int kernel_cache_touch(kernel_cache* cache, int32_t doc);
int kernel_cache_check(const kernel_cache* cache, int32_t doc);
int kernel_cache_space_available(const kernel_cache* cache);
// buffer[j] = K(x_i, x_j) for every j of the index list, from the cache
// where the row is there.
void get_kernel_row(kernel_cache* cache, document** docs, int32_t i, int32_t n, const int32_t* list,
                    double* buffer, kernel_parms* kp);
// Drops up to `count` columns of documents whose `active` flag is 0.
void kernel_cache_shrink(kernel_cache* cache, int32_t n, int32_t count, const int32_t* active);

}  // namespace korvan
