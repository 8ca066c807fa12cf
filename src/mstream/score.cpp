// The preview and the ingest of a record, in their fixed order, and the score of one lookup.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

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

double decay_for(double alpha, std::uint64_t gap) {
  return gap == 0 ? 1.0 : math::pow(alpha, static_cast<double>(gap));
}

/// Fills the total: record, then the numeric scores in order, then the categorical ones.
void sum_up(MStreamScoreDetail& out) {
  double numeric = 0.0;
  for (const double s : out.numeric_features) numeric += s;
  double categorical = 0.0;
  for (const double s : out.categorical_features) categorical += s;
  out.total = out.record + numeric + categorical;
}

}  // namespace

Result<MStreamScoreDetail> MStream::score_detailed(std::span<const double> numeric,
                                                   std::span<const std::int64_t> categorical,
                                                   std::uint64_t timestamp) const {
  ONDREL_TRY(check_dims(config, numeric.size(), categorical.size()));
  ONDREL_ASSIGN_OR_RETURN(const ClockStep step, clock.step_to(timestamp));
  const double decay = decay_for(config.alpha, step.gap);
  ONDREL_TRY(check_finite(numeric));
  std::vector<double> xn(numeric.size());
  numeric_normalizer.normalize(numeric, entries_seen, xn);
  const Ticks ticks(step.tick);

  MStreamScoreDetail out;
  const std::size_t fields = std::min(xn.size(), numeric_counts.size());
  out.numeric_features.reserve(fields);
  for (std::size_t i = 0; i < fields; ++i) {
    const SketchCounts<NumericSketch>& p = numeric_counts[i];
    const double t = p.total.count.data[p.total.bucket(xn[i])] + 1.0;
    const double c = decay * p.current.count.data[p.current.bucket(xn[i])] + 1.0;
    out.numeric_features.push_back(ticks.score(t, c));
  }

  const std::size_t kinds = std::min(categorical.size(), categorical_counts.size());
  out.categorical_features.reserve(kinds);
  for (std::size_t j = 0; j < kinds; ++j) {
    const SketchCounts<CategoricalSketch>& q = categorical_counts[j];
    const std::int64_t value = categorical[j];
    const double t = query_rows(q.total, [&](std::size_t r) { return q.total.bucket(value, r); });
    const double c =
        query_rows(q.current, [&](std::size_t r) { return q.current.bucket(value, r); });
    out.categorical_features.push_back(ticks.score(t + 1.0, decay * c + 1.0));
  }

  const RecordSketch& rt = record_counts.total;
  const RecordSketch& rc = record_counts.current;
  const double t =
      query_rows(rt, [&](std::size_t r) { return rt.bucket(numeric, categorical, r); });
  const double c =
      query_rows(rc, [&](std::size_t r) { return rc.bucket(numeric, categorical, r); });
  out.record = ticks.score(t + 1.0, decay * c + 1.0);
  sum_up(out);
  return out;
}

Result<MStreamScoreDetail> MStream::update_and_score_detailed(
    std::span<const double> numeric, std::span<const std::int64_t> categorical,
    std::uint64_t timestamp) {
  ONDREL_TRY(check_dims(config, numeric.size(), categorical.size()));
  ONDREL_ASSIGN_OR_RETURN(const ClockStep step, clock.step_to(timestamp));
  clock.store(timestamp, step);
  if (step.gap > 0) {
    const double decay = decay_for(config.alpha, step.gap);
    record_counts.decay_current(decay);
    for (auto& p : numeric_counts) p.decay_current(decay);
    for (auto& q : categorical_counts) q.decay_current(decay);
  }
  ONDREL_TRY(check_finite(numeric));
  std::vector<double> xn(numeric.size());
  numeric_normalizer.update_and_normalize(numeric, entries_seen, xn);
  const Ticks ticks(step.tick);

  MStreamScoreDetail out;
  const std::size_t fields = std::min(xn.size(), numeric_counts.size());
  out.numeric_features.reserve(fields);
  for (std::size_t i = 0; i < fields; ++i) {
    SketchCounts<NumericSketch>& p = numeric_counts[i];
    double& c = p.current.count.data[p.current.bucket(xn[i])];
    c += 1.0;
    double& t = p.total.count.data[p.total.bucket(xn[i])];
    t += 1.0;
    out.numeric_features.push_back(ticks.score(t, c));
  }

  // Each row of a sketch takes exactly one increment, so a row's cell after its own increment
  // is final and the minimum can be taken in the same pass.
  const auto insert_and_query = [](auto& sketch, auto&& bucket) {
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < sketch.num_rows; ++r) {
      double& cell = sketch.cell(r, bucket(r));
      cell += 1.0;
      least = detail::min_of(least, cell);
    }
    return least;
  };

  RecordSketch& rc = record_counts.current;
  RecordSketch& rt = record_counts.total;
  const double record_c =
      insert_and_query(rc, [&](std::size_t r) { return rc.bucket(numeric, categorical, r); });
  const double record_t =
      insert_and_query(rt, [&](std::size_t r) { return rt.bucket(numeric, categorical, r); });

  const std::size_t kinds = std::min(categorical.size(), categorical_counts.size());
  out.categorical_features.reserve(kinds);
  for (std::size_t j = 0; j < kinds; ++j) {
    SketchCounts<CategoricalSketch>& q = categorical_counts[j];
    const std::int64_t value = categorical[j];
    const double c =
        insert_and_query(q.current, [&](std::size_t r) { return q.current.bucket(value, r); });
    const double t =
        insert_and_query(q.total, [&](std::size_t r) { return q.total.bucket(value, r); });
    out.categorical_features.push_back(ticks.score(t, c));
  }

  out.record = ticks.score(record_t, record_c);
  ++entries_seen;
  sum_up(out);
  return out;
}

}  // namespace ondrel::mstream
