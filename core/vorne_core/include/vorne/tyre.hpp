#pragma once

namespace vorne {

// MF-lite coefficients of one tyre as a parameter set states them. The
// stiffness factor B is not among them: it is derived from the cornering
// stiffness whenever a tyre is built.
struct TyreCoefficients {
  double mu_y0 = 1.1;
  double mu_x0 = 1.2;
  double k_mu = 0.15;
  double relax_length = 0.08;
  double shape_c = 1.68;
  double curvature_e = 0.42;
};

}  // namespace vorne
