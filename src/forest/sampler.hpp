// Sampler: the time-decayed reservoir of one tree, and the update plan entries it produces.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/rng.hpp"

namespace ondrel::rcf {

/// One tree's decision to take the new point during an update.
struct UpdatePlanEntry {
  /// Whether the tree first evicts its heap top.
  bool evict = false;
  /// The row evicted (meaningful only when evict).
  std::uint64_t evicted_point = 0;
  /// The tree taking the point.
  std::uint64_t tree_index = 0;
  /// The new point's weight for that tree.
  double weight = 0.0;

  friend bool operator==(const UpdatePlanEntry&, const UpdatePlanEntry&) = default;
};

/// A max-heap of weighted samples over slots 0 to size - 1; fields in the order of the JSON record.
struct Sampler {
  /// Number of slots.
  std::uint64_t capacity = 0;
  /// The weight of the sample in each slot.
  std::vector<double> weights;
  /// The point-store row of the sample in each slot; kNoPoint in slots never filled.
  std::vector<std::uint64_t> point_indices;
  /// Number of filled slots.
  std::uint64_t size = 0;

  /// An empty sampler with capacity slots.
  static Sampler create(std::uint64_t capacity);

  /// Whether the tree takes a new point: draws its weight (and, when not full, the acceptance
  /// value) from rng. The entry's tree_index is left 0 for the caller to set.
  std::optional<UpdatePlanEntry> propose(Xoshiro256PlusPlus& rng, double offset,
                                         double initial_accept_fraction) const;
  /// Stores weight and row in the heap, replacing the top when full.
  void accept(double weight, std::uint64_t held);

  friend bool operator==(const Sampler&, const Sampler&) = default;
};

}  // namespace ondrel::rcf
