// Operating-system seeding of Xoshiro256PlusPlus and the ziggurat normal draw.
#include "common/rng.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <string>

#include "common/math/correctly_rounded.hpp"
#include "common/state_file.hpp"
#include "common/ziggurat_tables.hpp"

namespace ondrel {

Xoshiro256PlusPlus Xoshiro256PlusPlus::from_entropy_bytes(
    const std::array<unsigned char, 32>& bytes) {
  Xoshiro256PlusPlus g;
  bool all_zero = true;
  for (std::size_t w = 0; w < 4; ++w) {
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      const unsigned char byte = bytes[w * 8 + b];
      all_zero = all_zero && byte == 0;
      word |= static_cast<std::uint64_t>(byte) << (8 * b);
    }
    g.s[w] = word;
  }
  if (all_zero) return seed_with_splitmix64(0);
  return g;
}

Xoshiro256PlusPlus Xoshiro256PlusPlus::from_os_entropy(std::source_location where) {
  std::array<unsigned char, 32> bytes{};
  // Cleared first, so that a failure which sets no error number is told apart from one that does.
  errno = 0;
  const int rc = ::getentropy(bytes.data(), bytes.size());
  if (rc != 0) {
    const int code = errno;
    std::string detail;
    if (rc == -1 && code > 0) {
      // The same "{description} (os error {n})" text as every other operating-system failure.
      detail = io_error_display(FileError{FileError::Kind::Os, code});
    } else if (rc == -1) {
      detail = "errno: did not return a positive value (internal error code 1)";
    } else {
      detail = "unexpected situation (internal error code 2)";
    }
    internal_failure(where.file_name(), static_cast<int>(where.line()),
                     "operating system random source failed: " + detail);
  }
  return from_entropy_bytes(bytes);
}

namespace {

/// The start of the normal tail, X[1] of the tables.
constexpr double kZigguratR = 3.654152885361009;

/// [-1, 1): the top 52 bits as the mantissa of a double in [2, 4), minus 3.
double signed_unit_f64(std::uint64_t b) {
  return std::bit_cast<double>((b >> 12) | 0x4000000000000000ULL) - 3.0;
}

/// (0, 1): the top 52 bits as the mantissa of a double in [1, 2), minus 1 - 2^-53.
double open_unit_f64(std::uint64_t b) {
  return std::bit_cast<double>((b >> 12) | 0x3FF0000000000000ULL) - (1.0 - 0x1.0p-53);
}

}  // namespace

double standard_normal(Xoshiro256PlusPlus& g) {
  const auto& x_table = detail::kZigguratX;
  const auto& f_table = detail::kZigguratF;
  for (;;) {
    const std::uint64_t b = g.next_u64();
    const std::size_t i = static_cast<std::size_t>(b & 0xFF);
    const double u = signed_unit_f64(b);
    const double x = u * x_table[i];
    if (std::fabs(x) < x_table[i + 1]) return x;
    if (i == 0) {
      // The tail beyond R: Marsaglia's exponential rejection (1964).
      double xt = 0.0;
      for (;;) {
        const std::uint64_t a = g.next_u64();
        const std::uint64_t c = g.next_u64();
        xt = math::log(open_unit_f64(a)) / kZigguratR;
        const double y = math::log(open_unit_f64(c));
        if (!(-2.0 * y < xt * xt)) break;
      }
      return u < 0.0 ? xt - kZigguratR : kZigguratR - xt;
    }
    const double w = uniform_unit_f64(g);
    if (f_table[i + 1] + w * (f_table[i] - f_table[i + 1]) < math::exp(-x * x / 2.0)) return x;
  }
}

}  // namespace ondrel
