// Which vector instruction sets this processor runs, and the attributes of code compiled for one.
#pragma once

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
/// A helper of an AVX-512F kernel: compiled for AVX-512F and inlined into the kernel.
#define ONDREL_AVX512 __attribute__((target("avx512f"), always_inline)) inline
/// An AVX-512F kernel's entry, called only where cpu_has(Isa::kAvx512f).
#define ONDREL_AVX512_FN __attribute__((target("avx512f")))
#endif

namespace ondrel {

/// The instruction sets that kernels are compiled for beyond the baseline.
enum class Isa : std::uint8_t { kAvx2, kFma, kAvx512f };

/// Whether this processor runs isa. The processor is asked once, on the first call from any
/// thread; off x86-64 every answer is false.
bool cpu_has(Isa isa);

}  // namespace ondrel
