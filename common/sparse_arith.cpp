#include "common/sparse_arith.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/fatal.h"

namespace korvan {

namespace {

// A word array of `count` entries plus the terminator, left for the caller to fill.
std::unique_ptr<word[]> new_words(long count) {
  return my_malloc<word>(static_cast<std::size_t>(count) + 1);
}

void terminate(word* w) {
  w->featnum = 0;
  w->value = 0.0f;
}

// A fresh element holding `words` with the defaults of every computed result.
svector_list element_of(std::unique_ptr<word[]> words) {
  return create_svector_shallow(handle<word[]>(words.release()), nullptr, 1.0);
}

svector_list empty_element() {
  auto w = new_words(0);
  terminate(w.get());
  return element_of(std::move(w));
}

// Walks list a and then list b as one list, so that the sums over two lists
// never have to link them.
class chain {
 public:
  chain(const svector* a, const svector* b) : cur_(a ? a : b), rest_(a ? b : nullptr) {}
  const svector* get() const { return cur_; }
  void advance() {
    cur_ = cur_->next.get();
    if (!cur_) {
      cur_ = rest_;
      rest_ = nullptr;
    }
  }

 private:
  const svector* cur_;
  const svector* rest_;
};

svector_list pairwise_sum(const svector* a, const svector* b, double min) {
  chain c(a, b);
  const svector* first = c.get();
  if (!first) return empty_element();
  c.advance();
  const svector* second = c.get();
  if (!second) return smult_s(first, first->factor);
  svector_list sum = multadd_ss_r(first, second, first->factor, second->factor, min);
  for (c.advance(); c.get(); c.advance()) {
    const svector* e = c.get();
    sum = multadd_ss_r(sum.get(), e, 1.0, e->factor, min);
  }
  return sum;
}

svector_list sorting_sum(const svector* a, const svector* b, double min) {
  if (!a && !b) return empty_element();
  long total = 0;
  for (chain c(a, b); c.get(); c.advance()) total += word_count(c.get()->words.get());

  auto words = new_words(total);
  word* out = words.get();
  for (chain c(a, b); c.get(); c.advance()) {
    const double factor = c.get()->factor;
    for (const word* w = c.get()->words.get(); w->featnum; ++w, ++out) {
      out->featnum = w->featnum;
      out->value = static_cast<float>(factor * w->value);
    }
  }
  word* const begin = words.get();
  word* const end = begin + total;
  std::sort(begin, end, [](const word& x, const word& y) { return x.featnum < y.featnum; });

  // Words before the first repeated feature number are taken as they are;
  // from there on every run of one feature is summed and tested.
  word* p = begin;
  while (p + 1 < end && p->featnum != (p + 1)->featnum) ++p;
  word* kept = p;
  for (word* run = p; run < end;) {
    const int32_t f = run->featnum;
    double sum = run->value;
    for (++run; run < end && run->featnum == f; ++run) sum += run->value;
    if (sum > min || sum < -min) {
      kept->featnum = f;
      kept->value = static_cast<float>(sum);
      ++kept;
    }
  }
  terminate(kept);
  return element_of(std::move(words));
}

svector_list dense_sum(const svector* a, const svector* b, double min) {
  int32_t highest = 0;
  for (chain c(a, b); c.get(); c.advance())
    for (const word* w = c.get()->words.get(); w->featnum; ++w) highest = std::max(highest, w->featnum);
  nvector scratch(static_cast<std::size_t>(highest) + 1, 0.0);
  for (chain c(a, b); c.get(); c.advance()) add_vector_ns(scratch.data(), c.get(), c.get()->factor);
  return create_svector_n_r(scratch.data(), highest, nullptr, 1.0, min);
}

}  // namespace

double sprod_ss(const svector* a, const svector* b) {
  double sum = 0.0;
  if (b->dense || a->dense) {
    if (!b->dense) std::swap(a, b);
    const double* d = b->dense.get();
    const int32_t last = b->dense_size;
    for (const word* w = a->words.get(); w->featnum && w->featnum <= last; ++w)
      sum += static_cast<double>(w->value) * d[w->featnum];
    return sum;
  }
  // The merge advances both cursors without branching on the comparison:
  // the order of feature numbers is data, and mispredicting it costs more
  // than a product that is thrown away.
  const word* x = a->words.get();
  const word* y = b->words.get();
  int32_t fx = x->featnum;
  int32_t fy = y->featnum;
  while (fx && fy) {
    const double p = static_cast<double>(x->value) * static_cast<double>(y->value);
    sum += fx == fy ? p : 0.0;
    x += fx <= fy;
    y += fy <= fx;
    fx = x->featnum;
    fy = y->featnum;
  }
  return sum;
}

double sprod_ns(const double* vec, const svector* a) {
  double sum = 0.0;
  for (const word* w = a->words.get(); w->featnum; ++w) sum += static_cast<double>(w->value) * vec[w->featnum];
  return sum;
}

double sprod_ns_boundcheck(const double* vec, const svector* a, long max_feature) {
  double sum = 0.0;
  for (const word* w = a->words.get(); w->featnum && w->featnum <= max_feature; ++w)
    sum += static_cast<double>(w->value) * vec[w->featnum];
  return sum;
}

svector_list multadd_ss_r(const svector* a, const svector* b, double fa, double fb, double min) {
  const word* x = a->words.get();
  const word* y = b->words.get();

  // The result can hold every feature of either side; a dry run of the merge
  // counts them so that the array is allocated once.
  long count = 0;
  for (const word *i = x, *j = y; i->featnum || j->featnum; ++count) {
    if (!j->featnum || (i->featnum && i->featnum < j->featnum)) {
      ++i;
    } else if (!i->featnum || j->featnum < i->featnum) {
      ++j;
    } else {
      ++i;
      ++j;
    }
  }

  auto words = new_words(count);
  word* out = words.get();
  while (x->featnum && y->featnum) {
    if (x->featnum < y->featnum) {
      out->featnum = x->featnum;
      out->value = static_cast<float>(fa * x->value);
      ++out;
      ++x;
    } else if (y->featnum < x->featnum) {
      out->featnum = y->featnum;
      out->value = static_cast<float>(fb * y->value);
      ++out;
      ++y;
    } else {
      const double v = fa * x->value + fb * y->value;
      if (v > min || v < -min) {
        out->featnum = x->featnum;
        out->value = static_cast<float>(v);
        ++out;
      }
      ++x;
      ++y;
    }
  }
  for (; x->featnum; ++x, ++out) {
    out->featnum = x->featnum;
    out->value = static_cast<float>(fa * x->value);
  }
  for (; y->featnum; ++y, ++out) {
    out->featnum = y->featnum;
    out->value = static_cast<float>(fb * y->value);
  }
  terminate(out);
  return element_of(std::move(words));
}

svector_list multadd_ss(const svector* a, const svector* b, double fa, double fb) {
  return multadd_ss_r(a, b, fa, fb, 0.0);
}
svector_list add_ss(const svector* a, const svector* b) { return multadd_ss_r(a, b, 1.0, 1.0, 0.0); }
svector_list add_ss_r(const svector* a, const svector* b, double min) {
  return multadd_ss_r(a, b, 1.0, 1.0, min);
}
svector_list sub_ss(const svector* a, const svector* b) { return multadd_ss_r(a, b, 1.0, -1.0, 0.0); }
svector_list sub_ss_r(const svector* a, const svector* b, double min) {
  return multadd_ss_r(a, b, 1.0, -1.0, min);
}

svector_list smult_s(const svector* a, double x) {
  const word* src = a->words.get();
  auto words = new_words(word_count(src));
  word* out = words.get();
  for (; src->featnum; ++src) {
    const float v = static_cast<float>(x * src->value);
    // A product that is (or rounds to) zero would be a stored zero.
    if (v != 0.0f) {
      out->featnum = src->featnum;
      out->value = v;
      ++out;
    }
  }
  terminate(out);
  svector_list r = element_of(std::move(words));
  r->comment = copy_comment(a->comment.get());
  return r;
}

svector_list shift_s(const svector* a, int shift) {
  const word* src = a->words.get();
  auto words = new_words(word_count(src));
  word* out = words.get();
  for (; src->featnum; ++src, ++out) {
    out->featnum = src->featnum + shift;
    out->value = src->value;
  }
  terminate(out);
  svector_list r = element_of(std::move(words));
  r->comment = copy_comment(a->comment.get());
  r->factor = a->factor;
  return r;
}

int featvec_eq(const svector* a, const svector* b) {
  const word* x = a->words.get();
  const word* y = b->words.get();
  while (x->featnum && y->featnum) {
    if (x->featnum < y->featnum) {
      if (x->value != 0.0f) return 0;
      ++x;
    } else if (y->featnum < x->featnum) {
      if (y->value != 0.0f) return 0;
      ++y;
    } else {
      if (x->value != y->value) return 0;
      ++x;
      ++y;
    }
  }
  for (; x->featnum; ++x)
    if (x->value != 0.0f) return 0;
  for (; y->featnum; ++y)
    if (y->value != 0.0f) return 0;
  return 1;
}

svector_list add_list_ss_r(const svector* list, double min) { return pairwise_sum(list, nullptr, min); }
svector_list add_list_ss(const svector* list) { return pairwise_sum(list, nullptr, 0.0); }
svector_list add_dual_list_ss_r(svector* a, svector* b, double min) { return pairwise_sum(a, b, min); }

svector_list add_list_sort_ss_r(const svector* list, double min) { return sorting_sum(list, nullptr, min); }
svector_list add_list_sort_ss(const svector* list) { return sorting_sum(list, nullptr, 0.0); }
svector_list add_dual_list_sort_ss_r(svector* a, svector* b, double min) {
  return sorting_sum(a, b, min);
}

svector_list add_list_ns_r(const svector* list, double min) { return dense_sum(list, nullptr, min); }
svector_list add_list_ns(const svector* list) { return dense_sum(list, nullptr, 0.0); }
svector_list add_dual_list_ns_r(svector* a, svector* b, double min) { return dense_sum(a, b, min); }

void append_svector_list(svector* a, svector_list b) { last_svector(a)->next = std::move(b); }

void mult_svector_list(svector* list, double x) {
  for (svector* s = list; s; s = s->next.get()) s->factor *= x;
}

void setfactor_svector_list(svector* list, double x) {
  for (svector* s = list; s; s = s->next.get()) s->factor = x;
}

void add_vector_ns(double* vec, const svector* a, double x) {
  for (const word* w = a->words.get(); w->featnum; ++w) vec[w->featnum] += x * w->value;
}

void mult_vector_ns(double* vec, const svector* a, double x) {
  for (const word* w = a->words.get(); w->featnum; ++w) vec[w->featnum] *= x * w->value;
}

void add_list_n_ns(double* vec, const svector* list, double x) {
  for (const svector* s = list; s; s = s->next.get()) {
    const double f = x * s->factor;
    for (const word* w = s->words.get(); w->featnum; ++w) vec[w->featnum] += f * w->value;
  }
}

nvector create_nvector_svector(const svector* a, long max_feature) {
  nvector vec(static_cast<std::size_t>(max_feature) + 1, 0.0);
  for (const word* w = a->words.get(); w->featnum; ++w) vec[static_cast<std::size_t>(w->featnum)] = w->value;
  return vec;
}

}  // namespace korvan
