#include "common/sparse_vector.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "common/fatal.h"
#include "common/run_context.h"

namespace korvan {

namespace {
alignas(2) char empty_text[1] = "";
}

svector::~svector() {
  // Unlink the rest of the chain one element at a time: a recursive
  // destruction of a long list would overflow the stack.
  svector_list rest = std::move(next);
  while (owns(rest)) {
    svector_list after = std::move(rest->next);
    rest = std::move(after);
  }
}

long word_count(const word* words) {
  long n = 0;
  while (words[n].featnum) ++n;
  return n;
}

handle<word[]> copy_words(const word* words) {
  const long n = word_count(words);
  auto copy = my_malloc<word>(static_cast<std::size_t>(n) + 1);
  std::memcpy(copy.get(), words, sizeof(word) * static_cast<std::size_t>(n + 1));
  return handle<word[]>(copy.release());
}

handle<char[]> copy_comment(const char* comment) {
  if (!comment) return nullptr;
  if (!*comment) return borrow<char[]>(empty_text);
  const std::size_t len = std::strlen(comment);
  auto copy = my_malloc<char>(len + 1);
  std::memcpy(copy.get(), comment, len + 1);
  return handle<char[]>(copy.release());
}

namespace {

svector_list new_element() { return adopt(std::make_unique<svector>()); }

}  // namespace

svector_list create_svector(const word* words, const char* comment, double factor) {
  svector_list v = new_element();
  if (words) v->words = copy_words(words);
  v->comment = copy_comment(comment);
  v->factor = factor;
  return v;
}

svector_list create_svector_shallow(handle<word[]> words, handle<char[]> comment, double factor) {
  svector_list v = new_element();
  v->words = std::move(words);
  v->comment = std::move(comment);
  v->factor = factor;
  return v;
}

svector_list create_svector_n_r(const double* vec, long n, const char* comment, double factor,
                                double min) {
  long kept = 0;
  for (long j = 1; j <= n; ++j)
    if (vec[j] > min || vec[j] < -min) ++kept;
  auto words = my_malloc<word>(static_cast<std::size_t>(kept) + 1);
  long k = 0;
  for (long j = 1; j <= n; ++j) {
    if (vec[j] > min || vec[j] < -min) {
      words[k].featnum = static_cast<int32_t>(j);
      words[k].value = static_cast<float>(vec[j]);
      ++k;
    }
  }
  words[k].featnum = 0;
  words[k].value = 0;
  svector_list v = new_element();
  v->words = handle<word[]>(words.release());
  v->comment = copy_comment(comment);
  v->factor = factor;
  v->dense_size = static_cast<int32_t>(n);
  return v;
}

svector_list create_svector_n(const double* vec, long n, const char* comment, double factor) {
  return create_svector_n_r(vec, n, comment, factor, 0.0);
}

svector_list create_svector_nvector_n(const double* vec, long n, const char* comment,
                                      double factor) {
  svector_list v = create_svector_n(vec, n, comment, factor);
  auto dense = my_malloc<double>(static_cast<std::size_t>(n) + 1);
  std::memcpy(dense.get(), vec, sizeof(double) * static_cast<std::size_t>(n + 1));
  v->dense = handle<double[]>(dense.release());
  v->dense_size = static_cast<int32_t>(n);
  return v;
}

namespace {

// Copies a list element by element, building it front to back through a tail
// pointer so that long lists cost linear time.
template <class CopyElement>
svector_list copy_list(const svector* list, CopyElement copy_element) {
  svector_list head;
  svector_list* tail = &head;
  for (const svector* s = list; s; s = s->next.get()) {
    *tail = copy_element(*s);
    tail = &(*tail)->next;
  }
  return head;
}

}  // namespace

svector_list copy_svector(const svector* list) {
  return copy_list(list, [](const svector& s) {
    svector_list c = create_svector(s.words.get(), s.comment.get(), s.factor);
    c->kernel_tag = s.kernel_tag;
    c->dense_size = s.dense_size;
    if (s.dense) {
      const std::size_t n = static_cast<std::size_t>(s.dense_size) + 1;
      auto dense = my_malloc<double>(n);
      std::memcpy(dense.get(), s.dense.get(), sizeof(double) * n);
      c->dense = handle<double[]>(dense.release());
    }
    return c;
  });
}

svector_list copy_svector_shallow(const svector* list) {
  return copy_list(list, [](const svector& s) {
    svector_list c = new_element();
    c->words = borrow<word[]>(s.words.get());
    c->comment = borrow<char[]>(s.comment.get());
    c->dense = borrow<double[]>(s.dense.get());
    c->factor = s.factor;
    c->kernel_tag = s.kernel_tag;
    c->dense_size = s.dense_size;
    return c;
  });
}

void add_dense_vector_to_svector(svector* v, long max_feature) {
  const std::size_t n = static_cast<std::size_t>(max_feature) + 1;
  auto dense = my_malloc<double>(n);
  for (std::size_t i = 0; i < n; ++i) dense[i] = 0.0;
  // Features beyond max_feature have no place in the copy; stopping there
  // keeps a vector that breaks the bound from writing past the array.
  for (const word* w = v->words.get(); w->featnum && w->featnum <= max_feature; ++w)
    dense[w->featnum] = w->value;
  // An earlier dense copy is replaced; the handle releases it.
  v->dense = handle<double[]>(dense.release());
  v->dense_size = static_cast<int32_t>(max_feature);
}

void print_svector(const svector* v) {
  trace_printf("(%f * [", v->factor);
  for (const word* w = v->words.get(); w->featnum; ++w) trace_printf("%d:%f ", w->featnum, w->value);
  trace_printf("])\n");
}

long num_nonzero_svector(const svector* v) { return word_count(v->words.get()); }

int32_t maxfeatnum_svector(const svector* list) {
  int32_t highest = 0;
  for (const svector* s = list; s; s = s->next.get()) {
    const word* w = s->words.get();
    if (!w) continue;
    const long n = word_count(w);
    // Feature numbers rise along an array: its last word is its largest.
    if (n > 0 && w[n - 1].featnum > highest) highest = w[n - 1].featnum;
  }
  return highest;
}

long listlength_svector(const svector* list) {
  long n = 0;
  for (const svector* s = list; s; s = s->next.get()) ++n;
  return n;
}

svector* last_svector(svector* list) {
  while (list->next) list = list->next.get();
  return list;
}

namespace {

std::unique_ptr<document> make_document(long docnum, long qid, long sid, double cost) {
  auto d = std::make_unique<document>();
  d->docnum = static_cast<int32_t>(docnum);
  d->qid = static_cast<int32_t>(qid);
  d->sid = static_cast<int32_t>(sid);
  d->cost = cost;
  d->gram_index = static_cast<int32_t>(docnum);
  return d;
}

}  // namespace

std::unique_ptr<document> create_example(long docnum, long qid, long sid, double cost,
                                         svector_list vectors) {
  auto d = make_document(docnum, qid, sid, cost);
  d->vectors = std::move(vectors);
  return d;
}

std::unique_ptr<document> borrow_example(long docnum, long qid, long sid, double cost,
                                         svector* vectors) {
  auto d = make_document(docnum, qid, sid, cost);
  d->vectors = borrow<svector>(vectors);
  return d;
}

void free_svector_shallow(svector_list list) {
#ifndef NDEBUG
  for (const svector* s = list.get(); s; s = s->next.get())
    assert(!owns(s->words) && !owns(s->comment) && !owns(s->dense) &&
           "a shallow release of an element owning its arrays");
#endif
  list.reset();
}

void free_example(std::unique_ptr<document> doc, bool deep) {
  assert((!doc || !doc->vectors || owns(doc->vectors) == deep) &&
         "the release flag disagrees with the document's ownership of its list");
  (void)deep;
  doc.reset();
}

}  // namespace korvan
