// The random cut: a position drawn along the summed spans of a box extended by a point.
#include "forest/tree/cut.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "common/error.hpp"
#include "forest/kernels/four_lanes.hpp"
#include "forest/kernels/sixteen_lanes.hpp"

namespace ondrel::rcf {
namespace {

/// The span of dimension i of box extended by x, in 32-bit arithmetic.
inline float span_at(const BoundingBox& box, std::span<const float> x, std::size_t i,
                     float* lo_out = nullptr, float* hi_out = nullptr) {
  const float lo = nan_min(box.min[i], x[i]);
  const float hi = nan_max(box.max[i], x[i]);
  if (lo_out != nullptr) *lo_out = lo;
  if (hi_out != nullptr) *hi_out = hi;
  return hi - lo;
}

inline void check_lengths(const BoundingBox& box, std::span<const float> x) {
  ONDREL_CHECK(box.min.size() >= x.size() && box.max.size() >= x.size(),
               "box shorter than the point");
}

}  // namespace

float next_down_f32(float x) {
  if (std::isnan(x) || x == -INFINITY) return x;
  if (x == 0.0f) return -std::bit_cast<float>(std::uint32_t{1});
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  return std::bit_cast<float>(x > 0.0f ? bits - 1 : bits + 1);
}

namespace {

/// The cut at u along spans (the spans of box extended by x, total their sum).
Cut cut_from_spans(const BoundingBox& box, std::span<const float> x, double u, double total,
                   const float* spans) {
  const auto [dim, offset] = locate_cut(spans, x.size(), u * total);
  // With no dimension at all (an empty point) the cut is dimension 0 at offset 0 of nothing.
  if (x.empty()) return Cut{0, 0.0f};
  float lo = 0.0f;
  float hi = 0.0f;
  span_at(box, x, dim, &lo, &hi);
  const float upper = nan_max(next_down_f32(hi), lo);
  float value = lo + static_cast<float>(offset);
  if (value < lo) value = lo;
  if (value > upper) value = upper;
  return Cut{dim, value};
}

}  // namespace

Cut Cut::sample(const BoundingBox& box, std::span<const float> x, double u) {
  std::vector<float> spans(x.size());
  double total = 0.0;
  check_lengths(box, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    spans[i] = span_at(box, x, i);
    total += static_cast<double>(spans[i]);
  }
  return cut_from_spans(box, x, u, total, spans.data());
}

bool Cut::search_level(const BoundingBox& box, std::span<const float> x, double u,
                       std::vector<float>& spans, std::optional<Cut>* separating) {
  check_lengths(box, x);
  spans.resize(x.size());
  return search_level(box.min.data(), box.max.data(), x, u, spans.data(), separating, false,
                      LanePath::kFour);
}

bool Cut::lies_outside(const float* mn, const float* mx, std::span<const float> x,
                       LanePath path) {
  const float* xp = x.data();
  const std::size_t n = x.size();
  if (sixteen_lanes_for(path, n)) return sixteen::lies_outside(mn, mx, xp, n);
  lanes::I4 outside4 = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const lanes::F4 v = lanes::load4(xp + i);
    outside4 |= (v < lanes::load4(mn + i)) | (v > lanes::load4(mx + i));
  }
  bool outside = lanes::any(outside4);
  for (; i < n; ++i) outside |= (xp[i] < mn[i]) | (xp[i] > mx[i]);
  return outside;
}

