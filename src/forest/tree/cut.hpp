// Cut: the random cut of a box extended by a point.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "forest/bounding_box.hpp"
#include "forest/kernels/lane_path.hpp"

namespace ondrel::rcf {

/// The next 32-bit float below x; for +0.0 and -0.0 the negative float of least magnitude; NaN
/// and negative infinity stay.
float next_down_f32(float x);

/// Where a cut position falls along the spans of a box extended by a point.
struct CutPosition {
  /// Dimension of the cut.
  std::size_t dim = 0;
  /// Distance from the low end of that dimension's span.
  double offset = 0.0;
};

/// The dimension in which position r (a draw times the total span) falls, walking the spans in
/// order; when rounding carries r past every span, the last dimension with a positive span at
/// its full width.
inline CutPosition locate_cut(const float* spans, std::size_t count, double r) {
  bool have_fallback = false;
  CutPosition fallback;
  for (std::size_t i = 0; i < count; ++i) {
    const double span = static_cast<double>(spans[i]);
    if (r < span) return {i, r};
    if (span > 0.0) {
      have_fallback = true;
      fallback = {i, span};
    }
    r = r - span;
  }
  return have_fallback ? fallback : CutPosition{};
}

/// A cut: a dimension and a value.
struct Cut {
  /// Dimension of the cut.
  std::uint64_t dim = 0;
  /// Value of the cut.
  float value = 0.0f;

  /// The cut at position u (in [0, 1)) along the total span of box extended by x.
  static Cut sample(const BoundingBox& box, std::span<const float> x, double u);
  /// One level of the insertion's cut search, spans computed once: false when x lies inside box
  /// (no cut can then separate it, here or in any larger box). Otherwise, when the total span is
  /// not 0 and the cut drawn at u separates x from box, that cut is stored in *separating.
  /// spans is scratch of x.size() entries.
  static bool search_level(const BoundingBox& box, std::span<const float> x, double u,
                           std::vector<float>& spans, std::optional<Cut>* separating);
  /// search_level of the box with sides min and max (x.size() values each); spans is scratch of
  /// x.size() entries. ordered promises that neither the box nor x holds NaN, and lets the
  /// search take the kernels of path.
  static bool search_level(const float* min, const float* max, std::span<const float> x, double u,
                           float* spans, std::optional<Cut>* separating, bool ordered,
                           LanePath path);
  /// false when search_level(min, max, x, u, ..., ordered = true) cannot find a separating cut,
  /// proved from bounds on the spans' sums, with the kernels of path; true when it may. Neither
  /// the box nor x may hold NaN and no min may lie above its max.
  static bool may_separate(const float* min, const float* max, std::span<const float> x, double u,
                           LanePath path);
  /// Whether x lies outside the box with sides min and max (x.size() values each) in some
  /// dimension: the condition for any cut to separate x from it, taken with the kernels of path.
  static bool lies_outside(const float* min, const float* max, std::span<const float> x,
                           LanePath path);
  /// Whether the cut puts x on one side and the whole of box on the other.
  bool separates(const BoundingBox& box, std::span<const float> x) const;

  friend bool operator==(const Cut&, const Cut&) = default;
};

}  // namespace ondrel::rcf
