// KeyedHash: the 64-bit hash, keyed by four words, that places items into sketch cells.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ondrel {

namespace detail {

/// The folded multiply: the low and the high half of the full 128-bit product, XORed.
constexpr std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

/// The little-endian word of `width` bytes at `data`, zero-extended.
constexpr std::uint64_t load_le(const unsigned char* data, std::size_t width) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < width; ++i) word |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  return word;
}

}  // namespace detail

/// A hashing state. Its steps are part of the saved state format (the keys are stored in the
/// detectors' documents), so they must never change: the same key and data give the same result
/// in every build and on every platform.
class KeyedHash {
 public:
  /// The four key words (k0, k1, k2, k3).
  using Key = std::array<std::uint64_t, 4>;

  /// Multiplier of every folded multiply (Knuth's MMIX linear congruential multiplier).
  static constexpr std::uint64_t kMultiplier = 0x5851F42D4C957F2DULL;
  /// Four consecutive words of the hexadecimal expansion of pi (fraction digits 65 to 128), one
  /// mixed into each key word so that an all-zero key still gives a non-degenerate state.
  static constexpr std::uint64_t kPi0 = 0x452821E638D01377ULL;
  static constexpr std::uint64_t kPi1 = 0xBE5466CF34E90C6CULL;
  static constexpr std::uint64_t kPi2 = 0xC0AC29B7C97C50DDULL;
  static constexpr std::uint64_t kPi3 = 0x3F84D5B5B5470917ULL;

  /// The key words pre-mixed once for the integer forms, which read only k0 and k1. The hot
  /// loops of the sketches keep one per stored key instead of rebuilding a state per hash.
  class PreparedKey {
   public:
    constexpr PreparedKey(std::uint64_t k0, std::uint64_t k1)
        : pad_(k0 ^ kPi0), buffer_(k1 ^ kPi1) {}
    constexpr explicit PreparedKey(const Key& key) : PreparedKey(key[0], key[1]) {}

    /// This key with `a` already absorbed: its hash of (b) or (b, c) equals this key's hash of
    /// (a, b) or (a, b, c), so a loop that varies only the last words pays for the prefix once.
    constexpr PreparedKey absorbed(std::uint64_t a) const {
      PreparedKey key = *this;
      key.buffer_ = absorb(buffer_, a);
      return key;
    }

    /// The hash of one, two or three absorbed words, in order.
    constexpr std::uint64_t hash(std::uint64_t a) const { return finish(absorb(buffer_, a)); }
    constexpr std::uint64_t hash(std::uint64_t a, std::uint64_t b) const {
      return finish(absorb(absorb(buffer_, a), b));
    }
    constexpr std::uint64_t hash(std::uint64_t a, std::uint64_t b, std::uint64_t c) const {
      return finish(absorb(absorb(absorb(buffer_, a), b), c));
    }

   private:
    static constexpr std::uint64_t absorb(std::uint64_t buffer, std::uint64_t x) {
      return detail::folded_multiply(x ^ buffer, kMultiplier);
    }
    constexpr std::uint64_t finish(std::uint64_t buffer) const {
      return std::rotl(detail::folded_multiply(buffer, pad_), static_cast<int>(buffer & 63));
    }

    /// k0 ^ kPi0.
    std::uint64_t pad_;
    /// k1 ^ kPi1, the state before the first absorbed word.
    std::uint64_t buffer_;
  };

  constexpr KeyedHash(std::uint64_t k0, std::uint64_t k1, std::uint64_t k2, std::uint64_t k3)
      : pad_(k0 ^ kPi0), buffer_(k1 ^ kPi1), extra0_(k2 ^ kPi2), extra1_(k3 ^ kPi3) {}
  constexpr explicit KeyedHash(const Key& key) : KeyedHash(key[0], key[1], key[2], key[3]) {}

  /// Absorbs one word; signed values enter as their two's-complement bit pattern.
  constexpr void write_u64(std::uint64_t x) {
    buffer_ = detail::folded_multiply(x ^ buffer_, kMultiplier);
  }

  /// Absorbs a byte string, its length first, then its bytes in 16-byte pairs of words.
  constexpr void write_bytes(std::span<const unsigned char> data) {
    const std::size_t n = data.size();
    const unsigned char* p = data.data();
    buffer_ = (buffer_ + static_cast<std::uint64_t>(n)) * kMultiplier;
    if (n > 16) {
      absorb_pair(detail::load_le(p + n - 16, 8), detail::load_le(p + n - 8, 8));
      for (std::size_t offset = 0; n - offset > 16; offset += 16) {
        absorb_pair(detail::load_le(p + offset, 8), detail::load_le(p + offset + 8, 8));
      }
    } else if (n > 8) {
      absorb_pair(detail::load_le(p, 8), detail::load_le(p + n - 8, 8));
    } else if (n >= 4) {
      absorb_pair(detail::load_le(p, 4), detail::load_le(p + n - 4, 4));
    } else if (n >= 2) {
      absorb_pair(detail::load_le(p, 2), p[n - 1]);
    } else if (n == 1) {
      absorb_pair(p[0], p[0]);
    } else {
      absorb_pair(0, 0);
    }
  }
  void write_bytes(std::string_view text) {
    write_bytes(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                               text.size()));
  }

  /// The result; the state is left as it was, so more data may still be absorbed.
  constexpr std::uint64_t finish() const {
    return std::rotl(detail::folded_multiply(buffer_, pad_), static_cast<int>(buffer_ & 63));
  }

  /// The hash of a text: its bytes, then the terminator word 0xFF (so that the empty text still
  /// differs from no text at all).
  static std::uint64_t hash_str(const Key& key, std::string_view text) {
    KeyedHash state(key);
    state.write_bytes(text);
    state.write_u64(0xFF);
    return state.finish();
  }

  /// The integer forms: the words absorbed in order under the key words k0 and k1.
  static constexpr std::uint64_t hash_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t a) {
    return PreparedKey(k0, k1).hash(a);
  }
  static constexpr std::uint64_t hash_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t a,
                                          std::uint64_t b) {
    return PreparedKey(k0, k1).hash(a, b);
  }
  static constexpr std::uint64_t hash_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t a,
                                          std::uint64_t b, std::uint64_t c) {
    return PreparedKey(k0, k1).hash(a, b, c);
  }

 private:
  constexpr void absorb_pair(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t mixed = detail::folded_multiply(a ^ extra0_, b ^ extra1_);
    buffer_ = std::rotl((buffer_ + pad_) ^ mixed, 23);
  }

  /// k0 ^ kPi0, added before each pair and multiplied in by finish.
  std::uint64_t pad_;
  /// The running state.
  std::uint64_t buffer_;
  /// k2 ^ kPi2, mixed into the first word of each pair.
  std::uint64_t extra0_;
  /// k3 ^ kPi3, mixed into the second word of each pair.
  std::uint64_t extra1_;
};

}  // namespace ondrel
