// The record sketch's cell (sign bits and categorical hashes) and the decay of a pair.
#include "mstream/sketch.hpp"

#include <algorithm>

#include "mstream/decay.hpp"

namespace ondrel::mstream {
namespace {

/// The dot product in its fixed order: eight running partial sums over whole blocks of eight,
/// folded pairwise, then the remainder; below eight values, a plain running sum.
double dot(const double* plane, const double* x, std::size_t n) {
  double s = 0.0;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) s += plane[i] * x[i];
    return s;
  }
  double p[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) p[l] += plane[i + l] * x[i + l];
  }
  s = s + (p[0] + p[4]);
  s = s + (p[1] + p[5]);
  s = s + (p[2] + p[6]);
  s = s + (p[3] + p[7]);
  for (std::size_t i = whole; i < n; ++i) s += plane[i] * x[i];
  return s;
}

}  // namespace

std::uint64_t RecordSketch::bucket(std::span<const double> numeric,
                                   std::span<const std::int64_t> categorical, std::size_t r) const {
  std::uint64_t signs = 0;
  if (numeric_dim != 0) {
    const std::size_t bits = numeric_planes.dim[1];
    const std::size_t width = numeric_planes.dim[2];
    ONDREL_CHECK(width == numeric.size(), "numeric planes differ from the record's length");
    const double* plane = numeric_planes.data.data() + r * bits * width;
    for (std::size_t k = 0; k < bits; ++k, plane += width) {
      if (dot(plane, numeric.data(), width) > 0.0) signs |= std::uint64_t{1} << (k & 63);
    }
  }
  std::uint64_t acc = 0;
  if (categorical_dim != 0) {
    const std::size_t fields = std::min<std::size_t>(categorical_coeffs.dim[1], categorical.size());
    const std::int64_t* coeffs = categorical_coeffs.data.data() + r * categorical_coeffs.dim[1];
    for (std::size_t j = 0; j < fields; ++j) {
      const std::uint64_t h = KeyedHash::hash_u64(static_cast<std::uint64_t>(coeffs[j]), r,
                                                  static_cast<std::uint64_t>(categorical[j]));
      acc = detail::add_mod(acc, h, num_buckets);
    }
  }
  return detail::add_mod(acc, signs, num_buckets);
}

template <class Sketch>
void SketchCounts<Sketch>::decay_current(double factor, DecayPath path) {
  decay_cells(path, current.count.data, factor);
}

template struct SketchCounts<RecordSketch>;
template struct SketchCounts<NumericSketch>;
template struct SketchCounts<CategoricalSketch>;

}  // namespace ondrel::mstream
