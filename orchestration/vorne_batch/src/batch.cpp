/*
 * Builds a batch of car models and runs its steps and rollouts over a worker pool. The two create
 * functions are the way in: they check the arguments, build the models, fill the lanes in car
 * order and start the pool last. step and rollout pack their arguments into a job on the stack and
 * pass it to the pool, whose parts each work out their own run of cars and advance the shared
 * state array there. set_params swaps one car's model between runs and must not overlap one.
 */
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
  // Three cars with 8 threads give 3 parts. An empty batch gives 1, because the pool needs at
  // least one part. The result never exceeds max(1, threads), so the narrowing cast loses nothing.
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, count)));
}

}  // namespace

// Leaves the models, the lanes and the pool empty; create must fill all three before the batch is
// used. threads_ keeps the number asked for, which can be larger than the pool's parts.
Batch::Batch(Tier tier, Integrator integrator, unsigned threads, std::size_t count,
             const MathsBackend& maths)
    : maths_(&maths),
      tier_(tier),
      integrator_(integrator),
      threads_(threads),
      states_(count),
      lanes_(maths) {}

std::unique_ptr<Batch> Batch::create(Tier tier, const VehicleParams& shared, std::size_t count,
                                     Integrator integrator, unsigned threads,
                                     const MathsBackend& maths) {
  check_threads(threads);
  const char* reason = nullptr;
  std::unique_ptr<VehicleModel> model = maths.try_create(tier, shared, integrator, &reason);
  if (!model) throw std::invalid_argument(reason);
  std::unique_ptr<Batch> batch(new Batch(tier, integrator, threads, count, maths));
  batch->shared_ = true;
  batch->models_.assign(count, model.get());
  batch->lanes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) batch->lanes_.append(*model);
  // Moving the unique_ptr leaves the model at the same address, so the raw pointers already in
  // models_ stay valid.
  batch->owned_models_.push_back(std::move(model));
  batch->pool_ = std::make_unique<WorkerPool>(pool_parts(threads, count));
  return batch;
}

std::unique_ptr<Batch> Batch::create(Tier tier, const std::vector<VehicleParams>& per_car,
                                     Integrator integrator, unsigned threads,
                                     const MathsBackend& maths) {
  check_threads(threads);
  std::unique_ptr<Batch> batch(new Batch(tier, integrator, threads, per_car.size(), maths));
  batch->owned_models_.reserve(per_car.size());
  batch->models_.reserve(per_car.size());
  for (std::size_t i = 0; i < per_car.size(); ++i) {
    const char* reason = nullptr;
    std::unique_ptr<VehicleModel> model = maths.try_create(tier, per_car[i], integrator, &reason);
    if (!model) {
      // An unbuildable tier fails every car alike: report it without an index.
      if (maths.try_create(tier, VehicleParams{}, integrator, nullptr) == nullptr) {
        throw std::invalid_argument(reason);
      }
      // A refusal of the second set reads "params[1]: " and then the reason. The batch built so
      // far is freed as the exception leaves.
      throw std::invalid_argument("params[" + std::to_string(i) + "]: " + reason);
    }
    // models_, lanes_ and owned_models_ grow together, so index i means the same car in each;
    // set_params relies on this.
    batch->models_.push_back(model.get());
    batch->lanes_.append(*model);
    batch->owned_models_.push_back(std::move(model));
  }
  if (per_car.empty()) {
    // No car to judge the tier by; refuse an unbuildable one all the same.
    const char* reason = nullptr;
    if (!maths.try_create(tier, VehicleParams{}, integrator, &reason)) {
      throw std::invalid_argument(reason);
    }
  }
  batch->pool_ = std::make_unique<WorkerPool>(pool_parts(threads, per_car.size()));
  return batch;
}

// Lives on the caller's stack. That is enough because WorkerPool::run returns only after every
// part has finished with it.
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

// A group of cars at a time, all steps of the group before the next: the
// group's states stay in registers across its steps. Cars are independent,
// so the order and the grouping change nothing.
void Batch::run_step(void* context, unsigned part) {
  const StepJob& job = *static_cast<const StepJob*>(context);
  Batch& b = *job.batch;
  // Split by the pool's parts, not by threads_. With 3 cars and 8 threads the pool runs parts 0 to
  // 2; splitting by 8 would have those parts cover car 0 alone.
  const ItemRange range = partition(b.count(), b.pool_->parts(), part);
  CarRows<StepDiagnostics> diagnostics;
  diagnostics.base = job.diagnostics;
  b.lanes_.step(b.models_.data(), CarRows<VehicleState>{b.states_.data()},
                CarRows<const DriveInput>{job.inputs}, diagnostics, range.begin, range.end, job.dt,
                job.steps);
}

// Each part runs the whole horizon over its own cars with no meeting point between steps, since no
// car reads another's state.
void Batch::run_rollout(void* context, unsigned part) {
  const RolloutJob& job = *static_cast<const RolloutJob*>(context);
  Batch& b = *job.batch;
  const std::size_t n = b.count();
  const ItemRange range = partition(n, b.pool_->parts(), part);
  std::copy(b.states_.begin() + range.begin, b.states_.begin() + range.end, job.out + range.begin);
  for (std::size_t t = 0; t < job.horizon; ++t) {
    b.lanes_.step(b.models_.data(), CarRows<VehicleState>{b.states_.data()},
                  CarRows<const DriveInput>{job.inputs + t * n}, {}, range.begin, range.end, job.dt,
                  1);
    // With 4 cars, the states after step 0 fill out[4] to out[7], just behind the starting states.
    std::copy(b.states_.begin() + range.begin, b.states_.begin() + range.end,
              job.out + (t + 1) * n + range.begin);
  }
}

void Batch::step(const DriveInput* inputs, double dt, std::uint64_t steps,
                 StepDiagnostics* diagnostics) noexcept {
  // With zero steps the diagnostics records are left as they were.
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
  std::unique_ptr<VehicleModel> model = maths_->try_create(tier_, params, integrator_, &reason);
  if (!model) throw std::invalid_argument(reason);
  // The old model stays owned until the last assignment below, so neither the lanes nor models_ is
  // left pointing at a freed model during the swap. models_ must also take the address before the
  // move empties the local pointer.
  lanes_.replace(car, *model);
  models_[car] = model.get();
  owned_models_[car] = std::move(model);
}

void Batch::rollout(const DriveInput* inputs, std::size_t horizon, double dt,
                    VehicleState* out) noexcept {
  // A horizon of 0 is not cut short here, as it still has to write the starting states to out.
  if (count() == 0) return;
  RolloutJob job{this, inputs, horizon, dt, out};
  pool_->run(&Batch::run_rollout, &job);
}

}  // namespace vorne::batch
