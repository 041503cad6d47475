// The same bytes read on one thread and cut into ranges for several: the
// documents, or else the messages and the exit status, must be the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/ranking_data.h"
#include "common/example_reader.h"
#include "common/globals.h"
#include "common/parallel.h"
#include "fuzz/fuzz_support.h"

using namespace korvan;

namespace {

struct reading {
  int status = -1;
  std::string output;
  std::vector<std::unique_ptr<document>> docs;
  std::vector<double> targets;
  long max_feature = -1;
  long count = -1;
  std::string grouping;  // the messages of the grouping into rankings
  int grouping_status = -1;
};

void read(const std::string& path, int threads, reading* r) {
  worker_threads = threads;
  r->output = fuzz::capture([&] { read_documents(path.c_str(), &r->docs, &r->targets, &r->max_feature, &r->count); },
                            &r->status);
  struct_learning_parms sparm;
  r->grouping = fuzz::capture([&] { (void)read_struct_examples(path.c_str(), &sparm); }, &r->grouping_status);
}

bool same_words(const word* a, const word* b) {
  for (;; ++a, ++b) {
    if (a->featnum != b->featnum || std::memcmp(&a->value, &b->value, sizeof a->value) != 0) return false;
    if (a->featnum == 0) return true;
  }
}

bool same_document(const document& a, const document& b) {
  return a.docnum == b.docnum && a.qid == b.qid && a.sid == b.sid &&
         std::memcmp(&a.cost, &b.cost, sizeof a.cost) == 0 && a.gram_index == b.gram_index &&
         same_words(a.vectors->words.get(), b.vectors->words.get()) &&
         std::strcmp(a.vectors->comment.get(), b.vectors->comment.get()) == 0 && !a.vectors->next &&
         !b.vectors->next;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::keep_memory_small();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static fuzz::memory_file file;
  file.assign(data + 1, size - 1);
  verbosity = 1;  // the progress counts must come out the same too
  reading one, several;
  read(file.path(), 1, &one);
  read(file.path(), 2 + data[0] % 7, &several);
  worker_threads = 0;
  if (one.status != several.status || one.output != several.output || one.grouping != several.grouping ||
      one.grouping_status != several.grouping_status)
    std::abort();
  if (one.status != -1) return 0;
  if (one.count != several.count || one.max_feature != several.max_feature || one.targets.size() != several.targets.size() ||
      one.docs.size() != several.docs.size() ||
      (!one.targets.empty() &&
       std::memcmp(one.targets.data(), several.targets.data(), one.targets.size() * sizeof(double)) != 0))
    std::abort();
  for (std::size_t i = 0; i < one.docs.size(); ++i)
    if (!same_document(*one.docs[i], *several.docs[i])) std::abort();
  return 0;
}
