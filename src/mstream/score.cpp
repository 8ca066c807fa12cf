// The preview and the ingest of a record, in their fixed order, with the score summed, broken
// down by field or not formed, and the score of one lookup.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "common/math/correctly_rounded.hpp"
#include "mstream/detector.hpp"

namespace ondrel::mstream {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

/// The tick-derived divisors of every lookup's score.
struct Ticks {
  /// max(tick, 1).
  double t;
  /// max(t - 1, 1).
  double tm1;

  explicit Ticks(std::uint64_t tick)
      : t(static_cast<double>(std::max<std::uint64_t>(tick, 1))), tm1(std::max(t - 1.0, 1.0)) {}

  /// The chi-square-like distance of current count c from its expectation total / t (counted in
  /// both the tick and the rest of the stream, as in the MStream paper).
  double score(double total, double c) const {
    const double m = total / t;
    if (m <= kEpsilon) return 0.0;
    const double a = c - m;
    return (a * a) / m + (a * a) / (tm1 * m);
  }
};

// What a record's scoring keeps of its lookups, each given as (total count, current count): the
// total only, the total and every field's score, or nothing for an ingest that is not asked for
// a score. The total is the record's score plus the numeric fields' sum plus the categorical
// fields' sum, each sum running in field order from 0.

/// The total only.
struct TotalScore {
  double numeric = 0.0;
  double categorical = 0.0;
  double record = 0.0;

  void reserve(std::size_t, std::size_t) {}
  void add_numeric(const Ticks& ticks, double total, double c) { numeric += ticks.score(total, c); }
  void add_categorical(const Ticks& ticks, double total, double c) {
    categorical += ticks.score(total, c);
  }
  void set_record(const Ticks& ticks, double total, double c) { record = ticks.score(total, c); }
  double total() const { return record + numeric + categorical; }
};

/// The total and every field's score.
struct ScoreBreakdown {
  TotalScore sums;
  MStreamScoreDetail detail;

  void reserve(std::size_t fields, std::size_t kinds) {
    detail.numeric_features.reserve(fields);
    detail.categorical_features.reserve(kinds);
  }
  void add_numeric(const Ticks& ticks, double total, double c) {
    const double s = ticks.score(total, c);
    sums.numeric += s;
    detail.numeric_features.push_back(s);
  }
  void add_categorical(const Ticks& ticks, double total, double c) {
    const double s = ticks.score(total, c);
    sums.categorical += s;
    detail.categorical_features.push_back(s);
  }
  void set_record(const Ticks& ticks, double total, double c) {
    sums.set_record(ticks, total, c);
    detail.record = sums.record;
    detail.total = sums.total();
  }
};

/// Nothing.
struct NoScore {
  void reserve(std::size_t, std::size_t) {}
  void add_numeric(const Ticks&, double, double) {}
  void add_categorical(const Ticks&, double, double) {}
  void set_record(const Ticks&, double, double) {}
};

Status check_dims(const MStreamConfig& config, std::size_t numeric, std::size_t categorical) {
  if (numeric != config.numeric_dim) {
    return fail(DetectorError::dimension_mismatch(config.numeric_dim, numeric));
  }
  if (categorical != config.categorical_dim) {
    return fail(DetectorError::dimension_mismatch(config.categorical_dim, categorical));
  }
  return {};
}

Status check_finite(std::span<const double> numeric) {
  for (const double v : numeric) {
    if (!std::isfinite(v)) {
      return fail(DetectorError::invalid_argument("numeric values must be finite"));
    }
  }
  return {};
}

/// The step of a record whose lengths are the configuration's.
Result<ClockStep> step_of(const MStream& d, std::span<const double> numeric,
                          std::span<const std::int64_t> categorical, std::uint64_t timestamp) {
  ONDREL_TRY(check_dims(d.config, numeric.size(), categorical.size()));
  return d.clock.step_to(timestamp);
}

/// What the lookups of a checked record take: its normalized numeric values, the tick's
/// divisors, and how many numeric fields and categorical fields to look up.
struct Lookups {
  std::vector<double> xn;
  Ticks ticks;
  std::size_t fields;
  std::size_t kinds;
};

/// The lookups of a record at `step` whose numeric values must be finite, `normalize(out)`
/// filling the normalized values (previewing or widening the extremes), with room made in
/// `scores` for their scores.
template <class Normalize, class Scores>
Result<Lookups> lookups(const MStream& d, std::span<const double> numeric,
                        std::span<const std::int64_t> categorical, const ClockStep& step,
                        Normalize&& normalize, Scores& scores) {
  ONDREL_TRY(check_finite(numeric));
  std::vector<double> xn(numeric.size());
  normalize(std::span<double>(xn));
  const std::size_t fields = std::min(xn.size(), d.numeric_counts.size());
  const std::size_t kinds = std::min(categorical.size(), d.categorical_counts.size());
  scores.reserve(fields, kinds);
  return Lookups{std::move(xn), Ticks(step.tick), fields, kinds};
}

double decay_for(double alpha, std::uint64_t gap) {
  return gap == 0 ? 1.0 : math::pow(alpha, static_cast<double>(gap));
}

template <class Scores>
Status preview(const MStream& d, std::span<const double> numeric,
               std::span<const std::int64_t> categorical, std::uint64_t timestamp,
               Scores& scores) {
  ONDREL_ASSIGN_OR_RETURN(const ClockStep step, step_of(d, numeric, categorical, timestamp));
  const double decay = decay_for(d.config.alpha, step.gap);
  const auto normalize = [&](std::span<double> out) {
    d.numeric_normalizer.normalize(numeric, d.entries_seen, out);
  };
  ONDREL_ASSIGN_OR_RETURN(const Lookups in,
                          lookups(d, numeric, categorical, step, normalize, scores));

  for (std::size_t i = 0; i < in.fields; ++i) {
    const SketchCounts<NumericSketch>& p = d.numeric_counts[i];
    const double t = p.total.count.data[p.total.bucket(in.xn[i])] + 1.0;
    const double c = decay * p.current.count.data[p.current.bucket(in.xn[i])] + 1.0;
    scores.add_numeric(in.ticks, t, c);
  }

  for (std::size_t j = 0; j < in.kinds; ++j) {
    const SketchCounts<CategoricalSketch>& q = d.categorical_counts[j];
    const std::int64_t value = categorical[j];
    const double t = query_rows(q.total, [&](std::size_t r) { return q.total.bucket(value, r); });
    const double c =
        query_rows(q.current, [&](std::size_t r) { return q.current.bucket(value, r); });
    scores.add_categorical(in.ticks, t + 1.0, decay * c + 1.0);
  }

  const RecordSketch& rt = d.record_counts.total;
  const RecordSketch& rc = d.record_counts.current;
  const double t =
      query_rows(rt, [&](std::size_t r) { return rt.bucket(numeric, categorical, r); });
  const double c =
      query_rows(rc, [&](std::size_t r) { return rc.bucket(numeric, categorical, r); });
  scores.set_record(in.ticks, t + 1.0, decay * c + 1.0);
  return {};
}

/// Counts the record's cell in every row of `sketch` and returns the least of them after: each
/// row takes exactly one increment, so a row's cell after its own increment is final and the
/// minimum can be taken in the same pass.
template <class Sketch, class Bucket>
double insert_and_query(Sketch& sketch, Bucket&& bucket) {
  double least = std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < sketch.num_rows; ++r) {
    double& cell = sketch.cell(r, bucket(r));
    cell += 1.0;
    least = detail::min_of(least, cell);
  }
  return least;
}

