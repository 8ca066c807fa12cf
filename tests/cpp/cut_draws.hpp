// Draws for testing one level of the cut search, where rounding decides the outcome most often.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "common/rng.hpp"
#include "forest/bounding_box.hpp"

namespace ondrel::rcf {

/// Draws for the box with sides mn and mx extended by x: 0.0, 0.5, the largest double below
/// 1.0, then `spread` uniform draws from g, then the ends of every dimension's place along the
/// spans (the sum of the spans up to it over their total) and one ulp either side.
inline std::vector<double> cut_draws(const std::vector<float>& mn, const std::vector<float>& mx,
                                     const std::vector<float>& x, Xoshiro256PlusPlus& g,
                                     int spread) {
  std::vector<double> draws = {0.0, 0.5, std::nextafter(1.0, 0.0)};
  for (int k = 0; k < spread; ++k) draws.push_back(uniform_unit_f64(g));
  const std::size_t n = x.size();
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    total += static_cast<double>(nan_max(mx[i], x[i]) - nan_min(mn[i], x[i]));
  }
  double upto = 0.0;
  for (std::size_t i = 0; total > 0.0 && i < n; ++i) {
    upto += static_cast<double>(nan_max(mx[i], x[i]) - nan_min(mn[i], x[i]));
    for (const double d : {upto / total, std::nextafter(upto / total, 0.0),
                           std::nextafter(upto / total, 1.0)}) {
      if (d >= 0.0 && d < 1.0) draws.push_back(d);
    }
  }
  return draws;
}

}  // namespace ondrel::rcf
