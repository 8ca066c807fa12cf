// The score walk's gaps of four self-consistent boxes eight dimensions at a time, for processors
// with AVX2: the same values, bit for bit, as the four-lane form they stand in for.
#pragma once

#include <cstddef>

#include "forest/kernels/four_lanes.hpp"

namespace ondrel::rcf::eight {

/// gaps_of_four_from<true> from 0.0 with eight-lane vectors: the same operations lane by lane,
/// eight dimensions of the four boxes at a time, each box's terms still added one after the
/// other in dimension order. Call it only on LanePath::kEight, which lane_path_available must
/// allow.
lanes::F4 ordered_gaps_of_four(const float* x, std::size_t n, const float* const* lo,
                               const float* const* hi);

}  // namespace ondrel::rcf::eight
