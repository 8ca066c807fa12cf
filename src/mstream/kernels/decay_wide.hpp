// The exact pass of decay_cells in vector registers, written once for every register width: the
// file of a width compiles it for that instruction set and gives the width's instructions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mstream/kernels/decay_passes.hpp"

namespace ondrel::mstream::detail {

// A width W holds kLanes cells to a register and names the types of a register as 64-bit
// integers (Bits) and as doubles (Doubles) and of a set of its lanes (Mask); its operations are
// named for what they do: broadcast, load, store, store_lanes (the lanes of a mask only),
// as_doubles, as_bits, bit_and, bit_or, and_not (~a & b), keep and clear (the lanes of a mask
// and the others, the rest zero), add, subtract, multiply, multiply_subtract (a * b - c rounded
// once), round_to_nearest, round_down, greater (signed for Bits), less, equal, at_least, select
// (of a mask's lanes from the first operand, the others from the second), either, none, and
// disjoint (no bit in both).

/// The constants of one pass.
template <class W>
struct WideConstants {
  /// The decay factor in every lane.
  typename W::Doubles factor;
  /// Every bit but the sign.
  typename W::Bits magnitude;
  /// 2^63 - 1: added to a magnitude, moves 0 to the top of the signed range and every other
  /// magnitude below it in order, so that 0 < m < safe_bits is one signed comparison.
  typename W::Bits offset;
  /// safe_bits + 2^63 - 1: the band's upper end, moved the same way.
  typename W::Bits limit;

