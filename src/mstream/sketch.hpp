// The three sketch kinds of MStream, their cells and counting, and the current/total pair.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "common/error.hpp"
#include "common/keyed_hash.hpp"
#include "common/ndarray.hpp"
#include "mstream/decay.hpp"

namespace ondrel::mstream {

namespace detail {

/// x mod n, with a mask when n is a power of two (the default bucket counts are).
inline std::uint64_t reduce(std::uint64_t x, std::uint64_t n) {
  return (n & (n - 1)) == 0 ? x & (n - 1) : x % n;
}

/// (a + b) mod n for a < n, the sum formed in 128 bits so that it cannot wrap.
inline std::uint64_t add_mod(std::uint64_t a, std::uint64_t b, std::uint64_t n) {
  unsigned __int128 sum = static_cast<unsigned __int128>(a) + reduce(b, n);
  if (sum >= n) sum -= n;
  return static_cast<std::uint64_t>(sum);
}

/// The smaller of a and b, ignoring a NaN operand.
inline double min_of(double a, double b) { return std::isnan(a) ? b : (b < a ? b : a); }

}  // namespace detail

/// A histogram of normalized values over [0, 1] in equal cells.
struct NumericSketch {
  /// Number of cells.
  std::uint64_t num_buckets = 0;
  /// The cell counts, [num_buckets].
  NdArray<double, 1> count;

  /// The cell of a normalized value: floor(xn * n), clamped to [0, n - 1].
  std::size_t bucket(double xn) const {
    const std::uint64_t last = num_buckets - 1;
    const double cell = std::floor(xn * static_cast<double>(num_buckets));
    if (!(cell >= 0.0)) return 0;
    if (cell > static_cast<double>(last) || cell >= 0x1.0p64) return last;
    const auto index = static_cast<std::uint64_t>(cell);
    return index < last ? index : last;
  }
};

/// A whole record hashed into one cell per row: random-hyperplane sign bits of the raw numeric
/// values (a locality-sensitive hash) plus keyed hashes of the categorical values.
struct RecordSketch {
  /// Hash rows.
  std::uint64_t num_rows = 0;
  /// Cells per row.
  std::uint64_t num_buckets = 0;
  /// Numeric values per record.
  std::uint64_t numeric_dim = 0;
  /// Categorical values per record.
  std::uint64_t categorical_dim = 0;
  /// One hyperplane per row and sign bit, [num_rows][sign bits][numeric_dim].
  NdArray<double, 3> numeric_planes;
  /// The first key word per row and categorical field, [num_rows][categorical_dim].
  NdArray<std::int64_t, 2> categorical_coeffs;
  /// The cell counts, [num_rows][num_buckets].
  NdArray<double, 2> count;

  /// The cell of a record in row r.
  std::uint64_t bucket(std::span<const double> numeric, std::span<const std::int64_t> categorical,
                       std::size_t r) const;

  double& cell(std::size_t r, std::uint64_t b) { return count.data[r * num_buckets + b]; }
  double cell(std::size_t r, std::uint64_t b) const { return count.data[r * num_buckets + b]; }
};

/// A count-min sketch of one categorical field.
struct CategoricalSketch {
  /// Hash rows.
  std::uint64_t num_rows = 0;
  /// Cells per row.
  std::uint64_t num_buckets = 0;
  /// The first key word of each row's hash, [num_rows].
  NdArray<std::int64_t, 1> hash_a;
  /// The second key word of each row's hash, [num_rows].
  NdArray<std::int64_t, 1> hash_b;
  /// The cell counts, [num_rows][num_buckets].
  NdArray<double, 2> count;

  /// The cell of value c in row r.
  std::uint64_t bucket(std::int64_t c, std::size_t r) const {
    const std::uint64_t h = KeyedHash::hash_u64(static_cast<std::uint64_t>(hash_a.data[r]),
                                                static_cast<std::uint64_t>(hash_b.data[r]),
                                                static_cast<std::uint64_t>(c));
    return detail::reduce(h, num_buckets);
  }

  double& cell(std::size_t r, std::uint64_t b) { return count.data[r * num_buckets + b]; }
  double cell(std::size_t r, std::uint64_t b) const { return count.data[r * num_buckets + b]; }
};

/// Two sketches of one kind with the same hashing: `current` decays with every tick that
/// passes, `total` never does.
template <class Sketch>
struct SketchCounts {
  /// The decaying counts.
  Sketch current;
  /// The counts of everything seen.
  Sketch total;

  /// Multiplies every cell of `current` by `factor`, on the decay pass `path`.
  void decay_current(double factor, DecayPath path);
};

/// The minimum over the rows of `sketch`'s cells for one item (+infinity with no rows), where
/// `bucket(r)` gives row r's cell.
template <class Sketch, class Bucket>
double query_rows(const Sketch& sketch, Bucket&& bucket) {
  double least = std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < sketch.num_rows; ++r) {
    least = detail::min_of(least, sketch.cell(r, bucket(r)));
  }
  return least;
}

}  // namespace ondrel::mstream
