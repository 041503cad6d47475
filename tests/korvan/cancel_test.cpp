// Stopping a training through its cancel token: it ends with
// korvan::cancelled, soon, whatever the trainer is doing, and leaves nothing
// behind that changes the next training.
#include "common/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "korvan/korvan.h"
#include "support/test_support.h"

namespace korvan {
namespace {

using test::read_file;
using test::temp_dir;

const std::string train_file = std::string(KORVAN_EXAMPLES) + "/train.dat";

learn_parameters parameters(int algorithm, int kernel, double c, double epsilon) {
  learn_parameters p;
  p.struct_verbosity = 0;
  p.algorithm = algorithm;
  p.kernel.type = kernel;
  p.c = c;
  p.epsilon = epsilon;
  return p;
}

TEST(Cancel, ARequestedTokenStopsTheTrainingBeforeItStarts) {
  const training_set set = read_training_set(train_file);
  cancel_token token;
  token.request();
  learn_parameters p = parameters(3, 0, 1.0, 0.001);
  p.cancel = &token;
  EXPECT_THROW(train(set, p, silent_sink()), cancelled);
}

// Trainings that run for minutes: each trainer family, a linear and a kernel
// one, asked to stop from another thread while it runs.
TEST(Cancel, ARequestDuringTheTrainingStopsItSoonAndTheNextTrainingIsUnchanged) {
  const training_set set = read_training_set(train_file);
  const temp_dir dir;
  learn_parameters plain = parameters(3, 0, 1.0, 0.001);
  write_ranking_model(dir.file("before"), train(set, plain, silent_sink()));

  const struct {
    const char* name;
    learn_parameters p;
  } cases[] = {
      {"n-slack, linear", parameters(1, 0, 1000.0, 1e-9)},
      {"1-slack, linear", parameters(3, 0, 1e6, 1e-12)},
      {"1-slack with cache, linear", parameters(4, 0, 1e6, 1e-12)},
      {"1-slack, rbf", parameters(3, 2, 100.0, 1e-9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_token token;
    learn_parameters p = c.p;
    p.cancel = &token;
    std::thread stopper([&token] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      token.request();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(train(set, p, silent_sink()), cancelled);
    stopper.join();
    // Not a speed figure: a training that ignored the token would run for
    // minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }

  write_ranking_model(dir.file("after"), train(set, plain, silent_sink()));
  EXPECT_EQ(read_file(dir.file("after")), read_file(dir.file("before")));
}

}  // namespace
}  // namespace korvan
