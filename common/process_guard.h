// How the programs meet the world outside their files: standard output
// that cannot be written, pipes that close, and signals that end a run.
#pragma once

namespace korvan {

// Called first thing in main. After it:
// - a failed write of standard output (a full disk, /dev/full, a closed
//   pipe) is reported on standard error when the process ends, with the
//   error of the write that failed, and the exit status becomes 1;
// - a closed pipe is such a failed write instead of a silent end by SIGPIPE;
// - SIGINT, SIGTERM and SIGHUP remove the temporary files of outputs not
//   yet complete (output_file.h), then end the process as the signal would.
//   A signal the process was started with ignored stays ignored.
void install_process_guard();

// When a write of standard output has failed, reports it as the end of the
// process would, removes the temporary files of outputs not yet in place
// and ends with status 1. An output file calls it before it replaces an
// earlier file, so that status 1 always leaves the earlier file in place.
// Does nothing in a process that did not install the guard.
void check_standard_output();

}  // namespace korvan
