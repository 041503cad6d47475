#include "struct/gram_matrix.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/kernel.h"

namespace korvan {

namespace {

constexpr long growth = 50;

void set_pair(matrix* m, int a, int b, double value) {
  (*m)(a, b) = value;
  (*m)(b, a) = value;
}

// A linear constraint can hold most of a large feature space. While its row
// is filled it carries a dense copy of itself, so that each product with an
// older constraint is one walk down the older one's words instead of a merge
// of two long lists; the products and their order stay those of the merge.
class dense_copy {
 public:
  explicit dense_copy(svector* v) : v_(v) {
    int32_t last = 0;
    for (const word* w = v->words.get(); w->featnum; ++w) last = w->featnum;
    values_.assign(static_cast<std::size_t>(last) + 1, 0.0);
    for (const word* w = v->words.get(); w->featnum; ++w) values_[static_cast<std::size_t>(w->featnum)] = w->value;
    v->dense = handle<double[]>::borrowed(values_.data());
    v->dense_size = last;
  }
  dense_copy(const dense_copy&) = delete;
  dense_copy& operator=(const dense_copy&) = delete;
  ~dense_copy() {
    v_->dense = handle<double[]>();
    v_->dense_size = -1;
  }

 private:
  svector* v_;
  std::vector<double> values_;
};


}  // namespace

std::unique_ptr<matrix> init_kernel_matrix(constraint_set* cset, kernel_parms* kparm) {
  const int n = cset->count;
  for (int i = 0; i < n; ++i) cset->left_sides[static_cast<std::size_t>(i)]->gram_index = i;
  auto m = create_matrix(n + growth, n + growth);
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j)
      set_pair(m.get(), i, j,
               kernel(kparm, cset->left_sides[static_cast<std::size_t>(i)].get(),
                      cset->left_sides[static_cast<std::size_t>(j)].get()));
  return m;
}

namespace {

// Gives the fresh constraint the smallest free slot and grows the matrix
// when the slot needs it.
std::unique_ptr<matrix> take_slot(std::unique_ptr<matrix> m, int new_index, constraint_set* cset) {
  document* fresh = cset->left_sides[static_cast<std::size_t>(new_index)].get();
  int highest = 0;
  for (int j = 0; j < cset->count; ++j)
    if (j != new_index) highest = std::max(highest, cset->left_sides[static_cast<std::size_t>(j)]->gram_index);

  // The slots held by the others; the first free one is at most highest + 1.
  std::vector<char> held(static_cast<std::size_t>(highest) + 3, 0);
  for (int j = 0; j < cset->count; ++j)
    if (j != new_index) held[static_cast<std::size_t>(cset->left_sides[static_cast<std::size_t>(j)]->gram_index)] = 1;
  int slot = 0;
  while (held[static_cast<std::size_t>(slot)]) ++slot;
  fresh->gram_index = slot;

  highest = std::max(highest, slot);
  if (!m || highest >= m->cols) m = realloc_matrix(std::move(m), highest + growth, highest + growth);
  return m;
}

}  // namespace

std::unique_ptr<matrix> update_kernel_matrix(std::unique_ptr<matrix> m, int new_index, constraint_set* cset,
                                             kernel_parms* kparm) {
  m = take_slot(std::move(m), new_index, cset);
  document* fresh = cset->left_sides[static_cast<std::size_t>(new_index)].get();
  const int slot = fresh->gram_index;
  svector* v = fresh->vectors.get();
  std::optional<dense_copy> spread;
  if (kparm->kernel_type == LINEAR && cset->count > 1 && v && !v->next && !v->dense) spread.emplace(v);
  for (int j = 0; j < cset->count; ++j) {
    document* other = cset->left_sides[static_cast<std::size_t>(j)].get();
    set_pair(m.get(), slot, other->gram_index, kernel(kparm, fresh, other));
  }
  return m;
}

std::unique_ptr<matrix> update_kernel_matrix(std::unique_ptr<matrix> m, int new_index, constraint_set* cset,
                                             const std::function<double(const document*, const document*)>& value) {
  m = take_slot(std::move(m), new_index, cset);
  const document* fresh = cset->left_sides[static_cast<std::size_t>(new_index)].get();
  for (int j = 0; j < cset->count; ++j) {
    const document* other = cset->left_sides[static_cast<std::size_t>(j)].get();
    set_pair(m.get(), fresh->gram_index, other->gram_index, value(fresh, other));
  }
  return m;
}

}  // namespace korvan
