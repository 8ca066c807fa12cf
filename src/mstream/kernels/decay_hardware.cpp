// The hardware passes of decay_cells, one multiply per cell, and the test of the control word
// that keeps them IEEE.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include "mstream/kernels/decay_passes.hpp"

namespace ondrel::mstream::detail {
namespace {

/// The flush-to-zero (results) and denormals-are-zero (operands) bits of MXCSR. Code built with
/// fast-math sets both at load time, for the whole process.
constexpr unsigned kFlushBits = 0x8040;

}  // namespace

bool hardware_multiply_is_ieee() { return (_mm_getcsr() & kFlushBits) == 0; }

IeeeSubnormals::IeeeSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ & ~kFlushBits); }

IeeeSubnormals::~IeeeSubnormals() { _mm_setcsr(saved_); }

// The compiler vectorises both loops, to the baseline's registers and to AVX2's.

void multiply_all_plain(double* p, std::size_t n, double factor) {
  for (std::size_t i = 0; i < n; ++i) p[i] *= factor;
}

__attribute__((target("avx2,fma"))) void multiply_all_avx2(double* p, std::size_t n,
                                                           double factor) {
  for (std::size_t i = 0; i < n; ++i) p[i] *= factor;
}

}  // namespace ondrel::mstream::detail
#endif
