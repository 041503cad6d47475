// The 1-slack trainer on several processes: what one run costs on each.
//
//   mpirun -np K train_mpi_bench example_file C [threads per process] [-w]
//
// Every process reads its share and trains; the first prints, over all
// processes, the largest reading and training time, the largest peak
// memory, and the time spent in the collective steps (the sums of the
// joint constraint and the counts), as a share of the training time.
#include <mpi.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/communicator.h"
#include "korvan/korvan.h"
#include "mpi/mpi_communicator.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// The group's steps, timed and counted.
class timed_communicator final : public korvan::communicator {
 public:
  explicit timed_communicator(korvan::communicator& inner) : inner_(inner) {}
  int rank() const override { return inner_.rank(); }
  int size() const override { return inner_.size(); }
  void sum(std::span<int64_t> v) override { timed([&] { inner_.sum(v); }, v.size() * 8); }
  void max(std::span<int64_t> v) override { timed([&] { inner_.max(v); }, v.size() * 8); }
  void broadcast(std::span<char> b, int root) override { timed([&] { inner_.broadcast(b, root); }, b.size()); }
  [[noreturn]] void abort(int status) override {
    inner_.abort(status);
    std::_Exit(status);
  }

  double seconds = 0;
  long steps = 0;
  double bytes = 0;

 private:
  template <class F>
  void timed(F&& f, std::size_t n) {
    const auto t = clock_type::now();
    f();
    seconds += since(t);
    ++steps;
    bytes += static_cast<double>(n);
  }
  korvan::communicator& inner_;
};

double max_over(double v) {
  MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: train_mpi_bench example_file C [threads per process] [algorithm]\n");
    MPI_Finalize();
    return 2;
  }
  korvan::mpi_communicator world;
  timed_communicator group(world);
  korvan::set_process_group(&group);
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  int status = 0;
  try {
    korvan::read_options reading;
    reading.threads = threads;
    auto t = clock_type::now();
    const korvan::training_set set = korvan::read_training_set(argv[1], reading, korvan::silent_sink());
    const double read_seconds = since(t);
    korvan::learn_parameters p;
    p.c = std::atof(argv[2]);
    p.algorithm = argc > 4 ? std::atoi(argv[4]) : 3;
    p.threads = threads;
    p.struct_verbosity = 0;
    const double comm_before = group.seconds;
    const long steps_before = group.steps;
    const double bytes_before = group.bytes;
    t = clock_type::now();
    const korvan::ranking_model model = korvan::train(set, p, korvan::silent_sink());
    const double train_seconds = since(t);
    const double comm = group.seconds - comm_before;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const double read_max = max_over(read_seconds), train_max = max_over(train_seconds);
    const double comm_max = max_over(comm), peak_max = max_over(peak_mb);
    if (world.rank() == 0)
      std::printf("processes %d threads %d: read %.2f s, train %.2f s, collective steps %.3f s (%.1f%% of training; "
                  "%ld steps, %.1f MB per process), peak memory %.0f MB per process\n",
                  world.size(), threads, read_max, train_max, comm_max, 100.0 * comm_max / train_max,
                  group.steps - steps_before, (group.bytes - bytes_before) / 1e6, peak_max);
  } catch (const korvan::error& e) {
    if (world.rank() == 0) std::fprintf(stderr, "%s", e.what());
    status = 1;
  }
  korvan::set_process_group(nullptr);
  MPI_Finalize();
  return status;
}
