#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorne {

enum class Integrator : std::int32_t {
  kRK4 = 0,
  kSemiImplicitEuler = 1,
};

inline const char* to_string(Integrator i) {
  switch (i) {
    case Integrator::kRK4:
      return "rk4";
    case Integrator::kSemiImplicitEuler:
      return "semi_implicit_euler";
  }
  return "unknown";
}

template <std::size_t N>
using StateVec = std::array<double, N>;

// The schemes below take the state's entries as any number type T: double
// for one car, a lane pack for several side by side (vorne/lane_ops.hpp).
// The step dt is the same for every lane.

// Classic fourth-order Runge-Kutta. The stages are built from the unchanged
// start state, and the weighted sum is formed in one fixed order.
template <class T, std::size_t N, class F>
inline void integrate_rk4(std::array<T, N>& y, double dt, F&& f) {
  using Vec = std::array<T, N>;
  Vec tmp;
  const Vec k1 = f(static_cast<const Vec&>(y));
  const double h = 0.5 * dt;
  for (std::size_t i = 0; i < N; ++i) tmp[i] = y[i] + h * k1[i];
  const Vec k2 = f(static_cast<const Vec&>(tmp));
  for (std::size_t i = 0; i < N; ++i) tmp[i] = y[i] + h * k2[i];
  const Vec k3 = f(static_cast<const Vec&>(tmp));
  for (std::size_t i = 0; i < N; ++i) tmp[i] = y[i] + dt * k3[i];
  const Vec k4 = f(static_cast<const Vec&>(tmp));
  // A division, not a stored sixth: the two differ in the last bit.
  const double w = dt / 6.0;
  for (std::size_t i = 0; i < N; ++i) {
    y[i] = y[i] + w * (((k1[i] + 2.0 * k2[i]) + 2.0 * k3[i]) + k4[i]);
  }
}

// Symplectic Euler: the first n_vel components are velocities and advance
// first; the positions then advance with the derivative at the new velocities.
// Only the position entries of the second derivative are read, so a model
// whose position rates are cheap passes them as f_pos; with f_pos = f it is
// the plain scheme.
template <class T, std::size_t N, class F, class G>
inline void integrate_semi_implicit(std::array<T, N>& y, double dt, std::size_t n_vel, F&& f,
                                    G&& f_pos) {
  using Vec = std::array<T, N>;
  const Vec k = f(static_cast<const Vec&>(y));
  for (std::size_t i = 0; i < n_vel; ++i) y[i] = y[i] + dt * k[i];
  const Vec k2 = f_pos(static_cast<const Vec&>(y));
  for (std::size_t i = n_vel; i < N; ++i) y[i] = y[i] + dt * k2[i];
}

template <class T, std::size_t N, class F>
inline void integrate_semi_implicit(std::array<T, N>& y, double dt, std::size_t n_vel, F&& f) {
  integrate_semi_implicit(y, dt, n_vel, f, f);
}

// Every value other than kSemiImplicitEuler, out-of-range ones included,
// selects RK4.
template <class T, std::size_t N, class F>
inline void integrate(Integrator scheme, std::array<T, N>& y, double dt, std::size_t n_vel, F&& f) {
  if (scheme == Integrator::kSemiImplicitEuler) {
    integrate_semi_implicit(y, dt, n_vel, f);
  } else {
    integrate_rk4(y, dt, f);
  }
}

// The same with the semi-implicit scheme's position rates from f_pos.
template <class T, std::size_t N, class F, class G>
inline void integrate(Integrator scheme, std::array<T, N>& y, double dt, std::size_t n_vel, F&& f,
                      G&& f_pos) {
  if (scheme == Integrator::kSemiImplicitEuler) {
    integrate_semi_implicit(y, dt, n_vel, f, f_pos);
  } else {
    integrate_rk4(y, dt, f);
  }
}

}  // namespace vorne
