// FeatureSketch: the feature-event sketch detector, its construction, scores and updates.
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "featuresketch/chain.hpp"
#include "featuresketch/config.hpp"
#include "featuresketch/projection.hpp"
#include "featuresketch/seeds.hpp"
#include "featuresketch/sketch.hpp"

namespace ondrel::fs {

/// The detector: persisted fields in the order of the JSON record, then what is rebuilt from
/// them.
struct FeatureSketch {
  /// The state format; 1 in every detector built or read here.
  std::uint32_t format_version = 1;
  /// The validated configuration.
  FeatureSketchConfig config;
  /// Keys of the name and sign hashes of the projections.
  ProjectionSeeds projection_seeds;
  /// Chains over the value projection.
  ChainLayout value_layout;
  /// Chains over the presence projection.
  ChainLayout presence_layout;
  /// Counts of value_layout's bins.
  EnsembleSketch value_sketch;
  /// Counts of presence_layout's bins.
  EnsembleSketch presence_sketch;
  /// The decay epoch: one more per ingested event.
  std::uint64_t current_epoch = 0;
  /// Events ingested.
  std::uint64_t entries_seen = 0;
  /// Not persisted: the decay factors of config.decay_half_life.
  DecayTable decay;
  /// Not persisted: the two layouts prepared for scoring.
  ChainPlan value_plan;
  ChainPlan presence_plan;

  /// The format_version this build writes and reads.
  static constexpr std::uint32_t kFormatVersion = 1;

  /// A new detector, or the configuration's InvalidArgument. Every allocation comes before the
  /// first draw, so a configuration too large for memory fails with std::bad_alloc at once.
  static Result<FeatureSketch> create(const FeatureSketchConfig& config, std::uint64_t seed);

  /// A full copy.
  FeatureSketch clone() const { return *this; }
  /// Whether an event has been ingested.
  bool is_ready() const { return entries_seen > 0; }
  /// Rebuilds what is not persisted, after reading.
  void restore_scratch() {
    decay = DecayTable(config.decay_half_life);
    value_plan = ChainPlan::of(value_layout);
    presence_plan = ChainPlan::of(presence_layout);
    value_sketch.prepare_keys();
    presence_sketch.prepare_keys();
  }

  /// The cells a projection reaches in the two ensembles.
  struct Located {
    std::vector<std::uint64_t> value;
    std::vector<std::uint64_t> presence;
  };
  /// The working lists of one event, kept by each thread so that an event allocates nothing.
  struct Scratch {
    PrepareScratch prepare;
    Projection projection;
    Located located;
  };
  /// The event's projections into scratch.projection, or the preparation's InvalidArgument.
  Status project(const KeyValueLike& event, Scratch& scratch) const;
  void locate(const Projection& projection, Located& located) const;
  /// The mean of the two ensemble scores at current_epoch.
  double score_located(const Located& located) const;
  /// Counts the located cells at the next epoch; Overflow when a counter is at its end, with
  /// nothing changed.
  Status update_located(const Located& located);

  /// The anomaly score of an event without changing anything.
  Result<double> score(const KeyValueLike& event) const;
  /// Ingests an event.
  Status update(const KeyValueLike& event);
  /// The score the event has before it is ingested, then ingests it; an overflow fails before
  /// any score.
  Result<double> update_and_score(const KeyValueLike& event);

 private:
  /// Fails when the epoch or entries_seen counter cannot advance.
  Status check_counters() const;
};

}  // namespace ondrel::fs
