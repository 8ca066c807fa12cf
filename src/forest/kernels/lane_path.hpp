// LanePath: which vector kernels a self-consistent forest's update and score walk take for its
// boxes and gaps, and the widest one this processor runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ondrel::rcf {

/// The kernels of a self-consistent forest's boxes and gaps. Every path gives the same bits;
/// a forest takes the widest one the processor runs, and tests set each narrower one.
enum class LanePath : std::uint8_t {
  /// Four lanes, in the vector code every processor runs.
  kFour,
  /// The score walk's gaps eight dimensions at a time (AVX2); boxes as kFour.
  kEight,
  /// Boxes of sixteen or more dimensions, and the score walk's gaps, sixteen lanes at a time
  /// (AVX-512F).
  kSixteen,
};

/// Whether this processor runs path.
bool lane_path_available(LanePath path);

/// The widest path this processor runs.
LanePath widest_lane_path();

/// Whether boxes of width w take the sixteen-lane kernels on path.
inline bool sixteen_lanes_for(LanePath path, std::size_t w) {
  return path == LanePath::kSixteen && w >= 16;
}

}  // namespace ondrel::rcf