template <class Scores>
Status ingest(MStream& d, std::span<const double> numeric,
              std::span<const std::int64_t> categorical, std::uint64_t timestamp,
              Scores& scores) {
  ONDREL_ASSIGN_OR_RETURN(const ClockStep step, step_of(d, numeric, categorical, timestamp));
  d.clock.store(timestamp, step);
  if (step.gap > 0) {
    const double decay = decay_for(d.config.alpha, step.gap);
    d.record_counts.decay_current(decay, d.decay_path);
    for (auto& p : d.numeric_counts) p.decay_current(decay, d.decay_path);
    for (auto& q : d.categorical_counts) q.decay_current(decay, d.decay_path);
  }
  const auto normalize = [&](std::span<double> out) {
    d.numeric_normalizer.update_and_normalize(numeric, d.entries_seen, out);
  };
  ONDREL_ASSIGN_OR_RETURN(const Lookups in,
                          lookups(d, numeric, categorical, step, normalize, scores));

  for (std::size_t i = 0; i < in.fields; ++i) {
    SketchCounts<NumericSketch>& p = d.numeric_counts[i];
    double& c = p.current.count.data[p.current.bucket(in.xn[i])];
    c += 1.0;
    double& t = p.total.count.data[p.total.bucket(in.xn[i])];
    t += 1.0;
    scores.add_numeric(in.ticks, t, c);
  }

  RecordSketch& rc = d.record_counts.current;
  RecordSketch& rt = d.record_counts.total;
  const double record_c =
      insert_and_query(rc, [&](std::size_t r) { return rc.bucket(numeric, categorical, r); });
  const double record_t =
      insert_and_query(rt, [&](std::size_t r) { return rt.bucket(numeric, categorical, r); });

  for (std::size_t j = 0; j < in.kinds; ++j) {
    SketchCounts<CategoricalSketch>& q = d.categorical_counts[j];
    const std::int64_t value = categorical[j];
    const double c =
        insert_and_query(q.current, [&](std::size_t r) { return q.current.bucket(value, r); });
    const double t =
        insert_and_query(q.total, [&](std::size_t r) { return q.total.bucket(value, r); });
    scores.add_categorical(in.ticks, t, c);
  }

  scores.set_record(in.ticks, record_t, record_c);
  ++d.entries_seen;
  return {};
}

}  // namespace

Result<double> MStream::score(std::span<const double> numeric,
                              std::span<const std::int64_t> categorical,
                              std::uint64_t timestamp) const {
  TotalScore scores;
  ONDREL_TRY(preview(*this, numeric, categorical, timestamp, scores));
  return scores.total();
}

Status MStream::update(std::span<const double> numeric, std::span<const std::int64_t> categorical,
                       std::uint64_t timestamp) {
  NoScore scores;
  return ingest(*this, numeric, categorical, timestamp, scores);
}

Result<double> MStream::update_and_score(std::span<const double> numeric,
                                         std::span<const std::int64_t> categorical,
                                         std::uint64_t timestamp) {
  TotalScore scores;
  ONDREL_TRY(ingest(*this, numeric, categorical, timestamp, scores));
  return scores.total();
}

Result<MStreamScoreDetail> MStream::score_detailed(std::span<const double> numeric,
                                                   std::span<const std::int64_t> categorical,
                                                   std::uint64_t timestamp) const {
  ScoreBreakdown scores;
  ONDREL_TRY(preview(*this, numeric, categorical, timestamp, scores));
  return std::move(scores.detail);
}

Result<MStreamScoreDetail> MStream::update_and_score_detailed(
    std::span<const double> numeric, std::span<const std::int64_t> categorical,
    std::uint64_t timestamp) {
  ScoreBreakdown scores;
  ONDREL_TRY(ingest(*this, numeric, categorical, timestamp, scores));
  return std::move(scores.detail);
}

}  // namespace ondrel::mstream
