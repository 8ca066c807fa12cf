// The signs of the sparse random projection, by hash.
//
// The projection is the sparse random projection of Achlioptas, "Database-friendly random
// projections" (PODS 2001): entries +sqrt(3), 0, -sqrt(3) with probabilities 1/6, 2/3, 1/6 keep
// distances in expectation, and here each entry is a keyed hash of the feature's name, so a
// feature never seen before still has its fixed column.
#pragma once

#include <cstdint>

namespace ondrel::fs {

/// The double nearest to sqrt(3).
inline constexpr double kSqrt3 = 1.7320508075688772;
/// Sign by hash modulo 6. Adding a zero sign is exact and changes no coordinate: coordinates
/// start at +0.0 and a sum of doubles is -0.0 only when both terms are.
inline constexpr double kSigns[6] = {kSqrt3, -kSqrt3, 0.0, 0.0, 0.0, 0.0};

/// The sign of a coordinate whose keyed hash is h.
inline double sign_of(std::uint64_t h) { return kSigns[h % 6]; }

}  // namespace ondrel::fs
