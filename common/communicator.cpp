/*
 * Reaches the process group through one replaceable pointer, which starts at a group of one whose
 * collectives leave the data unchanged. The helpers build on sum, max and broadcast, so every
 * process must make the same calls in the same order. A failure travels as packed bytes, from
 * which each process throws the same shared_failure.
 */
#include "common/communicator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace korvan {

namespace {

class one_process final : public communicator {
 public:
  int rank() const override { return 0; }
  int size() const override { return 1; }
  void sum(std::span<int64_t>) override {}
  void max(std::span<int64_t>) override {}
  void broadcast(std::span<char>, int) override {}
  [[noreturn]] void abort(int status) override { exit_process(status); }
};

one_process alone;
communicator* group = &alone;

}  // namespace

communicator& process_group() { return *group; }
// The group is borrowed: it must stay alive while installed.
void set_process_group(communicator* g) { group = g ? g : &alone; }

int64_t sum_over_processes(int64_t value) {
  process_group().sum(std::span<int64_t>(&value, 1));
  return value;
}

int64_t max_over_processes(int64_t value) {
  process_group().max(std::span<int64_t>(&value, 1));
  return value;
}

std::vector<int64_t> gather_from_processes(int64_t value) {
  communicator& g = process_group();
  std::vector<int64_t> all(static_cast<std::size_t>(g.size()), 0);
  // The other slots stay 0, so the sum keeps each value intact: of 3 processes, rank 1 adds {0,
  // value, 0}.
  all[static_cast<std::size_t>(g.rank())] = value;
  g.sum(all);
  return all;
}

int agree_on_failure(bool failed) {
  communicator& g = process_group();
  // The lowest failing rank as the largest of size - rank.
  const int64_t best = max_over_processes(failed ? g.size() - g.rank() : 0);
  // A failure sends at least 1, so 0 means none. Of 4 processes, failing ranks 1 and 3 send 3 and
  // 1; 4 - 3 gives rank 1.
  return best == 0 ? -1 : g.size() - static_cast<int>(best);
}

void silence_standard_output() {
  // Text still buffered must leave before descriptor 1 changes, or it would go to /dev/null.
  std::fflush(stdout);
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet < 0) return;
  dup2(quiet, 1);
  close(quiet);
}

void write_gathered_trace(const std::string& mine) {
  communicator& g = process_group();
  const std::vector<int64_t> lengths = gather_from_processes(static_cast<int64_t>(mine.size()));
  std::string text;
  for (int r = 0; r < g.size(); ++r) {
    std::string part = r == g.rank() ? mine : std::string(static_cast<std::size_t>(lengths[static_cast<std::size_t>(r)]), '\0');
    // The lengths are shared, so all processes skip the same empty parts and their broadcasts stay
    // matched.
    if (!part.empty()) g.broadcast(std::span<char>(part.data(), part.size()), r);
    text += part;
  }
  if (g.rank() == 0 && !text.empty()) {
    trace_write(text.data(), text.size());
    trace_flush();
  }
}

namespace {

void put(std::string* out, int64_t v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

int64_t take(const std::string& in, std::size_t* at) {
  int64_t v = 0;
  // Copied because preceding text can leave the offset unaligned; a read past the end gives 0.
  if (*at + sizeof v <= in.size()) std::memcpy(&v, in.data() + *at, sizeof v);
  *at += sizeof v;
  return v;
}

}  // namespace

// Four 8-byte words, then two words and the text per part: one part of 5 bytes takes 32 + 16 + 5 =
// 53.
std::string pack_failure(const error& e) {
  std::string out;
  put(&out, static_cast<int64_t>(e.kind()));
  put(&out, e.status());
  put(&out, static_cast<int64_t>(e.usage()));
  put(&out, static_cast<int64_t>(e.parts().size()));
  for (const error_part& p : e.parts()) {
    put(&out, static_cast<int64_t>(p.stream));
    put(&out, static_cast<int64_t>(p.text.size()));
    out += p.text;
  }
  return out;
}

void throw_shared_failure(int reporter, std::string packed) {
  communicator& g = process_group();
  auto length = static_cast<int64_t>(packed.size());
  // The length goes first because the other processes must size their buffers before the content
  // comes.
  g.broadcast(std::span<char>(reinterpret_cast<char*>(&length), sizeof length), reporter);
  packed.resize(static_cast<std::size_t>(length));
  g.broadcast(std::span<char>(packed.data(), packed.size()), reporter);
  std::size_t at = 0;
  const auto kind = static_cast<error_kind>(take(packed, &at));
  const auto status = static_cast<int>(take(packed, &at));
  const auto usage = static_cast<usage_hint>(take(packed, &at));
  const int64_t count = take(packed, &at);
  std::vector<error_part> parts;
  for (int64_t i = 0; i < count && at < packed.size(); ++i) {
    error_part p;
    p.stream = static_cast<error_stream>(take(packed, &at));
    const auto n = static_cast<std::size_t>(take(packed, &at));
    p.text = packed.substr(std::min(at, packed.size()), n);
    at += n;
    parts.push_back(std::move(p));
  }
  throw shared_failure(error(kind, std::move(parts), status, usage));
}

}  // namespace korvan
