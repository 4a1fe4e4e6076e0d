/*
 * Checks the integration templates on small systems whose results can be worked out by hand, using
 * lambdas that count calls or record the states they are given. Most comparisons are exact, so the
 * grouping of the sums is part of what is tested, not just the scheme.
 */
#include "vorne/integrator.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vorne::Integrator;
using vorne::StateVec;

TEST(Integrator, ToString) {
  EXPECT_STREQ(to_string(Integrator::kRK4), "rk4");
  EXPECT_STREQ(to_string(Integrator::kSemiImplicitEuler), "semi_implicit_euler");
  EXPECT_STREQ(to_string(static_cast<Integrator>(5)), "unknown");
}

TEST(Integrator, Rk4CallsFourTimesAndSumsInItsOwnOrder) {
  // The slope is constant, so every stage returns c and only rounding separates the weighted RK4
  // sum from a plain dt * c. Simplifying either expected expression would defeat the test.
  const double c = -3.3460962927974176;
  const double dt = 0.3;
  StateVec<2> y{4.364405867994597, -2.0};
  int calls = 0;
  vorne::integrate_rk4(y, dt, [&](const StateVec<2>&) {
    ++calls;
    return StateVec<2>{c, c};
  });
  EXPECT_EQ(calls, 4);
  const double w = dt / 6.0;
  const double expected = 4.364405867994597 + w * (((c + 2.0 * c) + 2.0 * c) + c);
  EXPECT_EQ(y[0], expected);
  // The RK4 form differs from the Euler form in the last bit for these numbers.
  EXPECT_NE(y[0], 4.364405867994597 + dt * c);
}

TEST(Integrator, Rk4StagesAreBuiltFromTheStartState) {
  // dy/dt = y from y=1: the classic stage values are known in closed form.
  const double dt = 0.5;
  StateVec<1> y{1.0};
  std::vector<double> seen;
  vorne::integrate_rk4(y, dt, [&](const StateVec<1>& q) {
    seen.push_back(q[0]);
    return q;
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], 1.0);
  // Half of dt is 0.25, so the stages see 1, 1.25, 1.3125 and 1.65625, and y ends near 1.6484,
  // close to exp(0.5).
  EXPECT_EQ(seen[1], 1.0 + 0.25 * 1.0);
  EXPECT_EQ(seen[2], 1.0 + 0.25 * seen[1]);
  EXPECT_EQ(seen[3], 1.0 + 0.5 * seen[2]);
  const double w = dt / 6.0;
  EXPECT_EQ(y[0], 1.0 + w * (((1.0 + 2.0 * seen[1]) + 2.0 * seen[2]) + seen[3]));
}

TEST(Integrator, SemiImplicitAdvancesPositionsWithNewVelocities) {
  // State (v, x) with dv/dt = a and dx/dt = v.
  const double a = 2.0;
  const double dt = 0.1;
  // The speed goes from 1.0 to 1.2 first, then the position advances by 0.1 * 1.2 = 0.12; explicit
  // Euler would give 0.1. The second call supplies that updated speed.
  StateVec<2> y{1.0, 0.0};
  int calls = 0;
  vorne::integrate_semi_implicit(y, dt, 1, [&](const StateVec<2>& q) {
    ++calls;
    return StateVec<2>{a, q[0]};
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(y[0], 1.0 + dt * a);
  EXPECT_EQ(y[1], 0.0 + dt * (1.0 + dt * a));
}

TEST(Integrator, DispatchTreatsUnknownSchemesAsRk4) {
  struct Case {
    Integrator scheme;
    int calls;
  };
  // The number of derivative calls identifies the scheme that ran: four for RK4, two for
  // semi-implicit Euler.
  for (const Case& c :
       {Case{Integrator::kRK4, 4}, Case{Integrator::kSemiImplicitEuler, 2},
        Case{static_cast<Integrator>(5), 4}, Case{static_cast<Integrator>(-1), 4}}) {
    StateVec<2> y{0.0, 0.0};
    int calls = 0;
    vorne::integrate(c.scheme, y, 0.01, 1, [&](const StateVec<2>&) {
      ++calls;
      return StateVec<2>{1.0, 1.0};
    });
    EXPECT_EQ(calls, c.calls) << static_cast<int>(c.scheme);
  }
}

}  // namespace
