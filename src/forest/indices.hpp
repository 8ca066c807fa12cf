// The index type of points and node slots, and the value that stands for "none".
#pragma once

#include <cstddef>
#include <cstdint>

namespace ondrel::rcf {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "64-bit sizes are assumed");

/// No node: the root of an empty tree.
inline constexpr std::uint64_t kNoNode = 18446744073709551615ULL;
/// No point: a sampler slot never filled.
inline constexpr std::uint64_t kNoPoint = 18446744073709551615ULL;

}  // namespace ondrel::rcf
