// PointStore: the shared, reference-counted table of stored points and the shingle buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/checked_arithmetic.hpp"
#include "common/error.hpp"
#include "forest/config.hpp"
#include "forest/float_table.hpp"

namespace ondrel::rcf {

/// Every point held by at least one tree, stored once; fields in the order of the JSON record.
/// Its dim, the values per stored point, is the table's column count, held only there.
struct PointStore {
  /// Not kept past reading: the `dim` a document states, which the reader's checks compare with
  /// the configuration and the table (0 otherwise; the record writes the table's columns).
  std::uint64_t stated_dim = 0;
  /// Copy of RcfConfig.input_dim.
  std::uint64_t input_dim = 0;
  /// Copy of RcfConfig.shingle_size.
  std::uint64_t shingle_size = 0;
  /// Copy of RcfConfig.internal_shingling.
  bool internal_shingling = true;
  /// The stored points, capacity rows of dim (input_dim * shingle_size) columns.
  FloatTable store;
  /// Whether each row holds a live point.
  std::vector<bool> occupied;
  /// Number of sampler slots, over all trees, that refer to each row.
  std::vector<std::uint64_t> ref_count;
  /// First row never handed out.
  std::uint64_t next_free = 0;
  /// Released rows, handed out again last in, first out.
  std::vector<std::uint64_t> free_list;
  /// Number of occupied rows.
  std::uint64_t size = 0;
  /// Number of rows of store.
  std::uint64_t capacity = 0;
  /// The latest shingle_size base observations, oldest first.
  std::vector<float> shingle_buf;
  /// Number of updates the store has seen.
  std::uint64_t entries_seen = 0;

  /// An empty store for a validated configuration: max(capacity * num_trees + 1, 2 * capacity)
  /// zero rows.
  static PointStore create(const RcfConfig& config);

  /// Values per stored point.
  std::uint64_t dim() const { return store.cols; }
  /// A row to write into: a released one, then a never-used one, else the table grows.
  Result<std::uint64_t> allocate_slot();
  /// Allocates a row and writes values (cols of them) into it.
  Result<std::uint64_t> add_point(std::span<const float> values);
  /// Drops one reference to row; the last one returns the row to the free list.
  void release_row(std::uint64_t row);
  /// The values of row i.
  std::span<const float> row(std::uint64_t i) const {
    ONDREL_CHECK(i < store.rows, "assertion failed: index < dim");
    const std::optional<std::uint64_t> end = checked_product(i + 1, store.cols);
    ONDREL_CHECK(end && *end <= store.data.size(), "store must be contiguous");
    return std::span<const float>(store.data.data() + i * store.cols, store.cols);
  }
  /// The values of row i, for writing.
  std::span<float> row_mut(std::uint64_t i);
  /// Whether row i equals point by 32-bit float equality (-0.0 equals 0.0, NaN equals nothing).
  bool row_equals(std::uint64_t i, std::span<const float> point) const {
    const std::span<const float> values = row(i);
    if (point.size() != values.size()) return false;
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (!(values[k] == point[k])) return false;
    }
    return true;
  }
  /// Shifts the shingle buffer by one observation and appends observation.
  void push_shingle(std::span<const float> observation);
  /// Whether growing the table (2 * capacity + 4 rows) would overflow.
  bool growth_overflows() const;

  friend bool operator==(const PointStore&, const PointStore&) = default;
};

}  // namespace ondrel::rcf
