// Speed of the decomposition optimizer on the two shapes the trainers hand
// it: the 1-slack working set (a few hundred dense constraint documents, one
// slack set, linear kernel or the Gram lookup) and the n-slack working set
// (tens of thousands of sparse documents in many slack sets, linear and
// RBF). Prints iterations, processor time and kernel evaluations per call,
// and the allocations made inside the call, counted by a replaced global
// operator new: the same problem solved to two tolerances must allocate the
// same (the loops allocate nothing per iteration; only shrinking snapshots,
// with a non-linear kernel, may add some).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/dense.h"
#include "common/globals.h"
#include "common/kernel.h"
#include "optimizer/kernel_cache.h"
#include "optimizer/svm_learn.h"
#include "solver/qp_solver_state.h"

namespace {

long allocations = 0;
bool counting = false;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace korvan;

struct problem {
  std::vector<std::unique_ptr<document>> owned;
  std::vector<document*> docs;
  std::vector<double> rhs;
  int32_t features = 0;
};

// count documents of `nonzeros` values among `features`, slack ids 1..sets,
// values of about `scale` / sqrt(nonzeros) around a common direction of
// weight `shared` (1-slack constraints are sums over the same rankings and
// point much the same way).
problem make_problem(std::mt19937& rng, int count, int features, int nonzeros, int sets, double scale,
                     double shared) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> base(static_cast<std::size_t>(features) + 1);
  for (double& b : base) b = unit(rng) * 2.0 - 1.0;
  problem p;
  p.features = features;
  for (int i = 0; i < count; ++i) {
    const double size = 0.5 + unit(rng);
    std::vector<word> w;
    for (int f = 1; f <= features; ++f)
      if (nonzeros >= features || rng() % static_cast<unsigned>(features) < static_cast<unsigned>(nonzeros)) {
        const double v = shared * base[static_cast<std::size_t>(f)] + (1.0 - shared) * (unit(rng) * 2.0 - 1.0);
        w.push_back({f, static_cast<float>(size * scale * v / std::sqrt(static_cast<double>(nonzeros)))});
      }
    w.push_back({0, 0});
    p.owned.push_back(create_example(i, 0, 1 + i % sets, 1.0, create_svector(w.data(), "", 1.0)));
    p.docs.push_back(p.owned.back().get());
    p.rhs.push_back(size * (0.5 + unit(rng)));
  }
  return p;
}

struct outcome {
  long iterations = 0;
  double seconds = 0.0;
  long kernel_evaluations = 0;
  long allocations = 0;
  long sv = 0;
};

// Runs one call with verbosity 1 and reads the iteration count from its
// "done. (N iterations)" line, written to a temporary file.
outcome run(problem& p, int kernel_type, double kt_epsilon, double c, int cache_mb, matrix* gram) {
  learning_parms lp;
  lp.c_bound = c;
  lp.shared_slack = 1;
  lp.kt_epsilon = kt_epsilon;
  lp.iter_to_shrink = 100;
  kernel_parms kp;
  kp.kernel_type = kernel_type;
  kp.rbf_gamma = 1.0;
  kp.gram_matrix = gram;
  const auto n = static_cast<int32_t>(p.docs.size());
  std::unique_ptr<kernel_cache> cache;
  if (cache_mb > 0) cache = kernel_cache_init(n, cache_mb);
  model m;

  std::fflush(stdout);
  char name[] = "/tmp/optimizer_bench_XXXXXX";
  const int fd = mkstemp(name);
  const int saved = dup(1);
  dup2(fd, 1);
  verbosity = 1;
  const auto start = std::chrono::steady_clock::now();
  allocations = 0;
  counting = true;
  svm_learn_optimization(p.docs.data(), p.rhs.data(), n, p.features, lp, kp, cache.get(), &m, nullptr);
  counting = false;
  outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.allocations = allocations;
  o.kernel_evaluations = kernel_cache_statistic;
  o.sv = m.sv_count - 1;
  verbosity = 0;
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::FILE* f = ::fdopen(fd, "r");
  std::rewind(f);
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    if (const char* d = std::strstr(line, "done. (")) o.iterations = std::atol(d + 7);
  }
  std::fclose(f);
  std::remove(name);
  return o;
}

// One problem at a loose and a tight tolerance.
void report(const char* shape, const char* kernel, problem& p, int kernel_type, double c, int cache_mb,
            std::pair<double, double> tolerances, matrix* gram = nullptr) {
  for (double eps : {tolerances.first, tolerances.second}) {
    const outcome o = run(p, kernel_type, eps, c, cache_mb, gram);
    std::printf("%-8s %-7s n=%-6zu eps=%-7g %6ld iterations %8.3f s %12ld kernel evaluations %5ld SV "
                "%4ld allocations\n",
                shape, kernel, p.docs.size(), eps, o.iterations, o.seconds, o.kernel_evaluations, o.sv,
                o.allocations);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "quick" leaves out the RBF shape, which takes about a minute.
  const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
  std::mt19937 rng(1);
  {
    // 1-slack: 400 dense constraints of 1000 features, all of slack id 1.
    problem p = make_problem(rng, 400, 1000, 1000, 1, 2.0, 0.7);
    report("1-slack", "linear", p, LINEAR, 1.0, 0, {0.01, 0.0001});
    // The same working set through the constraint Gram matrix, as -w 3 solves it.
    const auto n = static_cast<long>(p.docs.size());
    auto gram = create_matrix(n, n);
    kernel_parms lin;
    for (long i = 0; i < n; ++i)
      for (long j = 0; j < n; ++j)
        (*gram)(i, j) = kernel(&lin, p.docs[static_cast<std::size_t>(i)], p.docs[static_cast<std::size_t>(j)]);
    report("1-slack", "gram", p, GRAM, 1.0, 0, {0.01, 0.0001}, gram.get());
  }
  {
    // n-slack: 30,000 sparse documents (20 of 5000 features) in 3000 slack sets.
    problem p = make_problem(rng, 30000, 5000, 20, 3000, 1.0, 0.0);
    report("n-slack", "linear", p, LINEAR, 1.0, 0, {0.01, 0.0001});
  }
  if (!quick) {
    // n-slack with RBF and the default 40 MB cache: 10,000 documents in 1000 sets.
    problem p = make_problem(rng, 10000, 5000, 20, 1000, 20.0, 0.0);
    report("n-slack", "rbf", p, RBF, 1.0, 40, {0.1, 0.01});
  }
  return 0;
}
