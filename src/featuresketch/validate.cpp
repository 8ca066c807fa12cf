// validate_feature_sketch: the checks that keep a read state's indices and divisors sound.
#include "featuresketch/validate.hpp"

#include <cstdint>

#include "common/checked_arithmetic.hpp"
#include "common/error.hpp"
#include "common/validation.hpp"

namespace ondrel::fs {
namespace {

using validation::Problem;
using validation::say;

/// A layout groups its levels by chain_depth, so 0 would divide by zero; every level reads a
/// coordinate of a projection of `length` values. Its chains are the configuration's: a depth
/// of its own groups the levels into other chains than the detector was built with (more than
/// the levels leaves no whole chain and the score divides by that count of 0), and so does a
/// level count that is not chains_per_ensemble * chain_depth.
Problem check_layout(const char* name, const ChainLayout& layout, std::uint64_t length,
                     const FeatureSketchConfig& config) {
  if (layout.chain_depth == 0) return say(name, " chain_depth is 0");
  if (layout.chain_depth != config.chain_depth) {
    return say(name, " chain_depth ", layout.chain_depth, " differs from config chain_depth ",
               config.chain_depth);
  }
  const auto levels = checked_product(config.chains_per_ensemble, config.chain_depth);
  ONDREL_CHECK(levels.has_value(), "the configuration's check keeps the level count in range");
  if (layout.levels.size() != *levels) {
    return say(name, " has ", layout.levels.size(),
               " levels, expected chains_per_ensemble * chain_depth ", *levels);
  }
  for (std::uint64_t k = 0; k < layout.levels.size(); ++k) {
    const std::uint64_t dimension = layout.levels[k].dimension;
    if (dimension >= length) {
      return say(name, " level ", k, " dimension ", dimension, " is not below ", length);
    }
  }
  return std::nullopt;
}

/// One level sketch and one reference mass per layout level; each level sketch has a key per
/// row, rows * buckets cells and at least one bucket (it divides by the bucket count).
Problem check_sketch(const char* name, const EnsembleSketch& sketch, const ChainLayout& layout) {
  const std::uint64_t levels = layout.levels.size();
  if (sketch.levels.size() != levels) {
    return say(name, " has ", sketch.levels.size(), " levels, its layout ", levels);
  }
  if (sketch.reference_masses.size() != levels) {
    return say(name, " has ", sketch.reference_masses.size(), " reference_masses, its layout ",
               levels, " levels");
  }
  for (std::uint64_t k = 0; k < levels; ++k) {
    const LevelSketch& level = sketch.levels[k];
    if (level.buckets == 0) return say(name, " level ", k, " buckets is 0");
    if (level.row_hash_seeds.seeds.size() != level.rows) {
      return say(name, " level ", k, " has ", level.row_hash_seeds.seeds.size(), " seeds for ",
                 level.rows, " rows");
    }
    const auto cells = checked_product(level.rows, level.buckets);
    if (!cells || level.cells.size() != *cells) {
      return say(name, " level ", k, " has ", level.cells.size(), " cells, not rows * buckets");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_feature_sketch(const FeatureSketch& s) {
  if (auto p =
          check_layout("value_layout", s.value_layout, s.config.value_projection_dims, s.config)) {
    return p;
  }
  if (auto p = check_layout("presence_layout", s.presence_layout, s.config.presence_length(),
                            s.config)) {
    return p;
  }
  if (auto p = check_sketch("value_sketch", s.value_sketch, s.value_layout)) return p;
  return check_sketch("presence_sketch", s.presence_sketch, s.presence_layout);
}

}  // namespace ondrel::fs
