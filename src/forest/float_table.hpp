// FloatTable: a contiguous row-major table of 32-bit floats.
#pragma once

#include <cstddef>
#include <vector>

namespace ondrel::rcf {

/// A two-axis table laid out row after row in one block; data holds rows * cols values.
struct FloatTable {
  /// Number of rows.
  std::size_t rows = 0;
  /// Number of columns (values per row).
  std::size_t cols = 0;
  /// The values, row 0 first.
  std::vector<float> data;

  friend bool operator==(const FloatTable&, const FloatTable&) = default;
};

}  // namespace ondrel::rcf
