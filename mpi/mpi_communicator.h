// The communicator over MPI's world: every process started by mpirun.
#pragma once

#include "common/communicator.h"

namespace korvan {

class mpi_communicator final : public communicator {
 public:
  // MPI must be initialised.
  mpi_communicator();
  int rank() const override { return rank_; }
  int size() const override { return size_; }
  void sum(std::span<int64_t> values) override;
  void max(std::span<int64_t> values) override;
  void broadcast(std::span<char> bytes, int root) override;
  [[noreturn]] void abort(int status) override;

 private:
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace korvan
