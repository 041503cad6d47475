// korvan_learn on several processes: `mpirun -np K korvan_learn_mpi [options]
// example_file model_file`. Each process reads its share of the file and the
// 1-slack trainers sum over all of them; the first process prints and
// writes the model, which is the one korvan_learn writes.
#include <mpi.h>

#include "common/communicator.h"
#include "common/process_guard.h"
#include "learn/driver.h"
#include "mpi/mpi_communicator.h"

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  korvan::install_process_guard();
  korvan::mpi_communicator world;
  korvan::set_process_group(&world);
  if (world.rank() != 0) korvan::silence_standard_output();
  bool together = true;
  const int status = korvan::run_group_program([&] { return korvan::korvan_learn_main(argc, argv); }, &together);
  korvan::set_process_group(nullptr);
  // A process that ends apart from the others ends them through mpirun;
  // waiting in MPI_Finalize for them would wait for ever.
  if (together) MPI_Finalize();
  return status;
}
