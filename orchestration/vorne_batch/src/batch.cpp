#include "vorne/batch/batch.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vorne::batch {

namespace {

void check_threads(unsigned threads) {
  if (threads < 1 || threads > Batch::kMaxThreads) {
    throw std::invalid_argument("vorne_batch: threads must be between 1 and " +
                                std::to_string(Batch::kMaxThreads) + ", got " +
                                std::to_string(threads));
  }
}

// More parts than cars would only start idle threads.
unsigned pool_parts(unsigned threads, std::size_t count) {
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, count)));
}

}  // namespace

Batch::Batch(Tier tier, Integrator integrator, unsigned threads, std::size_t count)
    : tier_(tier), integrator_(integrator), threads_(threads), states_(count) {}

std::unique_ptr<Batch> Batch::create(Tier tier, const VehicleParams& shared, std::size_t count,
                                     Integrator integrator, unsigned threads) {
  check_threads(threads);
  const char* reason = nullptr;
  std::unique_ptr<VehicleModel> model = VehicleModel::try_create(tier, shared, integrator, &reason);
  if (!model) throw std::invalid_argument(reason);
  std::unique_ptr<Batch> batch(new Batch(tier, integrator, threads, count));
  batch->shared_ = true;
  batch->models_.assign(count, model.get());
  batch->owned_models_.push_back(std::move(model));
  batch->pool_ = std::make_unique<WorkerPool>(pool_parts(threads, count));
  return batch;
}

std::unique_ptr<Batch> Batch::create(Tier tier, const std::vector<VehicleParams>& per_car,
                                     Integrator integrator, unsigned threads) {
  check_threads(threads);
  std::unique_ptr<Batch> batch(new Batch(tier, integrator, threads, per_car.size()));
  batch->owned_models_.reserve(per_car.size());
  batch->models_.reserve(per_car.size());
  for (std::size_t i = 0; i < per_car.size(); ++i) {
    const char* reason = nullptr;
    std::unique_ptr<VehicleModel> model =
        VehicleModel::try_create(tier, per_car[i], integrator, &reason);
    if (!model) {
      // An unbuildable tier fails every car alike: report it without an index.
      if (VehicleModel::try_create(tier, VehicleParams{}, integrator, nullptr) == nullptr) {
        throw std::invalid_argument(reason);
      }
      throw std::invalid_argument("params[" + std::to_string(i) + "]: " + reason);
    }
    batch->models_.push_back(model.get());
    batch->owned_models_.push_back(std::move(model));
  }
  if (per_car.empty()) {
    // No car to judge the tier by; refuse an unbuildable one all the same.
    const char* reason = nullptr;
    if (!VehicleModel::try_create(tier, VehicleParams{}, integrator, &reason)) {
      throw std::invalid_argument(reason);
    }
  }
  batch->pool_ = std::make_unique<WorkerPool>(pool_parts(threads, per_car.size()));
  return batch;
}

struct Batch::StepJob {
  Batch* batch;
  const DriveInput* inputs;
  double dt;
  std::uint64_t steps;
  StepDiagnostics* diagnostics;  // null when not asked for
};

struct Batch::RolloutJob {
  Batch* batch;
  const DriveInput* inputs;
  std::size_t horizon;
  double dt;
  VehicleState* out;
};

// Car by car, all steps of one car before the next: the car's state stays in
// cache across its steps. Cars are independent, so the order changes nothing.
void Batch::run_step(void* context, unsigned part) {
  const StepJob& job = *static_cast<const StepJob*>(context);
  Batch& b = *job.batch;
  const ItemRange range = partition(b.count(), b.pool_->parts(), part);
  for (std::size_t i = range.begin; i < range.end; ++i) {
    const VehicleModel& model = *b.models_[i];
    VehicleState& s = b.states_[i];
    const DriveInput& u = job.inputs[i];
    StepDiagnostics* d = job.diagnostics != nullptr ? job.diagnostics + i : nullptr;
    for (std::uint64_t k = 0; k < job.steps; ++k) model.step(s, u, job.dt, d);
  }
}

void Batch::run_rollout(void* context, unsigned part) {
  const RolloutJob& job = *static_cast<const RolloutJob*>(context);
  Batch& b = *job.batch;
  const std::size_t n = b.count();
  const ItemRange range = partition(n, b.pool_->parts(), part);
  for (std::size_t i = range.begin; i < range.end; ++i) {
    const VehicleModel& model = *b.models_[i];
    VehicleState& s = b.states_[i];
    job.out[i] = s;
    for (std::size_t t = 0; t < job.horizon; ++t) {
      model.step(s, job.inputs[t * n + i], job.dt, nullptr);
      job.out[(t + 1) * n + i] = s;
    }
  }
}

void Batch::step(const DriveInput* inputs, double dt, std::uint64_t steps,
                 StepDiagnostics* diagnostics) noexcept {
  if (count() == 0 || steps == 0) return;
  StepJob job{this, inputs, dt, steps, diagnostics};
  pool_->run(&Batch::run_step, &job);
}

void Batch::set_params(std::size_t car, const VehicleParams& params) {
  if (car >= count()) {
    throw std::out_of_range("vorne_batch: car " + std::to_string(car) + " out of range for " +
                            std::to_string(count()) + " cars");
  }
  if (shared_) {
    throw std::logic_error(
        "vorne_batch: the cars share one parameter set; build the batch with a set per car to "
        "change one");
  }
  const char* reason = nullptr;
  std::unique_ptr<VehicleModel> model =
      VehicleModel::try_create(tier_, params, integrator_, &reason);
  if (!model) throw std::invalid_argument(reason);
  models_[car] = model.get();
  owned_models_[car] = std::move(model);
}

void Batch::rollout(const DriveInput* inputs, std::size_t horizon, double dt,
                    VehicleState* out) noexcept {
  if (count() == 0) return;
  RolloutJob job{this, inputs, horizon, dt, out};
  pool_->run(&Batch::run_rollout, &job);
}

}  // namespace vorne::batch
