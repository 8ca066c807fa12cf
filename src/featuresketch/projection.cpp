// Preparing and projecting feature events.
//
// The projection is the sparse random projection of Achlioptas, "Database-friendly random
// projections" (PODS 2001): entries +sqrt(3), 0, -sqrt(3) with probabilities 1/6, 2/3, 1/6 keep
// distances in expectation, and here each entry is a keyed hash of the feature's name, so a
// feature never seen before still has its fixed column.
#include "featuresketch/projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/checked_size.hpp"
#include "common/keyed_hash.hpp"
#include "common/math/correctly_rounded.hpp"

namespace ondrel::fs {

namespace {

/// The double nearest to sqrt(3).
constexpr double kSqrt3 = 1.7320508075688772;
/// Sign by hash modulo 6. Adding a zero sign is exact and changes no coordinate: coordinates
/// start at +0.0 and a sum of doubles is -0.0 only when both terms are.
constexpr double kSigns[6] = {kSqrt3, -kSqrt3, 0.0, 0.0, 0.0, 0.0};

/// Events of up to this many entries are put in name order by insertion.
constexpr std::size_t kInsertionSortMax = 32;

/// One of the two hashes of a feature name.
std::uint64_t name_hash(const Seed4& key, std::string_view name) {
  return KeyedHash::hash_str(key.key(), name);
}

/// Adds the sign of every coordinate i under `key`, times v, to out[i]. Out of line, so that the
/// loop keeps its few values in registers.
[[gnu::noinline]] void add_signed(KeyedHash::PreparedKey key, double v, double* out,
                                  std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] += kSigns[key.hash(i) % 6] * v;
}

/// Adds the sign of every coordinate i under `key` to out[i].
[[gnu::noinline]] void add_signs(KeyedHash::PreparedKey key, double* out, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] += kSigns[key.hash(i) % 6];
}

/// ln(1 + n), the feature-count coordinate, correctly rounded by our own log1p.
double count_signal(std::size_t n) { return math::log1p(static_cast<double>(n)); }

}  // namespace

Status prepare(const KeyValueLike& event, PrepareScratch& scratch) {
  const std::vector<FeatureEntry>& entries = event.entries;
  // Entries grouped by name, each group in the order given, so sums run in that order.
  std::vector<std::size_t>& order = scratch.order;
  order.resize(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto before = [&](std::size_t a, std::size_t b) {
    return std::string_view(entries[a].name) < std::string_view(entries[b].name);
  };
  if (order.size() <= kInsertionSortMax) {
    // Events are small: an insertion sort is stable and needs no buffer.
    for (std::size_t i = 1; i < order.size(); ++i) {
      const std::size_t moving = order[i];
      std::size_t j = i;
      for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), before);
  }

  // The first failing entry in the order given decides the error; later entries of its group
  // are never summed, and the earliest failure over all groups is the one reported.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t failed_at = kNone;
  bool combined = false;
  std::vector<PreparedFeature>& prepared = scratch.prepared;
  prepared.clear();
  prepared.reserve(entries.size());
  for (std::size_t i = 0; i < order.size();) {
    const std::string_view name = entries[order[i]].name;
    double sum = 0.0;
    bool group_failed = false;
    std::size_t j = i;
    for (; j < order.size() && std::string_view(entries[order[j]].name) == name; ++j) {
      if (group_failed) continue;
      const std::size_t at = order[j];
      const double value = entries[at].value;
      if (!std::isfinite(value)) {
        group_failed = true;
        if (at < failed_at) failed_at = at, combined = false;
        continue;
      }
      sum = j == i ? 0.0 + value : value + sum;
      if (!std::isfinite(sum)) {
        group_failed = true;
        if (at < failed_at) failed_at = at, combined = true;
      }
    }
    if (!group_failed) prepared.push_back({name, math::asinh(sum)});
    i = j;
  }
  if (failed_at != kNone) {
    return fail(DetectorError::invalid_argument(combined ? "combined feature values must be finite"
                                                         : "feature values must be finite"));
  }
  return {};
}

void project(std::span<const PreparedFeature> features, std::uint64_t value_dims,
             std::uint64_t presence_dims, const ProjectionSeeds& seeds, Projection& out) {
  detail::ensure_allocatable(out.value, value_dims);
  detail::ensure_allocatable(out.presence, presence_dims + 1);
  out.value.assign(value_dims, 0.0);
  out.presence.assign(presence_dims + 1, 0.0);
  const KeyedHash::PreparedKey value_key = seeds.value.prepared();
  const KeyedHash::PreparedKey presence_key = seeds.presence.prepared();
  for (const PreparedFeature& feature : features) {
    const std::uint64_t h_lo = name_hash(seeds.feature_lo, feature.name);
    const std::uint64_t h_hi = name_hash(seeds.feature_hi, feature.name);
    add_signed(value_key.absorbed(h_lo).absorbed(h_hi), feature.value, out.value.data(),
               value_dims);
    add_signs(presence_key.absorbed(h_lo).absorbed(h_hi), out.presence.data(), presence_dims);
  }
  out.presence[presence_dims] = count_signal(features.size());
}

}  // namespace ondrel::fs
