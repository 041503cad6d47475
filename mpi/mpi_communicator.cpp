#include "mpi/mpi_communicator.h"

#include <mpi.h>

#include <algorithm>
#include <cstdlib>

namespace korvan {

namespace {

// MPI counts are ints: long arrays go in pieces.
constexpr std::size_t piece = std::size_t{1} << 28;

void reduce(std::span<int64_t> values, MPI_Op op) {
  for (std::size_t at = 0; at < values.size(); at += piece) {
    const std::size_t n = std::min(piece, values.size() - at);
    MPI_Allreduce(MPI_IN_PLACE, values.data() + at, static_cast<int>(n), MPI_INT64_T, op, MPI_COMM_WORLD);
  }
}

}  // namespace

mpi_communicator::mpi_communicator() {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

void mpi_communicator::sum(std::span<int64_t> values) { reduce(values, MPI_SUM); }
void mpi_communicator::max(std::span<int64_t> values) { reduce(values, MPI_MAX); }

void mpi_communicator::broadcast(std::span<char> bytes, int root) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    MPI_Bcast(bytes.data() + at, static_cast<int>(n), MPI_BYTE, root, MPI_COMM_WORLD);
  }
}

void mpi_communicator::abort(int status) {
  MPI_Abort(MPI_COMM_WORLD, status);
  std::_Exit(status);
}

}  // namespace korvan
