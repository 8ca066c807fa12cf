// NumericRangeNormalizer: asinh, then min-max scaling against the extremes seen so far.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace ondrel::mstream {

/// The running extremes of the transformed numeric fields.
struct NumericRangeNormalizer {
  /// The smallest asinh value seen per field; +infinity before the first record.
  std::vector<double> min_numeric;
  /// The largest asinh value seen per field; -infinity before the first record.
  std::vector<double> max_numeric;

  static NumericRangeNormalizer fresh(std::size_t numeric_dim) {
    return {std::vector<double>(numeric_dim, std::numeric_limits<double>::infinity()),
            std::vector<double>(numeric_dim, -std::numeric_limits<double>::infinity())};
  }

  /// The normalized values of a record as if it were ingested next; changes nothing. `out` takes
  /// one value per entry of `values`, which the lists must cover.
  void normalize(std::span<const double> values, std::uint64_t entries_seen,
                 std::span<double> out) const;
  /// The same, widening the extremes by the record first.
  void update_and_normalize(std::span<const double> values, std::uint64_t entries_seen,
                            std::span<double> out);
};

}  // namespace ondrel::mstream
