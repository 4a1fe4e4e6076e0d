#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vorne/batch/worker_pool.hpp"
#include "vorne/car_lanes.hpp"
#include "vorne/integrator.hpp"
#include "vorne/maths_backend.hpp"
#include "vorne/params.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::batch {

// N cars of one tier and integrator, stepped together.
//
// Layout: the cars' VehicleStates lie one after another in one array, so the
// states are an (N, 28) row-major matrix of doubles that a caller (numpy, for
// one) can view without copying. The cars are stepped in lanes (CarLanes):
// each formula of the step runs for several cars side by side, and every car
// gets bit for bit what VehicleModel::step gives it alone, whatever N, the
// thread count, the lane it lands in or the other cars.
//
// Models: one model serves every car when the parameter set is shared
// (models are immutable, so sharing one across threads is safe); with a set
// per car there is one model per car.
//
// Threads: with threads > 1 a pool of persistent workers splits the cars into
// contiguous runs (partition()); the threads share only the read-only models
// and inputs and write disjoint rows of the state array, so the result cannot
// depend on the thread count.
//
// step and rollout allocate nothing and never throw. A batch is used by one
// caller at a time.
class Batch {
 public:
  static constexpr unsigned kMaxThreads = 256;

  // One parameter set for all `count` cars. Throws std::invalid_argument with
  // the factory's reason when the tier or the parameters are refused, and when
  // threads is not in [1, kMaxThreads].
  static std::unique_ptr<Batch> create(Tier tier, const VehicleParams& shared, std::size_t count,
                                       Integrator integrator = Integrator::kRK4,
                                       unsigned threads = 1,
                                       const MathsBackend& maths = libm_maths());
  // One parameter set per car. A refused set is reported as
  // "params[<car>]: <the factory's reason>".
  static std::unique_ptr<Batch> create(Tier tier, const std::vector<VehicleParams>& per_car,
                                       Integrator integrator = Integrator::kRK4,
                                       unsigned threads = 1,
                                       const MathsBackend& maths = libm_maths());

  std::size_t count() const { return states_.size(); }
  Tier tier() const { return tier_; }
  Integrator integrator() const { return integrator_; }
  unsigned threads() const { return threads_; }
  bool shares_params() const { return shared_; }
  // The backend the cars' models step with.
  const MathsBackend& maths() const { return *maths_; }
  const VehicleModel& model(std::size_t car) const { return *models_[car]; }

  // The states, count() records in car order; every car starts at a default
  // VehicleState. The pointer stays valid for the batch's lifetime.
  VehicleState* states() { return states_.data(); }
  const VehicleState* states() const { return states_.data(); }

  // Advances every car `steps` times by dt, car i with inputs[i] held for all
  // of them. inputs has count() records. dt is passed to the model unchanged.
  // With `diagnostics` (count() records), car i's diagnostics of the last of
  // the steps land in diagnostics[i]; the states are the same bits either way.
  void step(const DriveInput* inputs, double dt, std::uint64_t steps,
            StepDiagnostics* diagnostics = nullptr) noexcept;

  // Gives one car of a batch with a parameter set per car a new set, its
  // state untouched; the car keeps its place in the lanes. Throws, changing
  // nothing: std::out_of_range for a car past count(), std::logic_error when
  // the cars share one set, std::invalid_argument with the factory's reason
  // for a refused set.
  void set_params(std::size_t car, const VehicleParams& params);

  // Open loop over `horizon` steps: inputs[t * count() + i] drives car i in
  // step t. out receives (horizon + 1) * count() records: out[i] the states
  // before the first step, out[(t + 1) * count() + i] car i after step t. The
  // batch's states end at the last of them.
  void rollout(const DriveInput* inputs, std::size_t horizon, double dt,
               VehicleState* out) noexcept;

 private:
  Batch(Tier tier, Integrator integrator, unsigned threads, std::size_t count,
        const MathsBackend& maths);

  struct StepJob;
  struct RolloutJob;
  static void run_step(void* context, unsigned part);
  static void run_rollout(void* context, unsigned part);

  const MathsBackend* maths_;
  Tier tier_;
  Integrator integrator_;
  unsigned threads_;
  bool shared_ = false;
  std::vector<std::unique_ptr<VehicleModel>> owned_models_;
  std::vector<const VehicleModel*> models_;  // per car; all alike when shared
  std::vector<VehicleState> states_;
  CarLanes lanes_;  // the cars in models_ order
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace vorne::batch