namespace {

/// The spans of the box with sides mn and mx extended by x into sp, four dimensions at a time
/// (pick_extreme selects as nan_min and nan_max do), and their sum in dimension order into
/// *total; whether x lies outside the box.
template <bool kOrdered>
bool spans_of(const float* mn, const float* mx, std::span<const float> x, float* sp,
              double* total) {
  const float* xp = x.data();
  const std::size_t n = x.size();
  lanes::I4 outside4 = {0, 0, 0, 0};
  double sum = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const lanes::F4 v = lanes::load4(xp + i);
    const lanes::F4 lo = lanes::load4(mn + i);
    const lanes::F4 hi = lanes::load4(mx + i);
    outside4 |= (v < lo) | (v > hi);
    const lanes::F4 span = lanes::pick<false, kOrdered>(hi, v) - lanes::pick<true, kOrdered>(lo, v);
    lanes::store4(sp + i, span);
    sum = lanes::add_widened(sum, span);
  }
  bool outside = lanes::any(outside4);
  for (; i < n; ++i) {
    outside |= (xp[i] < mn[i]) | (xp[i] > mx[i]);
    sp[i] = nan_max(mx[i], xp[i]) - nan_min(mn[i], xp[i]);
    sum += static_cast<double>(sp[i]);
  }
  *total = sum;
  return outside;
}

}  // namespace

bool Cut::search_level(const float* mn, const float* mx, std::span<const float> x, double u,
                       float* sp, std::optional<Cut>* separating, bool ordered,
                       LanePath path) {
  const float* xp = x.data();
  const std::size_t n = x.size();
  CutPosition at;
  bool located = false;
  if (ordered && sixteen_lanes_for(path, n)) {
    switch (sixteen::locate(mn, mx, xp, n, u, sp, &at.dim, &at.offset)) {
      case sixteen::Located::kInside: return false;
      case sixteen::Located::kNoSpan: return true;
      case sixteen::Located::kFound: located = true; break;
      case sixteen::Located::kUndecided: {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) total += static_cast<double>(sp[i]);
        if (total == 0.0) return true;
        at = locate_cut(sp, n, u * total);
        located = true;
        break;
      }
    }
  } else {
    double total = 0.0;
    const bool outside = ordered ? spans_of<true>(mn, mx, x, sp, &total)
                                 : spans_of<false>(mn, mx, x, sp, &total);
    if (!outside) return false;
    if (total != 0.0) {
      at = locate_cut(sp, n, u * total);
      located = true;
    }
  }
  if (located) {
    const std::size_t dim = at.dim;
    const float lo = nan_min(mn[dim], xp[dim]);
    const float hi = nan_max(mx[dim], xp[dim]);
    const float upper = nan_max(next_down_f32(hi), lo);
    float value = lo + static_cast<float>(at.offset);
    if (value < lo) value = lo;
    if (value > upper) value = upper;
    if ((value < mn[dim] && xp[dim] <= value) || (value < xp[dim] && mx[dim] <= value)) {
      *separating = Cut{dim, value};
    }
  }
  return true;
}

