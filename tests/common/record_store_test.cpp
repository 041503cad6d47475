#include "common/record_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "common/fatal.h"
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
    makers.emplace_back([&made, t] {
      made[t] = allocate_many(sizeof(svector), 5000);
      release_thread_records();  // as every worker of run_tasks ends
    });
  for (std::thread& t : makers) t.join();
  std::set<void*> released;
  std::thread releaser([&] {
    for (const auto& records : made)
      for (void* p : records) {
        release_record(p, sizeof(svector));
        released.insert(p);
      }
    release_thread_records();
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
    release_thread_records();  // as every worker of run_tasks ends
  });
  releaser.join();
  std::vector<std::vector<void*>> taken(threads);
  std::latch all_allocated(threads);
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t)
    readers.emplace_back([&, t] {
      taken[static_cast<std::size_t>(t)] = allocate_many(sizeof(svector), per_thread);
      all_allocated.arrive_and_wait();  // none ends (and gives its rest back) before the others took theirs
      release_thread_records();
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

// A reading thread that runs out of memory while it takes a fresh slice
// unwinds through the store (its failures are deferred to the thread that
// reads its part again). What it had cut of its old slice must not stay in
// the slice as well: the records it hands out after the failure, and those
// it hands back when it ends, never overlap. Run in a child process whose
// address space is limited to just above what it uses.
TEST(RecordStore, AFailedSliceLeavesNoRecordTwice) {
  if (!pooled) GTEST_SKIP() << "the records come from the ordinary allocator";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct record {
      char* at;
      std::size_t size;
    };
    std::vector<record> made;
    made.reserve(std::size_t{1} << 22);
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{24} << 20);
    const rlimit limit{room, room};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    int failures = 0;
    std::thread reader([&] {
      failure_deferral deferral;
      // Sizes that leave rests of every class when a slice runs out.
      for (std::size_t k = 0; failures < 2 && made.size() < made.capacity(); ++k) {
        const std::size_t size = 16 * (1 + (k * 7) % 16);
        try {
          made.push_back({static_cast<char*>(allocate_record(size)), size});
        } catch (const deferred_failure&) {
          ++failures;
        }
      }
      // After the failures, what is left of the slices and lists.
      for (std::size_t size = 16; size <= record_size_limit && made.size() < made.capacity(); size += 16) {
        try {
          for (int i = 0; i < 64; ++i) made.push_back({static_cast<char*>(allocate_record(size)), size});
        } catch (const deferred_failure&) {
        }
      }
      release_thread_records();  // as every worker of run_tasks ends
    });
    reader.join();
    if (failures == 0) ::_exit(4);
    // What the reader handed back when it ended.
    for (std::size_t size = 16; size <= record_size_limit && made.size() < made.capacity(); size += 16) {
      for (int i = 0; i < 4096; ++i) {
        try {
          failure_deferral deferral;
          made.push_back({static_cast<char*>(allocate_record(size)), size});
        } catch (const deferred_failure&) {
          break;
        }
      }
    }
    std::sort(made.begin(), made.end(), [](const record& a, const record& b) { return a.at < b.at; });
    for (std::size_t i = 1; i < made.size(); ++i)
      if (made[i - 1].at + made[i - 1].size > made[i].at) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 5) << "two records overlap";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvan
