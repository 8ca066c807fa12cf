// The JSON record descriptors of the feature sketch's state document, from the detector down to
// decayed counts. The decay table has no field: it is rebuilt from the configuration.
#pragma once

#include "featuresketch/chain.hpp"
#include "featuresketch/config.hpp"
#include "featuresketch/detector.hpp"
#include "featuresketch/seeds.hpp"
#include "featuresketch/sketch.hpp"
#include "json/codecs.hpp"
#include "json/record.hpp"

namespace ondrel::fs {

/// "struct FeatureSketchConfig": every member required.
constexpr auto json_record(json::tag<FeatureSketchConfig>) {
  using namespace json;
  using C = FeatureSketchConfig;
  // Each field pairs a JSON member name with its member and a codec; `decay_half_life` uses the
  // counter codec and every other member uses size.
  return record_of<C>("FeatureSketchConfig",
                      field("value_projection_dims", &C::value_projection_dims, size),
                      field("presence_projection_dims", &C::presence_projection_dims, size),
                      field("chains_per_ensemble", &C::chains_per_ensemble, size),
                      field("chain_depth", &C::chain_depth, size),
                      field("sketch_rows", &C::sketch_rows, size),
                      field("sketch_buckets", &C::sketch_buckets, size),
                      field("decay_half_life", &C::decay_half_life, counter));
}

/// "tuple struct Seed4": always an array of four words.
constexpr auto json_record(json::tag<Seed4>) {
  using namespace json;
  // Positions 0 to 3 hold k0 to k3, the order in which Seed4::draw fills them, so a seed read back
  // gives the same key() and prepared().
  return tuple_record_of<Seed4>("Seed4", field("0", &Seed4::k0, counter),
                                field("1", &Seed4::k1, counter), field("2", &Seed4::k2, counter),
                                field("3", &Seed4::k3, counter));
}

/// "struct ProjectionSeeds".
constexpr auto json_record(json::tag<ProjectionSeeds>) {
  using namespace json;
  using P = ProjectionSeeds;
  // Each of the four keys is a nested Seed4 array under its own member name.
  return record_of<P>("ProjectionSeeds", field("value", &P::value, record<Seed4>()),
                      field("presence", &P::presence, record<Seed4>()),
                      field("feature_lo", &P::feature_lo, record<Seed4>()),
                      field("feature_hi", &P::feature_hi, record<Seed4>()));
}

/// "struct ChainLevel".
constexpr auto json_record(json::tag<ChainLevel>) {
  using namespace json;
  // Only the raw width and volume ratio are stored; ChainPlan::of floors the ratio at 1e-12 and
  // derives the exact inverses again on every build.
  return record_of<ChainLevel>("ChainLevel", field("dimension", &ChainLevel::dimension, size),
                               field("width", &ChainLevel::width, f64),
                               field("offset", &ChainLevel::offset, f64),
                               field("bin_volume_ratio", &ChainLevel::bin_volume_ratio, f64));
}

/// "struct ChainLayout".
constexpr auto json_record(json::tag<ChainLayout>) {
  using namespace json;
  // `chain_depth` is stored as read; scoring checks it is nonzero, and a level count that is not a
  // multiple of it leaves a shorter last chain that sum_of_chain_terms still counts.
  return record_of<ChainLayout>(
      "ChainLayout", field("levels", &ChainLayout::levels, list(record<ChainLevel>())),
      field("chain_depth", &ChainLayout::chain_depth, size));
}

/// "struct DecayedValue".
constexpr auto json_record(json::tag<DecayedValue>) {
  using namespace json;
  // Both halves are needed for the lazy decay: a value of 4 at epoch 10, read at epoch 12 with
  // half-life 2, gives 4 * 2^(-2/2) = 2.
  return record_of<DecayedValue>("DecayedValue", field("value", &DecayedValue::value, f64),
                                 field("epoch", &DecayedValue::epoch, counter));
}

/// "struct RowHashSeeds".
constexpr auto json_record(json::tag<RowHashSeeds>) {
  using namespace json;
  // Only the seeds are stored; the row keys, with the row number absorbed, are rebuilt by
  // LevelSketch::prepare_keys.
  return record_of<RowHashSeeds>("RowHashSeeds",
                                 field("seeds", &RowHashSeeds::seeds, list(record<Seed4>())));
}

/// "struct LevelSketch".
constexpr auto json_record(json::tag<LevelSketch>) {
  using namespace json;
  // Nothing here ties the number of cells to rows * buckets. prepare_keys sets uniform_rows and
  // uniform_buckets to 0 when they disagree, and locate and score then take their per-level paths.
  return record_of<LevelSketch>(
      "LevelSketch", field("rows", &LevelSketch::rows, size),
      field("buckets", &LevelSketch::buckets, size),
      field("row_hash_seeds", &LevelSketch::row_hash_seeds, record<RowHashSeeds>()),
      field("cells", &LevelSketch::cells, list(record<DecayedValue>())));
}

/// "struct EnsembleSketch".
constexpr auto json_record(json::tag<EnsembleSketch>) {
  using namespace json;
  // `located_cells` and the uniform flags have no field; EnsembleSketch::prepare_keys derives them
  // after reading.
  return record_of<EnsembleSketch>(
      "EnsembleSketch", field("levels", &EnsembleSketch::levels, list(record<LevelSketch>())),
      field("reference_masses", &EnsembleSketch::reference_masses, list(record<DecayedValue>())));
}

/// "struct FeatureSketch": the whole document.
constexpr auto json_record(json::tag<FeatureSketch>) {
  using namespace json;
  using F = FeatureSketch;
  // On reading, `format_version` must equal kFormatVersion before the configuration and structure
  // are checked.
  return record_of<F>("FeatureSketch", field("format_version", &F::format_version, u32),
                      field("config", &F::config, record<FeatureSketchConfig>()),
                      field("projection_seeds", &F::projection_seeds, record<ProjectionSeeds>()),
                      field("value_layout", &F::value_layout, record<ChainLayout>()),
                      field("presence_layout", &F::presence_layout, record<ChainLayout>()),
                      field("value_sketch", &F::value_sketch, record<EnsembleSketch>()),
                      field("presence_sketch", &F::presence_sketch, record<EnsembleSketch>()),
                      field("current_epoch", &F::current_epoch, counter),
                      field("entries_seen", &F::entries_seen, counter));
}

}  // namespace ondrel::fs
