// Feature events: the extracted argument (KeyValueLike), its preparation into distinct, finite,
// compressed features in name order, and their sparse random projections.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "featuresketch/seeds.hpp"

namespace ondrel::fs {

/// One feature of an event as given: its name (UTF-8) and value.
struct FeatureEntry {
  std::string name;
  double value = 0.0;
};

/// The `feature` argument, copied out of the interpreter.
struct KeyValueLike {
  enum class Kind : std::uint8_t {
    Pairs,  ///< (name, value) pairs in the order given, repeated names kept
    Dict,   ///< a mapping: distinct names, in the dict's order (prepared in name order)
  };
  Kind kind = Kind::Pairs;
  std::vector<FeatureEntry> entries;
};

/// A prepared feature: a distinct name and asinh of its combined value.
struct PreparedFeature {
  std::string_view name;
  double value = 0.0;
};

/// The two projections of one event.
struct Projection {
  /// value_projection_dims coordinates.
  std::vector<double> value;
  /// presence_projection_dims coordinates and the feature-count signal ln(1 + n) last.
  std::vector<double> presence;
};

/// The lists a preparation fills, kept by the caller from one event to the next.
struct PrepareScratch {
  /// The entries' positions, grouped by name.
  std::vector<std::size_t> order;
  /// The prepared features.
  std::vector<PreparedFeature> prepared;
};

/// Fills scratch.prepared with the event's distinct features in byte order of their names, each
/// value asinh of the sum of its entries (summed in the order given), or fails with
/// InvalidArgument "feature values must be finite" / "combined feature values must be finite"
/// for the first entry, in the order the event is taken, whose value or running sum is not
/// finite. The features view the entries' names.
Status prepare(const KeyValueLike& event, PrepareScratch& scratch);

/// Writes to `out` the projections of prepared features under `seeds`: each feature adds
/// sign * value to every value coordinate and sign to every hashed presence coordinate, sign
/// being +sqrt(3), -sqrt(3) or 0 with probabilities 1/6, 1/6 and 2/3 by the keyed hash of (name
/// hashes, coordinate).
void project(std::span<const PreparedFeature> features, std::uint64_t value_dims,
             std::uint64_t presence_dims, const ProjectionSeeds& seeds, Projection& out);

}  // namespace ondrel::fs
