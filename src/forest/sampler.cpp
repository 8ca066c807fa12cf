// Sampler: the time-decayed weight draw, the acceptance rule and the heap.
#include "forest/sampler.hpp"

#include <cfloat>
#include <cmath>
#include <utility>

#include "common/checked_size.hpp"
#include "common/math/correctly_rounded.hpp"
#include "forest/indices.hpp"

namespace ondrel::rcf {
namespace {

/// Clamp of the uniform draw so that ln(-ln(u)) stays finite.
constexpr double kMinUnit = 0x1.0p-52;
constexpr double kMaxUnit = 1.0 - 0x1.0p-52;

void swap_slots(Sampler& s, std::uint64_t a, std::uint64_t b) {
  std::swap(s.weights[a], s.weights[b]);
  std::swap(s.point_indices[a], s.point_indices[b]);
}

}  // namespace

Sampler Sampler::create(std::uint64_t capacity) {
  Sampler s;
  ondrel::detail::ensure_allocatable(s.weights, capacity);
  ondrel::detail::ensure_allocatable(s.point_indices, capacity);
  s.capacity = capacity;
  s.weights.assign(capacity, 0.0);
  s.point_indices.assign(capacity, kNoPoint);
  return s;
}

std::optional<UpdatePlanEntry> Sampler::propose(Xoshiro256PlusPlus& rng, double offset,
                                                double initial_accept_fraction) const {
  double u = uniform_unit_f64(rng);
  if (u < kMinUnit) u = kMinUnit;
  if (u > kMaxUnit) u = kMaxUnit;
  // Smaller weights are kept. The heap top holds the largest stored weight, and a new point
  // displaces it only when its weight is lower.
  const double weight = math::log(-math::log(u)) - offset;
  if (size != capacity) {
    const double fill =
        capacity == 0 ? INFINITY : static_cast<double>(size) / static_cast<double>(capacity);
    double p = 0.0;
    // The acceptance chance is 1 while the fill is below initial_accept_fraction, then falls
    // linearly to 0 at full. For example, with a fraction of 0.5 and a fill of 0.75, p = 1 -
    // 0.25/0.5 = 0.5.
    if (fill < initial_accept_fraction) {
      p = 1.0;
    } else if (initial_accept_fraction >= 1.0) {
      p = 0.0;
    } else {
      p = 1.0 - (fill - initial_accept_fraction) / (1.0 - initial_accept_fraction);
    }
    // u2 is drawn whenever size differs from capacity, accepted or not, so the number of rng draws
    // depends only on the fill.
    const double u2 = uniform_unit_f64(rng);
    if (size < capacity) {
      if (u2 < p) return UpdatePlanEntry{false, 0, 0, weight};
      return std::nullopt;
    }
  }
  double top = DBL_MAX;
  if (size != 0) {
    ONDREL_CHECK(!weights.empty(), "sampler has a size but no weights");
    top = weights[0];
  }
  // Ties with the top are refused: the weight must be strictly below it.
  if (!(weight < top)) return std::nullopt;
  ONDREL_CHECK(!point_indices.empty(), "sampler has no slot to evict");
  return UpdatePlanEntry{true, point_indices[0], 0, weight};
}

void Sampler::accept(double weight, std::uint64_t held) {
  ONDREL_CHECK(size <= weights.size() && size <= point_indices.size(),
               "sampler size exceeds its slots");
  // When full, the new sample overwrites the root, which is the largest weight, and sifts down by
  // swapping with its larger child until neither child is larger.
  if (size >= capacity) {
    ONDREL_CHECK(size > 0, "full sampler without slots");
    weights[0] = weight;
    point_indices[0] = held;
    std::uint64_t k = 0;
    while (true) {
      std::uint64_t m = k;
      const std::uint64_t l = 2 * k + 1;
      const std::uint64_t r = 2 * k + 2;
      if (l < size && weights[l] > weights[m]) m = l;
      if (r < size && weights[r] > weights[m]) m = r;
      if (m == k) break;
      swap_slots(*this, k, m);
      k = m;
    }
    return;
  }
  ONDREL_CHECK(size < weights.size(), "sampler slot out of range");
  // When not full, the sample goes into the first free slot and sifts up while it outweighs its
  // parent at (k - 1) / 2.
  std::uint64_t k = size;
  weights[k] = weight;
  point_indices[k] = held;
  ++size;
  while (k > 0 && weights[k] > weights[(k - 1) / 2]) {
    swap_slots(*this, k, (k - 1) / 2);
    k = (k - 1) / 2;
  }
}

}  // namespace ondrel::rcf
