// The documents' kernel products of kernel training: the same values as the
// kernel of each pair, whatever share of the rows the cache holds.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/ranking.h"
#include "common/kernel.h"
#include "common/sparse_vector.h"
#include "struct/document_kernel.h"

namespace korvan {
namespace {

// Two rankings of three documents over four features.
struct_sample sample() {
  const std::vector<std::vector<word>> words = {{{1, 1.0f}, {3, 0.5f}}, {{2, 2.0f}},           {{1, -1.0f}, {4, 1.0f}},
                                                {{3, 0.25f}},           {{2, 1.0f}, {4, 3.0f}}, {{1, 0.5f}, {2, 0.5f}}};
  struct_sample s;
  for (int r = 0; r < 2; ++r) {
    struct_example ex;
    for (int k = 0; k < 3; ++k) {
      std::vector<word> w = words[static_cast<std::size_t>(3 * r + k)];
      w.push_back({0, 0.0f});
      ex.x.docs.push_back(create_example(3 * r + k, r + 1, 0, 1.0, create_svector(w.data(), nullptr, 1.0)));
    }
    ex.x.doc_count = 3;
    s.examples.push_back(std::move(ex));
  }
  s.count = 2;
  return s;
}

TEST(DocumentKernel, ProductsAreTheKernelSumsForEveryCacheSize) {
  const struct_sample s = sample();
  ASSERT_TRUE(document_kernel::applies(s));
  const std::vector<double> c = {0.5, 0.0, -1.0, 0.0, 2.0, 0.25};
  std::vector<const document*> docs;
  for (const auto& ex : s.examples)
    for (const auto& d : ex.x.docs) docs.push_back(d.get());
  for (int type : {LINEAR, POLY, RBF}) {
    kernel_parms kp;
    kp.kernel_type = type;
    kp.degree = 2;
    kp.rbf_gamma = 0.5;
    // No row, two rows and every row kept.
    for (long bytes : {0L, 2L * 6 * 8, 1L << 20}) {
      SCOPED_TRACE("kernel " + std::to_string(type) + ", cache " + std::to_string(bytes));
      document_kernel k(s, &kp, bytes);
      EXPECT_EQ(k.documents(), 6);
      EXPECT_EQ(k.first_document(1), 3);
      std::vector<double> out(6, NAN);
      for (int round = 0; round < 2; ++round) {  // the second from the filled cache
        k.multiply(c.data(), out.data());
        for (std::size_t e = 0; e < 6; ++e) {
          double expected = 0;
          for (std::size_t d = 0; d < 6; ++d) expected += c[d] * kernel(&kp, docs[d], docs[e]);
          EXPECT_NEAR(out[e], expected, 1e-12 * (1 + std::fabs(expected))) << e;
        }
      }
    }
  }
}

TEST(DocumentKernel, DocumentsOfSeveralVectorsAreLeftToTheGeneralPath) {
  struct_sample s = sample();
  svector* v = s.examples[1].x.docs[0]->vectors.get();
  const word extra[] = {{1, 1.0f}, {0, 0.0f}};
  v->next = create_svector(extra, nullptr, 1.0);
  EXPECT_FALSE(document_kernel::applies(s));
}

}  // namespace
}  // namespace korvan
