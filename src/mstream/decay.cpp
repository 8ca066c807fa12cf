// decay_cells: the exact integer product, the plain pass over whole blocks, and the dispatch to
// the pass asked for.
#include "mstream/decay.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/error.hpp"
#include "common/processor.hpp"
#include "mstream/kernels/decay_passes.hpp"

namespace ondrel::mstream {
namespace {

using detail::kSign;
constexpr std::uint64_t kMantissa = 0x000FFFFFFFFFFFFFULL;
constexpr std::uint64_t kHidden = 0x0010000000000000ULL;
/// The exponent of the least subnormal, 2^-1074, as the scale of a mantissa word.
constexpr int kLeastExponent = -1074;

/// A finite double as mantissa * 2^exponent, the mantissa holding the hidden bit when normal.
struct Split {
  std::uint64_t mantissa;
  int exponent;
};

Split split(std::uint64_t bits) {
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & kMantissa;
  if (biased == 0) return {fraction, kLeastExponent};
  return {fraction | kHidden, biased - 1075};
}

int bit_length(unsigned __int128 v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  if (high != 0) return 128 - std::countl_zero(high);
  return 64 - std::countl_zero(static_cast<std::uint64_t>(v));
}

/// Cells of this many doubles are tested together and multiplied together when all are safe.
constexpr std::size_t kBlock = 8;

}  // namespace

double multiply_exact(double x, double y) {
  const auto bx = std::bit_cast<std::uint64_t>(x);
  const auto by = std::bit_cast<std::uint64_t>(y);
  if (((bx >> 52) & 0x7FF) == 0x7FF) return x * y;  // an infinity or NaN
  const std::uint64_t sign = (bx ^ by) & kSign;
  const Split a = split(bx);
  const Split b = split(by);
  if (a.mantissa == 0 || b.mantissa == 0) return std::bit_cast<double>(sign);
  const unsigned __int128 product = static_cast<unsigned __int128>(a.mantissa) * b.mantissa;
  const int exponent = a.exponent + b.exponent;
  // Keep 53 significant bits, or fewer where the result's last bit would fall below 2^-1074.
  const int length = bit_length(product);
  int shift = length - 53;
  if (kLeastExponent - exponent > shift) shift = kLeastExponent - exponent;
  std::uint64_t m = 0;
  if (shift <= 0) {
    m = static_cast<std::uint64_t>(product << -shift);
  } else if (shift < 128) {
    m = static_cast<std::uint64_t>(product >> shift);
    const unsigned __int128 rest = product & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (m & 1) != 0)) ++m;
  }
  int scale = exponent + shift;
  if (m == (kHidden << 1)) {
    m >>= 1;
    ++scale;
  }
  if (m == 0) return std::bit_cast<double>(sign);
  if (m < kHidden) return std::bit_cast<double>(sign | m);  // subnormal: scale is -1074
  const auto biased = static_cast<std::uint64_t>(scale + 1075);
  return std::bit_cast<double>(sign | (biased << 52) | (m & kMantissa));
}

namespace detail {

std::size_t decay_blocks_plain(double* p, std::size_t n, double factor, std::uint64_t safe_bits) {
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::uint64_t bits[kBlock];
    std::memcpy(bits, p + i, sizeof bits);
    bool slow = false;
    for (std::size_t l = 0; l < kBlock; ++l) slow |= in_band(bits[l], safe_bits);
    if (!slow) [[likely]] {
      for (std::size_t l = 0; l < kBlock; ++l) p[i + l] *= factor;
    } else {
      for (std::size_t l = 0; l < kBlock; ++l) decay_one(p[i + l], factor, safe_bits);
    }
  }
  return i;
}

}  // namespace detail

namespace {

using detail::kLeastWideFactor;
using detail::kMagnitude;

#if defined(__x86_64__) && defined(__GNUC__)
bool supports(DecayPath path) {
  const bool avx2 = cpu_has(Isa::kAvx2) && cpu_has(Isa::kFma);
  const bool avx512 = cpu_has(Isa::kAvx512f);
  switch (path) {
    case DecayPath::Plain:
    case DecayPath::Hardware:
      return true;
    case DecayPath::Avx2:
    case DecayPath::HardwareAvx2:
      return avx2;
    case DecayPath::Avx512:
      return avx512;
  }
  return false;
}

/// Runs a hardware pass over all cells and returns true, unless flush-to-zero or
/// denormals-are-zero is on; then `path` becomes the exact pass of the same instruction set.
bool multiply_all(DecayPath& path, std::span<double> cells, double factor) {
  if (path != DecayPath::Hardware && path != DecayPath::HardwareAvx2) return false;
  if (!detail::hardware_multiply_is_ieee()) {
    path = path == DecayPath::HardwareAvx2 ? DecayPath::Avx2 : DecayPath::Plain;
    return false;
  }
  if (path == DecayPath::HardwareAvx2) {
    detail::multiply_all_avx2(cells.data(), cells.size(), factor);
  } else {
    detail::multiply_all_plain(cells.data(), cells.size(), factor);
  }
  return true;
}
#else
bool supports(DecayPath path) { return path == DecayPath::Plain; }

bool multiply_all(DecayPath&, std::span<double>, double) { return false; }
#endif

std::size_t decay_blocks(DecayPath path, double* p, std::size_t n, double factor,
                         std::uint64_t safe_bits) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (factor >= kLeastWideFactor) {
    if (path == DecayPath::Avx512) return detail::decay_blocks_avx512(p, n, factor, safe_bits);
    if (path == DecayPath::Avx2) return detail::decay_blocks_avx2(p, n, factor, safe_bits);
  }
#endif
  return detail::decay_blocks_plain(p, n, factor, safe_bits);
}

}  // namespace

bool decay_path_available(DecayPath path) { return supports(path); }

void decay_cells(DecayPath path, std::span<double> cells, double factor) {
  ONDREL_CHECK(supports(path), "decay path not supported by this processor");
  if (multiply_all(path, cells, factor)) return;
  if (!std::isnormal(factor)) {
    // A factor of 0 or one already subnormal (a gap of thousands of ticks): every product is
    // formed exactly; this happens once for such a gap.
    for (double& c : cells) {
      if ((std::bit_cast<std::uint64_t>(c) & kMagnitude) != 0) c = multiply_exact(c, factor);
    }
    return;
  }
  // |c| >= 2^(-1022 - e), e the factor's exponent, keeps c and c * factor normal.
  const int factor_exponent =
      static_cast<int>((std::bit_cast<std::uint64_t>(factor) >> 52) & 0x7FF) - 1023;
  const auto safe_bits = static_cast<std::uint64_t>(1 - factor_exponent) << 52;
  double* p = cells.data();
  const std::size_t n = cells.size();
  for (std::size_t i = decay_blocks(path, p, n, factor, safe_bits); i < n; ++i) {
    detail::decay_one(p[i], factor, safe_bits);
  }
}

}  // namespace ondrel::mstream
