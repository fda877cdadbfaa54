#pragma once
// Reference computations for the fault-model tests, written apart from the production code.
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace bp::afd::ref {

// An independent transcription of the smoothing formulas, kept deliberately plain so that a slip
// in the production model (an order of updates, a rounding direction) shows as a mismatch.
struct RefModel {
  double a, b, d, m;
  double L = NAN, T = NAN, Eb = NAN, Ea = NAN, C = 0;
  int n = 0;
  void Add(double x) {
    ++n;
    if (n == 1) {
      L = x;
      return;
    }
    if (n == 2) {
      C *= (1 - a);
      Eb = Ea = (L - x) * (L - x);
      double l2 = (1 - a) * L + a * x;
      T = b != 0 ? (x - l2) * b : 0;
      L = l2;
      return;
    }
    double p = L + T;
    double lo = std::floor(p - std::ceil(std::sqrt(Eb)) * m);
    double hi = std::ceil(p + std::ceil(std::sqrt(Ea)) * m);
    C = (1 - a) * C + a * ((x >= lo && x <= hi) ? 1.0 : 0.0);
    if (x > p)
      Ea = (1 - d) * Ea + d * ((p - x) * (p - x));
    else
      Eb = (1 - d) * Eb + d * ((p - x) * (p - x));
    double l2 = (1 - a) * p + a * x;
    T = (1 - b) * T + b * (l2 - L);
    L = l2;
  }
};


// The stall rule over two reference grids: select, interval checks, floor, severity.
struct RefStall {
  double floor_mult, min_cov, threshold;
  std::vector<RefModel> tput, conc;
  int observed = 0;

  RefStall(double amin, double amax, double ainc, double mmin, double mmax, double minc, double beta, double decay,
           double cov, double thr)
      : floor_mult(mmin), min_cov(cov), threshold(thr) {
    for (double a = amin; a < amax; a *= ainc)
      for (double m = mmin; m < mmax; m *= minc) {
        tput.push_back(RefModel{a, beta, decay, m});
        conc.push_back(RefModel{a, beta, decay, m});
      }
  }
  static RefStall Default() { return RefStall(0.01, 0.03, 1.25, 2.1, 6, 1.25, 0, 0.03686635944700463, 0.8, 6); }

  const RefModel* Pick(const std::vector<RefModel>& ms) const {
    if (observed <= 30) return nullptr;
    const RefModel* best = nullptr;
    for (const auto& m : ms)
      if (m.C > min_cov && (!best || (m.Eb + m.Ea) < (best->Eb + best->Ea))) best = &m;
    return best;
  }
  // The severity the rule computes for (t, c) before learning it, whether or not it reaches
  // the threshold; nullopt when an earlier check already clears the observation.
  std::optional<double> RawSeverity(double t, double c) const {
    const RefModel* tm = Pick(tput);
    const RefModel* cm = Pick(conc);
    if (!tm || !cm) return std::nullopt;
    double tlo = std::floor(tm->L + tm->T - std::ceil(std::sqrt(tm->Eb)) * tm->m);
    double chi = std::ceil(cm->L + cm->T + std::ceil(std::sqrt(cm->Ea)) * cm->m);
    if (!(t < tlo) || !(c > chi) || cm->L < 4 * floor_mult) return std::nullopt;
    return std::fabs(t - tm->L) / std::sqrt(tm->Eb + tm->Ea) + std::fabs(c - cm->L) / std::sqrt(cm->Eb + cm->Ea);
  }
  void Learn(double t, double c) {
    for (auto& m : tput) m.Add(t);
    for (auto& m : conc) m.Add(c);
    ++observed;
  }
};

}  // namespace bp::afd::ref
