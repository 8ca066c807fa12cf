// ColumnCache: each thread's recently used projection columns of features, so that a feature
// seen again adds its signs without hashing every coordinate again.
#pragma once

#include <cstdint>
#include <vector>

#include "featuresketch/seeds.hpp"

namespace ondrel::fs {

/// The column of a feature is its sign (+sqrt(3), -sqrt(3) or 0) at every value coordinate,
/// then at every hashed presence coordinate. It depends only on the two sign keys, the two
/// projection lengths and the feature's two name hashes, so a column kept under exactly those
/// gives the very signs that hashing again would. Four-way set associative, each set replacing
/// its ways in turn; not persisted.
class ColumnCache {
 public:
  /// Projections longer than this are not kept: a thread's cache holds at most 512 KiB
  /// (256 KiB at the default lengths).
  static constexpr std::uint64_t kMaxColumn = 64;

  /// This thread's cache, set up for the given keys and lengths; emptied when they differ
  /// from the last call's. Null when the columns are too long to keep.
  static ColumnCache* for_thread(const ProjectionSeeds& seeds, std::uint64_t value_dims,
                                 std::uint64_t presence_dims);

  /// The column of the feature with name hashes (h_lo, h_hi): kept, or computed and kept.
  const double* column(std::uint64_t h_lo, std::uint64_t h_hi);

 private:
  static constexpr std::uint64_t kSets = 128;
  static constexpr std::uint64_t kWays = 4;

  void reset(const ProjectionSeeds& seeds, std::uint64_t value_dims,
             std::uint64_t presence_dims);
  void fill(std::uint64_t h_lo, std::uint64_t h_hi, double* out) const;

  /// The keys and lengths the kept columns belong to.
  Seed4 value_key_;
  Seed4 presence_key_;
  std::uint64_t value_dims_ = 0;
  std::uint64_t presence_dims_ = 0;
  /// What a slot (set * kWays + way) holds.
  struct Tag {
    std::uint64_t h_lo = 0;
    std::uint64_t h_hi = 0;
    bool filled = false;
  };
  std::vector<Tag> tags_;
  /// Per set: the way to replace next.
  std::vector<std::uint8_t> next_way_;
  /// kSets * kWays columns of value_dims_ + presence_dims_ signs.
  std::vector<double> columns_;
  bool ready_ = false;
};

}  // namespace ondrel::fs
