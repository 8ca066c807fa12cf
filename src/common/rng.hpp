// Xoshiro256PlusPlus, its SplitMix64 and operating-system seeding, and the draw conversions.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <source_location>

#include "common/error.hpp"

namespace ondrel {

/// The xoshiro256++ generator (Blackman and Vigna, "Scrambled linear pseudorandom number
/// generators", 2018).
struct Xoshiro256PlusPlus {
  /// The four state words s[0] to s[3].
  std::array<std::uint64_t, 4> s{};

  std::uint64_t next_u64() {
    const std::uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }

  /// The state expanded from one word with SplitMix64 (Steele, Lea and Flood, 2014).
  static Xoshiro256PlusPlus seed_with_splitmix64(std::uint64_t x) {
    Xoshiro256PlusPlus g;
    for (std::uint64_t k = 1; k <= 4; ++k) {
      std::uint64_t z = x + k * 0x9E3779B97F4A7C15ULL;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      g.s[k - 1] = z ^ (z >> 31);
    }
    return g;
  }

  /// The state filled from 32 bytes of getentropy; an all-zero fill is replaced by the SplitMix64
  /// state of 0. A failing entropy source is an internal failure reported at `where`, the
  /// detector code that asked for the seed.
  static Xoshiro256PlusPlus from_os_entropy(
      std::source_location where = std::source_location::current());
  /// The same from given bytes (the part of from_os_entropy after the system call).
  static Xoshiro256PlusPlus from_entropy_bytes(const std::array<unsigned char, 32>& bytes);

  friend bool operator==(const Xoshiro256PlusPlus&, const Xoshiro256PlusPlus&) = default;
};

/// The caller's seed, or the first output of an entropy-seeded generator when there is none.
inline std::uint64_t resolve_seed(std::optional<std::uint64_t> seed,
                                  std::source_location where = std::source_location::current()) {
  if (seed) return *seed;
  return Xoshiro256PlusPlus::from_os_entropy(where).next_u64();
}

/// A double in [0, 1): the top 53 bits scaled by 2^-53.
inline double uniform_unit_f64(Xoshiro256PlusPlus& g) {
  return static_cast<double>(g.next_u64() >> 11) * 0x1.0p-53;
}

/// A double in [low, high) from the [1, 2) bit pattern; the range must be non-empty and finite.
inline double uniform_range_f64(Xoshiro256PlusPlus& g, double low, double high) {
  const double width = high - low;
  ONDREL_CHECK(low < high && std::isfinite(width), "uniform_range_f64: invalid range");
  const double unit = std::bit_cast<double>((g.next_u64() >> 12) | 0x3FF0000000000000ULL) - 1.0;
  return unit * width + low;
}

/// A float in [0, 1) from the [1, 2) bit pattern of a 32-bit float.
inline float uniform_unit_f32(Xoshiro256PlusPlus& g) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(g.next_u64() >> 41) | 0x3F800000U) - 1.0f;
}

/// A float in [low, high), computed in 32-bit arithmetic; a non-finite width is an internal failure.
inline float uniform_range_f32(Xoshiro256PlusPlus& g, float low, float high) {
  const float width = high - low;
  ONDREL_CHECK(std::isfinite(width), "uniform_range_f32: non-finite range");
  return uniform_unit_f32(g) * width + low;
}

/// x mod n, without rejection; n must be positive.
inline std::uint64_t uniform_below(Xoshiro256PlusPlus& g, std::uint64_t n) {
  ONDREL_CHECK(n > 0, "uniform_below: empty range");
  return g.next_u64() % n;
}

/// One standard normal value by the 256-layer ziggurat method (Marsaglia and Tsang, 2000), with
/// the tables of ziggurat_tables.hpp and Marsaglia's tail algorithm beyond R.
double standard_normal(Xoshiro256PlusPlus& g);

/// Lemire's widening-multiply draw in [0, n) with at most one extra output to settle the carry.
inline std::uint64_t uniform_below_widening(Xoshiro256PlusPlus& g, std::uint64_t n) {
  ONDREL_CHECK(n > 0, "uniform_below_widening: empty range");
  if (n < (1ULL << 32)) {
    const std::uint64_t y = g.next_u64() >> 32;
    const std::uint64_t m = y * n;
    std::uint64_t result = m >> 32;
    const std::uint64_t low = m & 0xFFFFFFFFULL;
    if (low > (1ULL << 32) - n) {
      const std::uint64_t y2 = g.next_u64() >> 32;
      const std::uint64_t carry = (y2 * n) >> 32;
      if (low + carry > 0xFFFFFFFFULL) result += 1;
    }
    return result;
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(g.next_u64()) * n;
  std::uint64_t result = static_cast<std::uint64_t>(m >> 64);
  const std::uint64_t low = static_cast<std::uint64_t>(m);
  if (low > 0ULL - n) {
    const unsigned __int128 m2 = static_cast<unsigned __int128>(g.next_u64()) * n;
    const std::uint64_t carry = static_cast<std::uint64_t>(m2 >> 64);
    if (low + carry < low) result += 1;
  }
  return result;
}

}  // namespace ondrel
