#include "korvan/korvan.h"

#include "api/ranking.h"

namespace korvan {

namespace {
[[noreturn]] void not_yet(const char* what) {
  throw error(error_kind::bad_parameter, std::string(what) + " is not available yet\n");
}
}  // namespace

struct training_set::impl {
  struct_sample sample;
};

training_set::training_set() = default;
training_set::~training_set() = default;
training_set::training_set(training_set&&) noexcept = default;
training_set& training_set::operator=(training_set&&) noexcept = default;
training_set::training_set(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

long training_set::ranking_count() const { return impl_ ? impl_->sample.count : 0; }
long training_set::document_count() const { not_yet("document_count"); }
long training_set::highest_feature() const { not_yet("highest_feature"); }
double training_set::pair_count() const { not_yet("pair_count"); }
const struct_sample& training_set::sample() const { return impl_->sample; }

training_set read_training_set(const std::string&, const read_options&, output_sink&) {
  not_yet("read_training_set");
}

training_set make_training_set(std::span<const std::int64_t>, std::span<const std::int32_t>,
                               std::span<const double>, std::span<const double>,
                               std::span<const std::int64_t>, std::span<const double>,
                               const read_options&) {
  not_yet("make_training_set");
}

void learn_parameters::validate() const { not_yet("validate"); }

learn_command parse_learn_command_line(int, const char* const*) { not_yet("parse_learn_command_line"); }

struct ranking_model::impl {
  struct_model sm;
};

ranking_model::ranking_model() = default;
ranking_model::~ranking_model() = default;
ranking_model::ranking_model(const ranking_model&) = default;
ranking_model& ranking_model::operator=(const ranking_model&) = default;
ranking_model::ranking_model(ranking_model&&) noexcept = default;
ranking_model& ranking_model::operator=(ranking_model&&) noexcept = default;
ranking_model::ranking_model(std::shared_ptr<const impl> p) : impl_(std::move(p)) {}

int ranking_model::kernel_type() const { not_yet("kernel_type"); }
long ranking_model::highest_feature() const { not_yet("highest_feature"); }
std::vector<double> ranking_model::linear_weights() const { not_yet("linear_weights"); }
long ranking_model::support_vector_count() const { not_yet("support_vector_count"); }
const struct_model& ranking_model::inner() const { return impl_->sm; }

ranking_model train(const training_set&, const learn_parameters&, output_sink&) { not_yet("train"); }

ranking_model read_ranking_model(const std::string&, output_sink&, int) { not_yet("read_ranking_model"); }
void write_ranking_model(const std::string&, const ranking_model&, output_sink&, int) {
  not_yet("write_ranking_model");
}

std::vector<double> score(const ranking_model&, const training_set&, int) { not_yet("score"); }
evaluation_report evaluate(const training_set&, std::span<const double>) { not_yet("evaluate"); }
evaluation_report evaluate(const ranking_model&, const training_set&, int) { not_yet("evaluate"); }

const char* version() { return "V1.00"; }

}  // namespace korvan
