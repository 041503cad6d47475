#include "common/record_store.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <mutex>
#include <new>
#include <utility>

#include "common/word_store.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVAN_PLAIN_RECORDS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVAN_PLAIN_RECORDS 1
#endif
#endif

namespace korvan {

#ifdef KORVAN_PLAIN_RECORDS

void* allocate_record(std::size_t size) { return ::operator new(size); }
void release_record(void* p, std::size_t) noexcept { ::operator delete(p); }
void release_thread_records() noexcept {}

#else

namespace {

constexpr std::size_t granule = 16;
constexpr std::size_t classes = record_size_limit / granule + 1;
// What a thread cuts from the store at a time: large enough that the lock
// is rare, small enough that a thread that ends early strands little.
constexpr std::size_t slice_bytes = std::size_t{1} << 20;

std::size_t class_of(std::size_t size) { return (size + granule - 1) / granule; }

// A released record, linked into the free list of its size class.
struct free_record {
  free_record* next;
};

// A free list with its last record, so that lists join in constant time (a
// program that released a million documents ends with lists that long).
struct free_list {
  free_record* head = nullptr;
  free_record* tail = nullptr;

  void push(void* p) {
    auto* r = static_cast<free_record*>(p);
    r->next = head;
    if (!head) tail = r;
    head = r;
  }
  void* pop() {
    free_record* r = head;
    head = r->next;
    return r;
  }
  // Cuts off the first `count` records (all of them when there are fewer).
  free_list take_front(std::size_t count) {
    free_list front;
    if (!head || count == 0) return front;
    free_record* last = head;
    for (std::size_t k = 1; k < count && last->next; ++k) last = last->next;
    front.head = head;
    front.tail = last;
    head = last->next;
    if (!head) tail = nullptr;
    last->next = nullptr;
    return front;
  }
  void join(free_list other) {
    if (!other.head) return;
    other.tail->next = head;
    if (!head) tail = other.tail;
    head = other.head;
  }
};

// Cuts [begin, end) into records of the largest classes it holds.
void cut_rest(char* begin, char* end, free_list* lists) {
  while (static_cast<std::size_t>(end - begin) >= granule) {
    const std::size_t c = std::min(classes - 1, static_cast<std::size_t>(end - begin) / granule);
    lists[c].push(begin);
    begin += c * granule;
  }
}

// The records threads have left behind when they ended, and the rest of the
// store's current chunk.
class shared_records {
 public:
  static shared_records& instance() {
    static shared_records records;
    return records;
  }

  // Takes a slice's worth of the released records of class `c` (an empty
  // list when there is none). Not all of them: the threads of a file read
  // after another file's records were released all start at once, and one
  // of them taking every record would leave the others to cut fresh memory,
  // so that a process reading file after file would grow by each file's
  // records.
  free_list take_free(std::size_t c) {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_[c].take_front(slice_bytes / (c * granule));
  }

  // A fresh slice [begin, end) for one thread.
  std::pair<char*, char*> take_slice() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (static_cast<std::size_t>(end_ - next_) >= slice_bytes) return cut_slice();
    }
    // Mapping may find the memory exhausted; the lock is not held for it,
    // so that a failure unwinds past no other thread's wait.
    const auto [base, bytes] = map_store_chunk(slice_bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have mapped a chunk meanwhile; what is left of the
    // current one is kept as records.
    cut_rest(next_, end_, free_);
    next_ = base;
    end_ = base + bytes;
    return cut_slice();
  }

  // What an ending thread leaves: its released records and its slice's rest.
  void give_back(const free_list* lists, char* rest, char* rest_end) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t c = 0; c < classes; ++c) free_[c].join(lists[c]);
    cut_rest(rest, rest_end, free_);
  }

 private:
  std::pair<char*, char*> cut_slice() {
    char* const begin = next_;
    next_ += slice_bytes;
    return {begin, next_};
  }

  std::mutex mutex_;
  free_list free_[classes];
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// One thread's records: released ones to reuse, and its slice of the store.
// It has no destructor: glibc registers a thread-local's destructor when a
// thread first touches it, which takes memory and, when there is none,
// ends the process on the spot. Threads that work for another give their
// records back explicitly as they end (release_thread_records).
class local_records {
 public:
  constexpr local_records() = default;
  local_records(const local_records&) = delete;
  local_records& operator=(const local_records&) = delete;

  void give_back() noexcept {
    shared_records::instance().give_back(free_, next_, end_);
    for (free_list& f : free_) f = free_list{};
    next_ = end_ = nullptr;
  }

  void* allocate(std::size_t c) {
    if (free_[c].head) return free_[c].pop();
    const std::size_t bytes = c * granule;
    if (static_cast<std::size_t>(end_ - next_) < bytes) {
      // Records other threads left behind come before fresh memory.
      free_[c] = shared_records::instance().take_free(c);
      if (free_[c].head) return free_[c].pop();
      // The slice's rest is kept for reuse before a new one is taken. It is
      // no longer the slice once cut: taking a new one may fail (a reading
      // thread's failure unwinds through here), and the rest must not be
      // handed out twice, as records and as slice.
      cut_rest(next_, end_, free_);
      next_ = end_ = nullptr;
      std::tie(next_, end_) = shared_records::instance().take_slice();
    }
    void* const p = next_;
    next_ += bytes;
    return p;
  }

  void release(void* p, std::size_t c) noexcept { free_[c].push(p); }

 private:
  free_list free_[classes];
  char* next_ = nullptr;
  char* end_ = nullptr;
};

thread_local constinit local_records records;

}  // namespace

void release_thread_records() noexcept { records.give_back(); }

void* allocate_record(std::size_t size) { return records.allocate(class_of(size)); }

void release_record(void* p, std::size_t size) noexcept {
  if (p) records.release(p, class_of(size));
}

#endif

}  // namespace korvan
