// The learner's run: command line, training rankings, the chosen trainer,
// the model file.
#pragma once

namespace korvan {

// Returns the exit status of a complete run; every failure ends the process
// where it is detected.
int korvan_learn_main(int argc, char** argv);

}  // namespace korvan
