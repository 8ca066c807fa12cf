// The check of a feature sketch read from a document: what later scores and updates would trip on.
#pragma once

#include <optional>
#include <string>

#include "featuresketch/detector.hpp"

namespace ondrel::fs {

/// A short statement of the first thing in a state just read (its configuration already
/// validated) that would make a later score or update index outside a list or divide by zero, or
/// score with other chains than the configuration's, or nullopt when there is none: a layout's
/// chain_depth of 0 or other than the configuration's; a layout whose level count is not
/// chains_per_ensemble * chain_depth; a level's dimension at or beyond the length of the
/// projection its layout bins; an ensemble's levels or reference_masses of another count than its
/// layout's levels; a level sketch with 0 buckets, another number of seeds than rows, or other
/// than rows * buckets cells.
///
/// Accepted as they stand, since they break no index or divisor: level sketches without rows or
/// with one bucket, widths that are not positive, epochs later than current_epoch, and counters
/// that disagree.
std::optional<std::string> validate_feature_sketch(const FeatureSketch& sketch);

}  // namespace ondrel::fs
