#pragma once

// The records a model's formulas read and write, by number type: for one car
// (double) the library's own VehicleState, DriveInput and StepDiagnostics; a
// lane pack has records of the same fields with a pack in each
// (lanes/pack_records.hpp).

#include "models_internal.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::lanes {

template <class T>
struct Records {
  using State = VehicleState;
  using Input = DriveInput;
  using Diagnostics = StepDiagnostics;
};

template <class T>
using StateOf = typename Records<T>::State;
template <class T>
using InputOf = typename Records<T>::Input;
template <class T>
using DiagnosticsOf = typename Records<T>::Diagnostics;

// Every number NaN, every flag false, the tier set.
inline void reset(StepDiagnostics& d, Tier tier) { internal::reset_diagnostics(d, tier); }

}  // namespace vorne::lanes
