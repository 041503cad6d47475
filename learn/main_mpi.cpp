// korvan_learn on several processes: `mpirun -np K korvan_learn_mpi [options]
// example_file model_file`. Each process reads its share of the file and the
// 1-slack trainers sum over all of them; the first process prints and
// writes the model, which is the one korvan_learn writes.
#include <mpi.h>

#include <new>

#include "common/communicator.h"
#include "common/fatal.h"
#include "common/process_guard.h"
#include "learn/driver.h"
#include "mpi/mpi_communicator.h"

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  korvan::install_process_guard();
  korvan::mpi_communicator world;
  korvan::set_process_group(&world);
  const bool first = world.rank() == 0;
  if (!first) korvan::silence_standard_output();
  int status = 0;
  bool together = true;  // every process ends here with the same status
  try {
    status = korvan::korvan_learn_main(argc, argv);
  } catch (const korvan::shared_failure& e) {
    status = first ? korvan::report_failure(e) : e.status();
  } catch (const korvan::error& e) {
    // Met by this process alone, or by every one alike (an option, the
    // optimizer on the same problem): the first one's report stands for
    // all, and a process that ends apart ends the others.
    status = first ? korvan::report_failure(e) : e.status();
    together = false;
  } catch (const std::bad_alloc&) {
    korvan::report_out_of_memory();
    status = 1;
    together = false;
  }
  korvan::set_process_group(nullptr);
  if (together) MPI_Finalize();
  return status;
}
