#include "optimizer/kernel_cache.h"

#include <algorithm>
#include <cstdio>

#include "common/dense.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "common/run_context.h"

namespace korvan {

namespace {

// A cache without room stays without room for the whole run, and every
// optimizer call makes one: saying so once is enough.
bool full_reported = false;

double* slot_storage(kernel_cache* cache, int32_t slot) {
  return cache->rows.get() + static_cast<int64_t>(slot) * cache->column_count;
}

int32_t capacity_for(int64_t buffer_values, int32_t n, int32_t column_count) {
  if (column_count < 1) column_count = 1;
  return static_cast<int32_t>(std::min<int64_t>(n, buffer_values / column_count));
}

}  // namespace

int64_t kernel_cache_buffer_values(int32_t mb) {
  return mb < 0 ? 0 : static_cast<int64_t>(mb / 4) * (int64_t{1} << 19);
}

std::unique_ptr<kernel_cache> kernel_cache_init(int32_t n, int32_t mb) {
  if (n < 1) n = 1;
  auto cache = std::make_unique<kernel_cache>();
  const auto entries = static_cast<std::size_t>(n);
  cache->row_of_doc.assign(entries, -1);
  cache->doc_of_row.assign(entries, -1);
  cache->column_doc.resize(entries);
  cache->doc_column.resize(entries);
  cache->last_used.assign(entries, 0);
  cache->occupied.assign(entries, 0);
  cache->keep.assign(entries, 1);
  // Only whole multiples of 4 megabytes are used, so 1 to 3 give no room.
  cache->buffer_values = kernel_cache_buffer_values(mb);
  // The rows are written before they are read: the buffer stays untouched
  // (and unpaged) until rows are filled.
  cache->rows = my_malloc<double>(static_cast<std::size_t>(cache->buffer_values));
  cache->row_capacity = capacity_for(cache->buffer_values, n, n);
  if (verbosity >= 2) {
    trace_printf(" Cache-size in rows = %ld\n", static_cast<long>(cache->row_capacity));
    trace_printf(" Kernel evals so far: %ld\n", kernel_cache_statistic);
  }
  cache->rows_used = 0;
  for (int32_t d = 0; d < n; ++d) {
    cache->column_doc[static_cast<std::size_t>(d)] = d;
    cache->doc_column[static_cast<std::size_t>(d)] = d;
  }
  cache->column_count = n;
  cache->clock = 0;
  return cache;
}

void kernel_cache_cleanup(std::unique_ptr<kernel_cache> cache) { cache.reset(); }

void kernel_cache_reset_lru(kernel_cache* cache) {
  int32_t newest = 0;
  for (int32_t k = 0; k < cache->row_capacity; ++k) newest = std::max(newest, cache->last_used[static_cast<std::size_t>(k)]);
  for (int32_t& stamp : cache->last_used) stamp -= newest;
}

int32_t kernel_cache_malloc(kernel_cache* cache) {
  if (cache->rows_used >= cache->row_capacity) return -1;
  for (int32_t slot = 0; slot < cache->row_capacity; ++slot) {
    if (!cache->occupied[static_cast<std::size_t>(slot)]) {
      cache->occupied[static_cast<std::size_t>(slot)] = 1;
      ++cache->rows_used;
      return slot;
    }
  }
  return -1;
}

void kernel_cache_free(kernel_cache* cache, int32_t slot) {
  cache->occupied[static_cast<std::size_t>(slot)] = 0;
  --cache->rows_used;
}

int kernel_cache_free_lru(kernel_cache* cache) {
  int32_t oldest_slot = -1;
  int64_t oldest_time = static_cast<int64_t>(cache->clock) + 1;
  for (int32_t k = 0; k < cache->row_capacity; ++k) {
    const auto s = static_cast<std::size_t>(k);
    if (cache->doc_of_row[s] != -1 && cache->last_used[s] < oldest_time) {
      oldest_time = cache->last_used[s];
      oldest_slot = k;
    }
  }
  if (oldest_slot < 0) return 0;
  kernel_cache_free(cache, oldest_slot);
  const auto s = static_cast<std::size_t>(oldest_slot);
  cache->row_of_doc[static_cast<std::size_t>(cache->doc_of_row[s])] = -1;
  cache->doc_of_row[s] = -1;
  return 1;
}

double* kernel_cache_clean_and_malloc(kernel_cache* cache, int32_t doc) {
  int32_t slot = kernel_cache_malloc(cache);
  if (slot == -1 && kernel_cache_free_lru(cache)) slot = kernel_cache_malloc(cache);
  cache->row_of_doc[static_cast<std::size_t>(doc)] = slot;
  if (slot == -1) return nullptr;
  cache->doc_of_row[static_cast<std::size_t>(slot)] = doc;
  cache->last_used[static_cast<std::size_t>(slot)] = cache->clock;
  return slot_storage(cache, slot);
}

void reset_kernel_cache_reports() { full_reported = false; }

void cache_kernel_row(kernel_cache* cache, document** docs, int32_t m, kernel_parms* kp) {
  if (kernel_cache_check(cache, m)) return;
  double* row = kernel_cache_clean_and_malloc(cache, m);
  if (row == nullptr) {
    // No system call failed: the message carries no error of its own.
    if (!full_reported) print_perror("Error: Kernel cache full! => increase cache size", 0);
    full_reported = true;
    return;
  }
  const int32_t l = cache->doc_column[static_cast<std::size_t>(m)];
  for (int32_t k = 0; k < cache->column_count; ++k) {
    const int32_t d = cache->column_doc[static_cast<std::size_t>(k)];
    const int32_t other = cache->row_of_doc[static_cast<std::size_t>(d)];
    if (other != -1 && l != -1 && d != m) {
      row[k] = slot_storage(cache, other)[l];
    } else {
      row[k] = kernel(kp, docs[m], docs[d]);
    }
  }
}

void cache_multiple_kernel_rows(kernel_cache* cache, document** docs, const int32_t* key,
                                int32_t count, kernel_parms* kp) {
  for (int32_t i = 0; i < count; ++i) cache_kernel_row(cache, docs, key[i], kp);
}

int kernel_cache_touch(kernel_cache* cache, int32_t doc) {
  if (cache == nullptr) return 0;
  const int32_t slot = cache->row_of_doc[static_cast<std::size_t>(doc)];
  if (slot == -1) return 0;
  cache->last_used[static_cast<std::size_t>(slot)] = cache->clock;
  return 1;
}

int kernel_cache_check(const kernel_cache* cache, int32_t doc) {
  return cache->row_of_doc[static_cast<std::size_t>(doc)] >= 0 ? 1 : 0;
}

int kernel_cache_space_available(const kernel_cache* cache) {
  return cache->rows_used < cache->row_capacity ? 1 : 0;
}

void get_kernel_row(kernel_cache* cache, document** docs, int32_t i, int32_t /*n*/, const int32_t* list,
                    double* buffer, kernel_parms* kp) {
  if (cache != nullptr && kernel_cache_check(cache, i)) {
    const int32_t slot = cache->row_of_doc[static_cast<std::size_t>(i)];
    cache->last_used[static_cast<std::size_t>(slot)] = cache->clock;
    const double* row = slot_storage(cache, slot);
    for (const int32_t* p = list; *p >= 0; ++p) {
      const int32_t j = *p;
      const int32_t column = cache->doc_column[static_cast<std::size_t>(j)];
      buffer[j] = column >= 0 ? row[column] : kernel(kp, docs[i], docs[j]);
    }
    return;
  }
  if (kp->kernel_type == GRAM && kp->gram_matrix != nullptr) {
    // The 1-slack QPs read every value of a row from the constraints' Gram
    // matrix, one row per changed variable and step: read here directly,
    // as the document kernel would, without a call per value. The matrix
    // holds both triangles alike (every pair is written to both at once), so
    // the row is read along row i: a read down the column for the slots above
    // i would fetch a cache line per value from a matrix of megabytes.
    const matrix& gram = *kp->gram_matrix;
    const int32_t gi = docs[i]->gram_index;
    if (gi < 0) {
      for (const int32_t* p = list; *p >= 0; ++p) buffer[*p] = 0.0;
      return;
    }
    const double* row = gram.row(gi);
    for (const int32_t* p = list; *p >= 0; ++p) {
      const int32_t gj = docs[*p]->gram_index;
      buffer[*p] = gj < 0 ? 0.0 : row[gj];
    }
    return;
  }
  for (const int32_t* p = list; *p >= 0; ++p) buffer[*p] = kernel(kp, docs[i], docs[*p]);
}

void kernel_cache_shrink(kernel_cache* cache, int32_t n, int32_t count, const int32_t* active) {
  // A count of 0 or less drops nothing; the walk below would otherwise never
  // meet it and drop every inactive column.
  if (count <= 0) return;
  if (verbosity >= 2) {
    trace_printf(" Reorganizing cache...");
    trace_flush();
  }
  int32_t* keep = cache->keep.data();
  std::fill(keep, keep + n, 1);
  int32_t dropped = 0;
  for (int32_t k = 0; k < cache->column_count && dropped < count; ++k) {
    const int32_t d = cache->column_doc[static_cast<std::size_t>(k)];
    if (!active[d]) {
      keep[d] = 0;
      ++dropped;
    }
  }

  // The kept columns of all slots form one running sequence, so every row
  // moves towards the start of the buffer and never over a row still unread.
  // A slot not in use holds nothing ever written: its place is kept, its
  // contents are not read.
  int32_t kept = 0;
  for (int32_t k = 0; k < cache->column_count; ++k) kept += keep[cache->column_doc[static_cast<std::size_t>(k)]];
  int64_t to = 0;
  for (int32_t slot = 0; slot < cache->row_capacity; ++slot) {
    if (!cache->occupied[static_cast<std::size_t>(slot)]) {
      to += kept;
      continue;
    }
    const double* from = slot_storage(cache, slot);
    for (int32_t k = 0; k < cache->column_count; ++k) {
      if (keep[cache->column_doc[static_cast<std::size_t>(k)]]) cache->rows[static_cast<std::size_t>(to++)] = from[k];
    }
  }

  int32_t columns = 0;
  for (int32_t d = 0; d < n; ++d) {
    const auto s = static_cast<std::size_t>(d);
    if (keep[d] && cache->doc_column[s] != -1) {
      cache->column_doc[static_cast<std::size_t>(columns)] = d;
      cache->doc_column[s] = columns++;
    } else {
      cache->doc_column[s] = -1;
    }
  }
  cache->column_count = columns;
  cache->row_capacity = capacity_for(cache->buffer_values, n, columns);
  if (verbosity >= 2) {
    trace_printf("done.\n");
    trace_printf(" Cache-size in rows = %ld\n", static_cast<long>(cache->row_capacity));
  }
}

}  // namespace korvan
