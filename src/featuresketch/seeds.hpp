// Seed4 and ProjectionSeeds: the stored keys of the feature sketch's keyed hashes.
#pragma once

#include <cstdint>

#include "common/keyed_hash.hpp"
#include "common/rng.hpp"

namespace ondrel::fs {

/// The four key words of one KeyedHash, in order; written as a JSON array of four integers.
struct Seed4 {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
  std::uint64_t k3 = 0;

  /// Four consecutive outputs of `g`, k0 first.
  static Seed4 draw(Xoshiro256PlusPlus& g) {
    Seed4 seed;
    seed.k0 = g.next_u64();
    seed.k1 = g.next_u64();
    seed.k2 = g.next_u64();
    seed.k3 = g.next_u64();
    return seed;
  }

  KeyedHash::Key key() const { return {k0, k1, k2, k3}; }
  /// The key pre-mixed for the integer forms, which read k0 and k1 only.
  KeyedHash::PreparedKey prepared() const { return KeyedHash::PreparedKey(k0, k1); }

  friend bool operator==(const Seed4&, const Seed4&) = default;
};

/// The keys of the two projections: `value` and `presence` key the sign hashes, `feature_lo` and
/// `feature_hi` the two hashes of a feature name.
struct ProjectionSeeds {
  /// Key of the value projection's sign hashes.
  Seed4 value;
  /// Key of the presence projection's sign hashes.
  Seed4 presence;
  /// Key of a feature name's first hash.
  Seed4 feature_lo;
  /// Key of a feature name's second hash.
  Seed4 feature_hi;

  friend bool operator==(const ProjectionSeeds&, const ProjectionSeeds&) = default;
};

}  // namespace ondrel::fs
