// The preview and the ingest form of the range normalizer.
#include "mstream/normalizer.hpp"

#include <cmath>
#include <limits>

#include "common/error.hpp"
#include "common/math/correctly_rounded.hpp"
#include "mstream/sketch.hpp"

namespace ondrel::mstream {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

using detail::min_of;

/// The larger of a and b, ignoring a NaN operand.
double max_of(double a, double b) { return std::isnan(a) ? b : (b > a ? b : a); }

// Maps y onto [0, 1] between lo and hi: with lo 1 and hi 3, y 2 gives 0.5. A range of at most one
// epsilon, such as lo equal to hi after a single record, gives 0 instead of a division by a
// near-zero width.
double scaled(double y, double lo, double hi) {
  const double range = hi - lo;
  return range <= kEpsilon ? 0.0 : (y - lo) / range;
}

}  // namespace

void NumericRangeNormalizer::normalize(std::span<const double> values, std::uint64_t entries_seen,
                                       std::span<double> out) const {
  ONDREL_CHECK(out.size() == values.size(), "normalizer output length");
  // Before any record every output is 0, as update_and_normalize gives for the first one; the
  // length check of the extremes is skipped in that case.
  if (entries_seen == 0) {
    for (double& xn : out) xn = 0.0;
    return;
  }
  ONDREL_CHECK(min_numeric.size() >= values.size() && max_numeric.size() >= values.size(),
               "normalizer shorter than the record");
  // Each field's extremes are widened by y for this call only, so y always lies inside its bounds
  // and the result stays in [0, 1] without anything being stored.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double y = math::asinh(values[i]);
    out[i] = scaled(y, min_of(min_numeric[i], y), max_of(max_numeric[i], y));
  }
}

void NumericRangeNormalizer::update_and_normalize(std::span<const double> values,
                                                  std::uint64_t entries_seen,
                                                  std::span<double> out) {
  ONDREL_CHECK(out.size() == values.size(), "normalizer output length");
  ONDREL_CHECK(min_numeric.size() >= values.size() && max_numeric.size() >= values.size(),
               "normalizer shorter than the record");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double y = math::asinh(values[i]);
    // The first record overwrites the extremes with y, whatever they held. Its range is 0, so its
    // output is 0.
    if (entries_seen == 0) {
      min_numeric[i] = y;
      max_numeric[i] = y;
      out[i] = 0.0;
      continue;
    }
    // The bounds are widened before scaling: with stored extremes [0, 2] and y 3, max becomes 3
    // and the output is 1.
    min_numeric[i] = min_of(min_numeric[i], y);
    max_numeric[i] = max_of(max_numeric[i], y);
    out[i] = scaled(y, min_numeric[i], max_numeric[i]);
  }
}

}  // namespace ondrel::mstream