namespace {

using lanes::F4;
using lanes::I4;

/// The spans of dimensions i to i + 3 of the box with sides mn and mx extended by x, with the
/// lanes where x lies outside in *outside: the search's spans up to the signs of zeros, which give
/// the same differences.
[[gnu::always_inline]] inline F4 spans_of_four(const float* mn, const float* mx, const float* xp,
                                               std::size_t i, I4* outside) {
  const F4 v = lanes::load4(xp + i);
  const F4 lo = lanes::load4(mn + i);
  const F4 hi = lanes::load4(mx + i);
  const I4 below = v < lo;
  const I4 above = v > hi;
  *outside = below | above;
  return (above ? v : hi) - (below ? v : lo);
}

/// The spans of may_separate's bound in blocks of four: the sum of each block and which blocks
/// hold a dimension where x lies outside, then the last n % 4 spans one by one, and the float
/// total of all.
struct SpanBlocks {
  /// The most blocks: the block sums of the widths this bound serves live on the stack.
  static constexpr std::size_t kMax = 64;
  float sum[kMax];
  std::uint64_t outside = 0;
  std::size_t count = 0;
  float tail[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  bool tail_outside[4] = {false, false, false, false};
  float total = 0.0f;
};

/// The block sums of the box with sides mn and mx extended by x (n <= 4 * SpanBlocks::kMax).
[[gnu::always_inline]] inline void sum_span_blocks(const float* mn, const float* mx,
                                                   const float* xp, std::size_t n, SpanBlocks& b) {
  b.count = n / 4;
  for (std::size_t k = 0; k < b.count; ++k) {
    I4 outside;
    const F4 s = spans_of_four(mn, mx, xp, 4 * k, &outside);
    b.sum[k] = (s[0] + s[1]) + (s[2] + s[3]);
    b.total += b.sum[k];
    b.outside |= static_cast<std::uint64_t>(lanes::any(outside)) << k;
  }
  for (std::size_t i = 4 * b.count; i < n; ++i) {
    b.tail[i - 4 * b.count] = (xp[i] > mx[i] ? xp[i] : mx[i]) - (xp[i] < mn[i] ? xp[i] : mn[i]);
    b.tail_outside[i - 4 * b.count] = (xp[i] < mn[i]) | (xp[i] > mx[i]);
    b.total += b.tail[i - 4 * b.count];
  }
}

/// Whether the place along the spans of some dimension where x lies outside, from the sum of the
/// spans before it to the sum up to it, meets [low, high]; past the last span the search takes
/// the last dimension with a span.
[[gnu::always_inline]] inline bool outside_place_meets(const float* mn, const float* mx,
                                                       const float* xp, std::size_t n,
                                                       const SpanBlocks& b, float low, float high) {
  const F4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  const F4 lows = {low, low, low, low};
  const F4 highs = {high, high, high, high};
  float before = 0.0f;
  for (std::size_t k = 0; k < b.count; ++k) {
    // The sums only grow: every later dimension starts past the draw's place too.
    if (before > high) return false;
    if (((b.outside >> k) & 1U) != 0) {
      I4 outside;
      const F4 s = spans_of_four(mn, mx, xp, 4 * k, &outside);
      F4 upto = s + __builtin_shufflevector(zero, s, 3, 4, 5, 6);
      upto += __builtin_shufflevector(zero, upto, 2, 3, 4, 5);
      const F4 carry = {before, before, before, before};
      const F4 start = carry + __builtin_shufflevector(zero, upto, 3, 4, 5, 6);
      const F4 end = carry + upto;
      if (lanes::any(outside & (start <= highs) & (end > lows))) return true;
    }
    before += b.sum[k];
  }
  for (std::size_t i = 4 * b.count; i < n; ++i) {
    const float end = before + b.tail[i - 4 * b.count];
    if (b.tail_outside[i - 4 * b.count] && before <= high && end > low) return true;
    before = end;
  }
  return high >= before;
}

}  // namespace

bool Cut::may_separate(const float* mn, const float* mx, std::span<const float> x, double u,
                       LanePath path) {
  // The cut falls in the dimension where u times the spans' total lies between the sums of the
  // spans before it and up to it. In a dimension where x lies inside the box the cut value stays
  // within [min, max] there, so it cannot separate x: only the dimensions where x lies outside
  // can. Their places along the spans are taken here from float sums in another order (four
  // lanes, prefix sums within each block). Every span is nonnegative, so any order of summing n
  // of them errs by at most about n * 2^-24 of their total, and the search's own double sums by
  // far less: a margin of (n + 4) * 2^-18 of the total covers both more than ten times over.
  const float* xp = x.data();
  const std::size_t n = x.size();
  if (sixteen_lanes_for(path, n)) return sixteen::may_separate(mn, mx, xp, n, u);
  if (n > 4 * SpanBlocks::kMax) return true;
  SpanBlocks blocks;
  sum_span_blocks(mn, mx, xp, n, blocks);
  if (!std::isfinite(blocks.total)) return true;
  const double total = static_cast<double>(blocks.total);
  const double margin = total * static_cast<double>(n + 4) * 0x1p-18;
  const double r = u * total;
  return outside_place_meets(mn, mx, xp, n, blocks, static_cast<float>(r - margin),
                             static_cast<float>(r + margin));
}

bool Cut::separates(const BoundingBox& box, std::span<const float> x) const {
  ONDREL_CHECK(dim < x.size() && dim < box.min.size() && dim < box.max.size(),
               "cut dimension out of range");
  return (value < box.min[dim] && x[dim] <= value) || (value < x[dim] && box.max[dim] <= value);
}

}  // namespace ondrel::rcf
