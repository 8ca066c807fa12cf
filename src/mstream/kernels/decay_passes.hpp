// The passes of decay_cells, exact over whole blocks or hardware over whole arrays, one per
// instruction set, and what they share.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "mstream/decay.hpp"

namespace ondrel::mstream::detail {

inline constexpr std::uint64_t kSign = 0x8000000000000000ULL;
inline constexpr std::uint64_t kMagnitude = ~kSign;
/// The least factor of the vector passes, so that their split of a scaled product by a fused
/// multiply-add is exact.
inline constexpr double kLeastWideFactor = 0x1.0p-900;

/// True when the cell with these bits lies in (-safe, safe) and is not zero: its product could
/// meet the subnormal range. Tested on the bits, since on some processors even comparing a
/// subnormal as a double takes the slow path.
inline bool in_band(std::uint64_t bits, std::uint64_t safe_bits) {
  return (bits & kMagnitude) - 1 < safe_bits - 1;
}

/// One cell. A cell in the band is replaced by 0 before the hardware multiply (whose result is
/// then discarded), so that no subnormal reaches a multiplier even on a mispredicted path; its
/// product is formed exactly instead.
inline void decay_one(double& c, double factor, std::uint64_t safe_bits) {
  const auto bits = std::bit_cast<std::uint64_t>(c);
  const bool band = in_band(bits, safe_bits);
  const double product = std::bit_cast<double>(band ? 0 : bits) * factor;
  c = band ? multiply_exact(c, factor) : product;
}

/// Each pass decays the whole blocks at the start of p[0, n) and returns how many cells it
/// covered; the rest go through decay_one.
std::size_t decay_blocks_plain(double* p, std::size_t n, double factor, std::uint64_t safe_bits);
#if defined(__x86_64__) && defined(__GNUC__)
std::size_t decay_blocks_avx2(double* p, std::size_t n, double factor, std::uint64_t safe_bits);
std::size_t decay_blocks_avx512(double* p, std::size_t n, double factor, std::uint64_t safe_bits);

/// True when the thread's flush-to-zero and denormals-are-zero modes are both off, so that the
/// hardware multiply is the IEEE multiply for subnormal operands and results too.
bool hardware_multiply_is_ieee();

/// Turns both modes off for the thread while it lives and puts the control word back after.
class IeeeSubnormals {
 public:
  IeeeSubnormals();
  ~IeeeSubnormals();
  IeeeSubnormals(const IeeeSubnormals&) = delete;
  IeeeSubnormals& operator=(const IeeeSubnormals&) = delete;

 private:
  unsigned saved_;
};

/// The hardware passes: every cell of p[0, n) multiplied by factor as it stands.
void multiply_all_plain(double* p, std::size_t n, double factor);
void multiply_all_avx2(double* p, std::size_t n, double factor);
#endif

}  // namespace ondrel::mstream::detail
