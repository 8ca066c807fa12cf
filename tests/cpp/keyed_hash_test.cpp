// KeyedHash vectors: every byte-length path, the integer forms and their pre-mixed keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/keyed_hash.hpp"

namespace ondrel {
namespace {

// A second, deliberately plain rendering of the hash (schoolbook 32-bit limbs for the product,
// byte-wise little-endian reads), so that a change to either rendering shows up as a mismatch.
namespace reference {

// This is a full 64-by-64-bit product built from four 32-bit partial products and folded as low
// half XOR high half. middle sums three values below 2^32, so it cannot overflow, and its upper
// bits carry into high. For a = b = 2^32 only p11 = 1 is nonzero, giving low 0, high 1 and result
// 1.
std::uint64_t fm(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  const std::uint64_t low = (middle << 32) | (p00 & 0xFFFFFFFFu);
  const std::uint64_t high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
  return low ^ high;
}

// Reducing r and returning x for 0 avoids a shift by 64, which C++ leaves undefined.
std::uint64_t rotl(std::uint64_t x, unsigned r) {
  r %= 64;
  return r == 0 ? x : (x << r) | (x >> (64 - r));
}

// Builds a little-endian word by walking from the last byte down; bytes {0x01, 0x02} with width 2
// give 0x0201. at() throws rather than reading past the end.
std::uint64_t le(const std::vector<unsigned char>& d, std::size_t at, std::size_t width) {
  std::uint64_t w = 0;
  for (std::size_t i = width; i-- > 0;) w = (w << 8) | d.at(at + i);
  return w;
}

// pad, extra0 and extra1 are fixed at construction as key words XOR constants; only buffer changes
// afterwards.
struct State {
  std::uint64_t pad, buffer, extra0, extra1;
  explicit State(const KeyedHash::Key& k)
      : pad(k[0] ^ 0x452821E638D01377ULL),
        buffer(k[1] ^ 0xBE5466CF34E90C6CULL),
        extra0(k[2] ^ 0xC0AC29B7C97C50DDULL),
        extra1(k[3] ^ 0x3F84D5B5B5470917ULL) {}
  void u64(std::uint64_t x) { buffer = fm(x ^ buffer, 0x5851F42D4C957F2DULL); }
  void pair(std::uint64_t a, std::uint64_t b) {
    buffer = rotl((buffer + pad) ^ fm(a ^ extra0, b ^ extra1), 23);
  }
  void bytes(const std::vector<unsigned char>& d) {
    const std::size_t n = d.size();
    // The length enters before any content: "ab" and "abb" both feed pair(le of "ab", 'b'), so
    // only the length keeps them apart.
    buffer = (buffer + n) * 0x5851F42D4C957F2DULL;
    if (n > 16) {
      // Above 16 bytes the last 16 go in first, then each full 16-byte block from the start while
      // more than 16 bytes remain. For n = 33 that is bytes 17-32, then 0-15 and 16-31. For n = 32
      // the loop stops after 0-15, so bytes 16-31 are covered only by the tail pair.
      pair(le(d, n - 16, 8), le(d, n - 8, 8));
      std::size_t offset = 0;
      while (n - offset > 16) {
        pair(le(d, offset, 8), le(d, offset + 8, 8));
        offset += 16;
      }
    } else if (n >= 9) {
      pair(le(d, 0, 8), le(d, n - 8, 8));
    } else if (n >= 4) {
      // From 4 to 8 bytes the first and last four are read, so n = 5 reads bytes 0-3 and 1-4 and
      // each middle byte is covered.
      pair(le(d, 0, 4), le(d, n - 4, 4));
    } else if (n >= 2) {
      pair(le(d, 0, 2), d[n - 1]);
    } else if (n == 1) {
      pair(d[0], d[0]);
    } else {
      // Even an empty text absorbs one pair, so it differs from a state that saw no bytes.
      pair(0, 0);
    }
  }
  // The rotation amount comes from the low six bits of buffer. Being const, finish may be called
  // repeatedly and writing may continue after it.
  std::uint64_t finish() const { return rotl(fm(buffer, pad), buffer & 63); }
};

}  // namespace reference

constexpr KeyedHash::Key kKey = {0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL,
                                 0x0F1E2D3C4B5A6978ULL, 0x8796A5B4C3D2E1F0ULL};
// This is 44 bytes, longer than the largest length case (33); doubled it gives the 88 bytes the
// influence test uses.
constexpr std::string_view kText = "The quick brown fox jumps over the lazy dog!";

std::vector<unsigned char> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Unlike hash_str, no terminating word follows the bytes.
std::uint64_t bytes_then_finish(const KeyedHash::Key& key, std::string_view s) {
  KeyedHash h(key);
  h.write_bytes(s);
  return h.finish();
}

struct LengthCase {
  std::size_t length;
  std::uint64_t after_bytes;  // write_bytes of the prefix, then finish
  std::uint64_t as_str;       // hash_str of the prefix
};

// Values from a separate script that follows the written steps (big-integer arithmetic).
constexpr LengthCase kLengthCases[] = {
    {0, 0xC9B7520BD8BEBED4ULL, 0x8F21F1D5C14256C4ULL},
    {1, 0xA6F8D05C313DF02FULL, 0x620F62F4BBDE75D5ULL},
    {2, 0x91507AA8A26E06EFULL, 0x16FD94180D6A2799ULL},
    {3, 0x183B77FD77A28F98ULL, 0x3C33769DE52C9D2DULL},
    {4, 0x1EFBC5FE5961CF72ULL, 0xDEDA0FFAA4268326ULL},
    {7, 0x10BD08AE898BD923ULL, 0x3055EC0625B8AE03ULL},
    {8, 0x80F7E4BC7DA8D169ULL, 0x12416A5036E48853ULL},
    {9, 0x0C37EEA88655682CULL, 0x809BA23D6D3EA655ULL},
    {16, 0xF59DE44403C9EB45ULL, 0xFD7A94E3CC00FC8AULL},
    {17, 0xAD1749B0CFC398B2ULL, 0x516B747BCC5ED832ULL},
    {32, 0xA8442B3213777B6AULL, 0xE1235F3F6934F149ULL},
    {33, 0xA808B20AE4F4A33BULL, 0x0C9EE65E4B60CDC5ULL},
};

TEST(KeyedHash, EveryByteLengthPathMatchesVectors) {
  for (const LengthCase& c : kLengthCases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    const std::string_view prefix = kText.substr(0, c.length);
    EXPECT_EQ(bytes_then_finish(kKey, prefix), c.after_bytes);
    EXPECT_EQ(KeyedHash::hash_str(kKey, prefix), c.as_str);

    reference::State r(kKey);
    r.bytes(bytes_of(prefix));
    EXPECT_EQ(r.finish(), c.after_bytes);
    // hash_str equals the same byte absorption followed by the word 0xFF. Since finish leaves the
    // state unchanged, one reference state serves for both values.
    r.u64(0xFF);
    EXPECT_EQ(r.finish(), c.as_str);
  }
}

TEST(KeyedHash, AgreesWithReferenceOverManyLengthsAndKeys) {
  std::string data;
  // Lengths 0 to 100 of these fixed bytes cross every branch and up to six 16-byte loop rounds (n
  // = 100 runs offsets 0 to 80).
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
  const KeyedHash::Key keys[] = {{0, 0, 0, 0}, kKey, {~0ULL, 1, ~0ULL, 2}};
  for (const auto& key : keys) {
    for (std::size_t n = 0; n <= data.size(); ++n) {
      SCOPED_TRACE("length " + std::to_string(n));
      const std::string_view prefix = std::string_view(data).substr(0, n);
      reference::State r(key);
      r.bytes(bytes_of(prefix));
      r.u64(0xFF);
      EXPECT_EQ(KeyedHash::hash_str(key, prefix), r.finish());
    }
  }
}

// Every byte must reach the result: a change of any single byte changes the hash, including the
// bytes that only the tail pair of a long text covers and the middle bytes of a 4 to 8 byte text.
TEST(KeyedHash, EveryByteInfluencesTheResult) {
  const std::string text = std::string(kText) + std::string(kText);
  // Lengths sit on both sides of each branch boundary and on multiples of 16, where some bytes are
  // read only by the tail pair.
  for (const std::size_t n : {1, 2, 3, 5, 8, 12, 16, 17, 31, 33, 47, 48, 49, 88}) {
    const std::string base = text.substr(0, n);
    ASSERT_EQ(base.size(), n);
    const std::uint64_t h = KeyedHash::hash_str(kKey, base);
    for (std::size_t i = 0; i < n; ++i) {
      std::string changed = base;
      changed[i] ^= 0x01;
      EXPECT_NE(KeyedHash::hash_str(kKey, changed), h) << "length " << n << " byte " << i;
    }
  }
}

TEST(KeyedHash, EmptyNameIsNeitherAMissingNameNorOneZeroByte) {
  const KeyedHash::Key zero = {0, 0, 0, 0};
  const std::uint64_t empty = KeyedHash::hash_str(zero, "");
  EXPECT_EQ(empty, 0x18DFC837B373A2FCULL);
  EXPECT_EQ(KeyedHash::hash_str(zero, std::string_view("\0", 1)), 0x84FA9D577499E45AULL);
  KeyedHash missing(zero);
  missing.write_u64(0xFF);
  // A state given only the terminating word, with no byte pass, must differ from the empty name.
  EXPECT_NE(missing.finish(), empty);
}

TEST(KeyedHash, FinishLeavesTheStateAsItWas) {
  KeyedHash h(kKey);
  h.write_bytes(kText);
  const std::uint64_t first = h.finish();
  // Repeating finish, then continuing with 0xFF to reach hash_str, shows finish did not alter the
  // state. The four-word and array constructors must build the same state.
  EXPECT_EQ(h.finish(), first);
  h.write_u64(0xFF);
  EXPECT_EQ(h.finish(), KeyedHash::hash_str(kKey, kText));
  EXPECT_EQ(KeyedHash(kKey[0], kKey[1], kKey[2], kKey[3]).finish(), KeyedHash(kKey).finish());
}

struct IntegerCase {
  std::uint64_t k0, k1;
  std::vector<std::uint64_t> words;
  std::uint64_t expected;  // from the same separate script
};

TEST(KeyedHash, IntegerFormsMatchVectors) {
  const IntegerCase cases[] = {
      {0, 0, {0}, 0x8F1F401CFB783995ULL},
      {7, 3, {static_cast<std::uint64_t>(std::int64_t{-1})}, 0x45222132F542521BULL},
      {kKey[0], kKey[1], {11, 22}, 0x8131493FAF7CF85BULL},
      {kKey[0], kKey[1], {11, 22, 33}, 0x41105170EFA6532DULL},
  };
  for (const IntegerCase& c : cases) {
    const KeyedHash::PreparedKey prepared(c.k0, c.k1);
    KeyedHash state(c.k0, c.k1, 0x1111, 0x2222);  // the last two key words play no part
    // The reference's u64 reads only buffer (from k1) and its finish only pad (from k0), so
    // agreement shows the last two words are ignored.
    reference::State r({c.k0, c.k1, 0, 0});
    for (const std::uint64_t w : c.words) {
      state.write_u64(w);
      r.u64(w);
    }
    EXPECT_EQ(state.finish(), c.expected);
    EXPECT_EQ(r.finish(), c.expected);
    // Each precomputed or one-call form must match the word-by-word state for any split between
    // absorbed() leading words and hash() trailing words.
    const auto& w = c.words;
    if (w.size() == 1) {
      EXPECT_EQ(prepared.hash(w[0]), c.expected);
      EXPECT_EQ(KeyedHash::hash_u64(c.k0, c.k1, w[0]), c.expected);
    } else if (w.size() == 2) {
      EXPECT_EQ(prepared.hash(w[0], w[1]), c.expected);
      EXPECT_EQ(prepared.absorbed(w[0]).hash(w[1]), c.expected);
      EXPECT_EQ(KeyedHash::hash_u64(c.k0, c.k1, w[0], w[1]), c.expected);
    } else {
      EXPECT_EQ(prepared.hash(w[0], w[1], w[2]), c.expected);
      EXPECT_EQ(prepared.absorbed(w[0]).absorbed(w[1]).hash(w[2]), c.expected);
      EXPECT_EQ(prepared.absorbed(w[0]).hash(w[1], w[2]), c.expected);
      EXPECT_EQ(KeyedHash::hash_u64(c.k0, c.k1, w[0], w[1], w[2]), c.expected);
      EXPECT_EQ(KeyedHash::PreparedKey(KeyedHash::Key{c.k0, c.k1, 5, 6}).hash(w[0], w[1], w[2]),
                c.expected);
    }
  }
  // hash_u64 works in a constant expression, and its compile-time value equals the first runtime
  // vector.
  static_assert(KeyedHash::hash_u64(0, 0, 0) == 0x8F1F401CFB783995ULL);
}

TEST(KeyedHash, ExchangingSecondKeyWordAndValueKeepsTheHash) {
  const std::uint64_t values[] = {0, 1, 42, 0x8000000000000000ULL, ~0ULL, 0x0123456789ABCDEFULL};
  for (const std::uint64_t k0 : {0ULL, 99ULL, 0xDEADBEEFCAFEF00DULL}) {
    for (const std::uint64_t k1 : values) {
      for (const std::uint64_t x : values) {
        // In the reference a lone word enters only as x ^ buffer, where buffer starts as k1 XOR a
        // constant and pad depends only on k0. k1 and x therefore combine through a commutative
        // XOR.
        EXPECT_EQ(KeyedHash::hash_u64(k0, k1, x), KeyedHash::hash_u64(k0, x, k1));
      }
    }
  }
  // The order of the absorbed words matters.
  EXPECT_NE(KeyedHash::hash_u64(1, 2, 3, 4), KeyedHash::hash_u64(1, 2, 4, 3));
  EXPECT_NE(KeyedHash::hash_u64(1, 2, 3, 4, 5), KeyedHash::hash_u64(1, 2, 3, 5, 4));
}

}  // namespace
}  // namespace ondrel
