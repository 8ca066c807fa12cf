// Operating-system seeding of Xoshiro256PlusPlus.
#include "rng.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "state_file.hpp"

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

}  // namespace ondrel
