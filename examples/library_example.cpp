// Trains on a click log, evaluates the model on a test log and writes it,
// through the library alone: library_example train.dat test.dat model
#include <cstdio>

#include "korvan/korvan.h"

int main(int argc, char** argv) {
  if (argc != 4) return std::fputs("usage: library_example train.dat test.dat model\n", stderr), 2;
  try {
    korvan::learn_parameters parameters;  // the learner's defaults
    parameters.c = 1;                     // -c 1
    korvan::read_options reading;  // only trained on, by a trainer that takes a flat set
    reading.flat = korvan::flat_training(parameters);
    const korvan::training_set train = korvan::read_training_set(argv[1], reading);
    const korvan::ranking_model model = korvan::train(train, parameters, korvan::silent_sink());
    korvan::read_options test_options;  // features the model does not know are dropped
    test_options.max_feature = model.highest_feature();
    const korvan::training_set test = korvan::read_training_set(argv[2], test_options);
    const korvan::evaluation_report r = korvan::evaluate(model, test);
    std::printf("%ld rankings: average loss %.4f, average rank %.2f\n", r.total, r.average_loss, r.average_rank);
    korvan::write_ranking_model(argv[3], model);  // the bytes korvan_learn writes
  } catch (const korvan::error& e) {  // the message korvan_learn would print
    std::fputs(e.what(), stderr);
    return e.status();
  }
}