  WideConstants(double f, std::uint64_t safe_bits)
      : factor(W::broadcast(f)),
        magnitude(W::broadcast(kMagnitude)),
        offset(W::broadcast(std::uint64_t{0x7FFFFFFFFFFFFFFF})),
        limit(W::broadcast(safe_bits + std::uint64_t{0x7FFFFFFFFFFFFFFF})) {}
};

/// The lanes of a register whose cells lie in the band.
template <class W>
[[gnu::always_inline]] inline typename W::Mask band_of(const WideConstants<W>& w,
                                                       typename W::Bits bits) {
  return W::greater(w.limit, W::add(W::bit_and(bits, w.magnitude), w.offset));
}

/// The exact products of the band lanes `band` of a register (other lanes give unused values),
/// without a subnormal operand anywhere: each magnitude is scaled by 2^1074 into an exact
/// normal X (an integer conversion for a subnormal, an exponent increase otherwise),
/// X * factor = P + err is split exactly by a fused multiply-add, and the result, on the grid of
/// 2^-1074 that is the integer grid of the scaled product, is P rounded to an integer with err
/// settling ties; a product of 2^52 and more (a normal result) is P itself scaled back.
template <class W>
[[gnu::always_inline]] inline typename W::Bits band_products(const WideConstants<W>& w,
                                                             typename W::Bits bits,
                                                             typename W::Mask band) {
  using Bits = typename W::Bits;
  using Doubles = typename W::Doubles;
  using Mask = typename W::Mask;
  // Lanes outside the band are cleared first: scaled up they could leave the exponent range and
  // make subnormal intermediate values, which the processor handles slowly.
  const Bits mag = W::keep(band, W::bit_and(bits, w.magnitude));
  const Bits two52_bits = W::broadcast(std::uint64_t{0x4330000000000000});
  const Doubles two52 = W::as_doubles(two52_bits);
  const Bits scale = W::broadcast(std::uint64_t{1074} << 52);
  // Subnormal lanes: the mantissa word as a double; normal lanes: the exponent raised by 1074.
  const Doubles from_subnormal = W::subtract(W::as_doubles(W::bit_or(mag, two52_bits)), two52);
  const Doubles from_normal = W::as_doubles(W::add(mag, scale));
  const Mask subnormal = W::greater(W::broadcast(std::uint64_t{1} << 52), mag);
  const Doubles x = W::select(subnormal, from_subnormal, from_normal);
  const Doubles product = W::multiply(x, w.factor);
  const Doubles err = W::multiply_subtract(x, w.factor, product);
  // Round to an integer, ties to even; an exact half of P goes the way err points.
  const Doubles nearest = W::round_to_nearest(product);
  const Doubles below = W::round_down(product);
  const Mask half = W::equal(W::subtract(product, below), W::broadcast(0.5));
  const Doubles zero = W::broadcast(0.0);
  Doubles tie = W::select(W::greater(err, zero), W::add(below, W::broadcast(1.0)), nearest);
  tie = W::select(W::less(err, zero), below, tie);
  const Doubles rounded = W::select(half, tie, nearest);
  // The integer (at most 2^52, the smallest normal) is the result's bit pattern.
  const Bits grid = W::subtract(W::as_bits(W::add(rounded, two52)), two52_bits);
  const Bits normal = W::subtract(W::as_bits(product), scale);
  const Bits result = W::select(W::at_least(product, two52), normal, grid);
  return W::bit_or(result, W::and_not(w.magnitude, bits));
}

/// The pass, in chunks that stay in the first-level cache, sixteen cells to a test. A block of
/// zeros is left as it is and a block without band cells multiplied as it stands; in any other
/// block every cell is multiplied with its band lanes cleared, and each register that held band
/// cells is noted, without a branch. Then the noted registers take their exact products in one
/// tight loop. The factor must be at least 2^-900, so that the split of X * factor is exact.
template <class W>
[[gnu::always_inline]] inline std::size_t decay_blocks_wide(double* p, std::size_t n, double factor,
                                                      std::uint64_t safe_bits) {
  using Bits = typename W::Bits;
  using Mask = typename W::Mask;
  constexpr std::size_t kWide = 16;
  constexpr std::size_t kChunk = 512;
  constexpr std::size_t kRegisters = kWide / W::kLanes;
  const WideConstants<W> w(factor, safe_bits);
  Bits noted_bits[kChunk / W::kLanes];
  double* noted_at[kChunk / W::kLanes];
  std::size_t i = 0;
  while (i + kWide <= n) {
    const std::size_t whole = (n - i) / kWide * kWide;
    const std::size_t end = i + (whole < kChunk ? whole : kChunk);
    std::size_t noted = 0;
    for (; i < end; i += kWide) {
      Bits b[kRegisters];
      for (std::size_t k = 0; k < kRegisters; ++k) b[k] = W::load(p + i + W::kLanes * k);
      Bits any = b[0];
      for (std::size_t k = 1; k < kRegisters; ++k) any = W::bit_or(any, b[k]);
      if (W::disjoint(any, w.magnitude)) continue;
      Mask band[kRegisters];
      for (std::size_t k = 0; k < kRegisters; ++k) band[k] = band_of(w, b[k]);
      Mask slow = band[0];
      for (std::size_t k = 1; k < kRegisters; ++k) slow = W::either(slow, band[k]);
      if (W::none(slow)) [[likely]] {
        for (std::size_t k = 0; k < kRegisters; ++k) {
          W::store(p + i + W::kLanes * k, W::multiply(W::as_doubles(b[k]), w.factor));
        }
        continue;
      }
      for (std::size_t k = 0; k < kRegisters; ++k) {
        double* at = p + i + W::kLanes * k;
        W::store(at, W::multiply(W::as_doubles(W::clear(band[k], b[k])), w.factor));
        noted_bits[noted] = b[k];
        noted_at[noted] = at;
        noted += W::none(band[k]) ? 0 : 1;
      }
    }
    for (std::size_t k = 0; k < noted; ++k) {
      const Mask band = band_of(w, noted_bits[k]);
      W::store_lanes(noted_at[k], band, W::as_doubles(band_products(w, noted_bits[k], band)));
    }
  }
  return i;
}

}  // namespace ondrel::mstream::detail
