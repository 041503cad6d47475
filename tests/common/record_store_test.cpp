#include "common/record_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "common/sparse_vector.h"

namespace korvan {
namespace {

// Under AddressSanitizer the records come from the ordinary allocator, which
// reuses memory in its own way.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool pooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool pooled = false;
#else
constexpr bool pooled = true;
#endif
#else
constexpr bool pooled = true;
#endif

std::vector<void*> allocate_many(std::size_t size, int count) {
  std::vector<void*> records;
  for (int i = 0; i < count; ++i) {
    void* p = allocate_record(size);
    std::memset(p, 0xa5, size);  // the whole record is usable
    records.push_back(p);
  }
  return records;
}

// Records of every size are distinct and aligned; released ones come back on
// the same thread before any fresh memory is cut.
TEST(RecordStore, RecordsAreDistinctAlignedAndReused) {
  for (std::size_t size : {sizeof(document), sizeof(svector), std::size_t{1}, record_size_limit}) {
    SCOPED_TRACE(size);
    const std::vector<void*> first = allocate_many(size, 20000);
    const std::set<void*> distinct(first.begin(), first.end());
    EXPECT_EQ(distinct.size(), first.size());
    for (void* p : first) ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    for (void* p : first) release_record(p, size);
    const std::vector<void*> again = allocate_many(size, 20000);
    if (pooled) {
      EXPECT_EQ(std::set<void*>(again.begin(), again.end()), distinct);
    }
    for (void* p : again) release_record(p, size);
  }
  release_record(nullptr, 8);
}

// A thread that ends leaves the records released on it (here those another
// thread allocated, as the reader's documents are released by the main
// thread) for the threads that go on.
TEST(RecordStore, RecordsOutliveTheThreadsThatMadeThem) {
  std::vector<std::vector<void*>> made(4);
  std::vector<std::thread> makers;
  for (std::size_t t = 0; t < made.size(); ++t)
    makers.emplace_back([&made, t] { made[t] = allocate_many(sizeof(svector), 5000); });
  for (std::thread& t : makers) t.join();
  std::set<void*> released;
  std::thread releaser([&] {
    for (const auto& records : made)
      for (void* p : records) {
        release_record(p, sizeof(svector));
        released.insert(p);
      }
  });
  releaser.join();
  // A thread that starts afresh takes them before fresh memory.
  std::vector<void*> reused;
  std::thread user([&] {
    reused = allocate_many(sizeof(svector), 100);
    for (void* p : reused) release_record(p, sizeof(svector));
  });
  user.join();
  if (pooled) {
    for (void* p : reused) EXPECT_EQ(released.count(p), 1u);
  }
}

// The threads of one read start together after the last read's records
// went back: each gets a share of them. (One thread taking them all left
// the others to cut fresh memory, so a process that read file after file
// grew by every file's records.)
TEST(RecordStore, ThreadsStartingTogetherShareTheRecordsLeftBehind) {
  constexpr int threads = 4;
  constexpr int per_thread = 16384;  // one slice of 1 MiB of svector records
  std::set<void*> released;
  std::thread releaser([&] {
    const std::vector<void*> records = allocate_many(sizeof(svector), threads * per_thread);
    for (void* p : records) {
      release_record(p, sizeof(svector));
      released.insert(p);
    }
  });
  releaser.join();
  std::vector<std::vector<void*>> taken(threads);
  std::latch all_allocated(threads);
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t)
    readers.emplace_back([&, t] {
      taken[static_cast<std::size_t>(t)] = allocate_many(sizeof(svector), per_thread);
      all_allocated.arrive_and_wait();  // none ends (and gives its rest back) before the others took theirs
    });
  for (std::thread& t : readers) t.join();
  for (int t = 0; t < threads; ++t) {
    const std::vector<void*>& mine = taken[static_cast<std::size_t>(t)];
    if (pooled) {
      EXPECT_GT(std::count_if(mine.begin(), mine.end(), [&](void* p) { return released.count(p) == 1; }), 0)
          << "thread " << t;
    }
    for (void* p : mine) release_record(p, sizeof(svector));
  }
}

// Documents and their vectors take their records from the store through new
// and delete, on any thread.
TEST(RecordStore, DocumentsAndVectorsAreRecords) {
  std::vector<std::unique_ptr<document>> docs(1000);
  std::thread maker([&] {
    const word w[] = {{1, 0.5f}, {0, 0.f}};
    for (std::size_t i = 0; i < docs.size(); ++i)
      docs[i] = create_example(static_cast<long>(i), 1, 0, 1.0, create_svector(w, "", 1.0));
  });
  maker.join();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    ASSERT_EQ(docs[i]->docnum, static_cast<int32_t>(i));
    ASSERT_EQ(docs[i]->vectors->words[0].value, 0.5f);
  }
  docs.clear();
}

}  // namespace
}  // namespace korvan
