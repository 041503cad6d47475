#pragma once

namespace korvan {

// The classifier: loads a model, scores a test file, writes the predictions
// and reports the ranking statistics. Returns the exit status.
int korvan_classify_main(int argc, char** argv);

}  // namespace korvan
