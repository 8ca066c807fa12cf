// MStream: the detector value, its construction and its record operations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "mstream/clock.hpp"
#include "mstream/config.hpp"
#include "mstream/decay.hpp"
#include "mstream/normalizer.hpp"
#include "mstream/sketch.hpp"

namespace ondrel::mstream {

/// The score of a record as a whole, per field, and their sum.
struct MStreamScoreDetail {
  /// One score per numeric field.
  std::vector<double> numeric_features;
  /// One score per categorical field.
  std::vector<double> categorical_features;
  /// record + the numeric scores + the categorical scores.
  double total = 0.0;
  /// The score of the whole record.
  double record = 0.0;
};

/// The mixed-record stream detector (Bhatia et al., "MStream: Fast Anomaly Detection in
/// Multi-Aspect Streams", WWW 2021): decayed and total hashed counts, scored by how far the
/// decayed count is from the count the total and the tick lead one to expect.
struct MStream {
  /// The fixed shape and decay.
  MStreamConfig config;
  /// The logical clock.
  StreamClock clock;
  /// The number of accepted records.
  std::uint64_t entries_seen = 0;
  /// The record as a whole.
  SketchCounts<RecordSketch> record_counts;
  /// One pair per numeric field.
  std::vector<SketchCounts<NumericSketch>> numeric_counts;
  /// One pair per categorical field.
  std::vector<SketchCounts<CategoricalSketch>> categorical_counts;
  /// The extremes of the transformed numeric fields.
  NumericRangeNormalizer numeric_normalizer;
  /// Not persisted: the pass that decays the current counts, the one chosen for this processor;
  /// tests set each other one (any pass decay_path_available allows), which gives the same bits.
  DecayPath decay_path = chosen_decay_path();

  /// A fresh detector, its planes and keys drawn from a generator seeded with `seed`.
  static Result<MStream> create(const MStreamConfig& config, std::uint64_t seed);

  MStream clone() const { return *this; }
  /// Whether a record has been ingested.
  bool is_ready() const { return entries_seen != 0; }

  /// The score a record would have if it were ingested next; changes nothing.
  Result<double> score(std::span<const double> numeric, std::span<const std::int64_t> categorical,
                       std::uint64_t timestamp) const;
  /// Ingests a record.
  Status update(std::span<const double> numeric, std::span<const std::int64_t> categorical,
                std::uint64_t timestamp);
  /// Ingests a record and returns its score (equal to score just before).
  Result<double> update_and_score(std::span<const double> numeric,
                                  std::span<const std::int64_t> categorical,
                                  std::uint64_t timestamp);
  /// The breakdown a record would score if it were ingested next; changes nothing.
  Result<MStreamScoreDetail> score_detailed(std::span<const double> numeric,
                                            std::span<const std::int64_t> categorical,
                                            std::uint64_t timestamp) const;
  /// Ingests a record and returns its breakdown (equal to score_detailed just before).
  Result<MStreamScoreDetail> update_and_score_detailed(std::span<const double> numeric,
                                                       std::span<const std::int64_t> categorical,
                                                       std::uint64_t timestamp);
};

}  // namespace ondrel::mstream
