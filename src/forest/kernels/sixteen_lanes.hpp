// Box kernels of a self-consistent forest sixteen dimensions at a time, for processors with
// AVX-512: the same values, bit for bit, as the four-lane forms they stand in for.
#pragma once

#include <cstddef>

namespace ondrel::rcf {

/// The kernels below take boxes and points that hold no NaN and boxes whose min is nowhere above
/// their max, as a self-consistent forest's are. Call them only on LanePath::kSixteen, which
/// lane_path_available must allow; every length is at least 1.
namespace sixteen {

/// The sum over i < n of hi[i] - lo[i], each difference in 32 bits, widened and added in index
/// order from 0.0: range_sum_of's bits.
double range_sum(const float* lo, const float* hi, std::size_t n);

/// Whether x (n values) lies outside the box with sides mn and mx in some dimension.
bool lies_outside(const float* mn, const float* mx, const float* x, std::size_t n);

/// Cut::may_separate's bound with the spans summed sixteen at a time: false only where no cut
/// drawn at u can separate x from the box.
bool may_separate(const float* mn, const float* mx, const float* x, std::size_t n, double u);

/// Grows the box at box (min, then w max values) to hold x; whether any value changed.
bool grow_box(float* box, std::size_t w, const float* x);

/// The box at box = the union of the extents (lmin, lmax) and (rmin, rmax); whether any value
/// changed.
bool rebuild_box(float* box, std::size_t w, const float* lmin, const float* lmax,
                 const float* rmin, const float* rmax);

/// The gaps of x (n values) to sixteen boxes with sides lo[b] and hi[b] into gaps[b]: per box
/// the terms max(min - v, v - max, +0.0) added in dimension order from 0.0, as the score walk
/// takes them for a self-consistent forest.
void ordered_gaps(const float* x, std::size_t n, const float* const* lo, const float* const* hi,
                  float* gaps);

/// What the cut search finds for the box with sides mn and mx extended by x (n values) and
/// the draw u.
enum class Located {
  /// x lies inside the box: no cut can separate it.
  kInside,
  /// x lies outside, and every span is 0.0: the search draws no cut.
  kNoSpan,
  /// The cut's dimension and its offset along that dimension's span, as locate_cut finds them
  /// from the spans' sum in dimension order.
  kFound,
  /// x lies outside, and the spans are such that the order of their sum matters: they are in
  /// spans, for the search in dimension order.
  kUndecided,
};

/// The spans of the box extended by x into spans (each in 32 bits, as the cut search takes
/// them), and where the draw u falls along them.
Located locate(const float* mn, const float* mx, const float* x, std::size_t n, double u,
               float* spans, std::size_t* dim, double* offset);

}  // namespace sixteen
}  // namespace ondrel::rcf
