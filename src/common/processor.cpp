// cpu_has: the processor's answers, asked once.
#include "common/processor.hpp"

namespace ondrel {
namespace {

struct Features {
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
};

Features ask_processor() {
  Features f;
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2") != 0;
  f.fma = __builtin_cpu_supports("fma") != 0;
  f.avx512f = __builtin_cpu_supports("avx512f") != 0;
#endif
  return f;
}

}  // namespace

bool cpu_has(Isa isa) {
  // A function-local static: initialised once, the other threads waiting for it.
  static const Features features = ask_processor();
  switch (isa) {
    case Isa::kAvx2: return features.avx2;
    case Isa::kFma: return features.fma;
    case Isa::kAvx512f: return features.avx512f;
  }
  return false;
}

}  // namespace ondrel
