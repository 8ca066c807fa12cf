// The choice of the pass a detector decays on: the widest exact pass against the widest hardware
// pass, timed once on a fixed block whose products are subnormal.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "mstream/decay.hpp"
#include "mstream/kernels/decay_passes.hpp"

namespace ondrel::mstream {
namespace {

/// Cells of the timed block: 4 kB, in the first-level cache, a fraction of a microsecond for a
/// hardware pass where subnormals are cheap.
constexpr std::size_t kBlockCells = 512;
/// Rounds per pass, the two passes taking turns; each pass counts its fastest round, so that
/// an interrupt, a cold cache or a clock ramp must spoil every round of one pass to matter.
constexpr int kRounds = 5;
/// The decay of the timed passes (the default alpha).
constexpr double kFactor = 0.8;

/// Half zeros, as a sketch holds them; one subnormal in every four cells, so that every register
/// of four or more lanes meets one and each pass pays its whole cost of the subnormal range: a
/// microcode assist per register where the hardware takes one, the exact product in the exact
/// passes; the rest counts whose products stay normal.
std::array<double, kBlockCells> timed_block() {
  std::array<double, kBlockCells> block{};
  for (std::size_t i = 0; i < kBlockCells; ++i) {
    if (i % 4 == 1) {
      block[i] = std::bit_cast<double>(std::uint64_t{0x0008000000000000} + (i << 40));
    } else if (i % 4 == 3) {
      block[i] = static_cast<double>(1 + i % 7);
    }
  }
  return block;
}

DecayPath widest_exact() {
  if (decay_path_available(DecayPath::Avx512)) return DecayPath::Avx512;
  if (decay_path_available(DecayPath::Avx2)) return DecayPath::Avx2;
  return DecayPath::Plain;
}

#if defined(__x86_64__) && defined(__GNUC__)
DecayPath widest_hardware() {
  return decay_path_available(DecayPath::HardwareAvx2) ? DecayPath::HardwareAvx2
                                                       : DecayPath::Hardware;
}

/// Whether the widest hardware pass decays the block no slower than the widest exact pass.
/// Timed rather than read from the processor's name: what a subnormal operation costs differs
/// between designs of one vendor, no register tells it, and a virtual machine may name another
/// processor. Where it costs a microcode assist (a hundred cycles and more) the exact pass wins
/// several times over, where it costs nothing the hardware pass does, so that noise cannot turn
/// the choice; and as every pass gives the same bits, a wrong choice would cost only time.
/// Flush-to-zero and denormals-are-zero are off while timing, since a library that had turned
/// them on when this runs would make the hardware look fast where it is not.
bool hardware_pass_is_faster() {
  const std::array<DecayPath, 2> paths = {widest_exact(), widest_hardware()};
  std::array<double, 2> fastest = {std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::infinity()};
  const std::array<double, kBlockCells> block = timed_block();
  std::array<double, kBlockCells> work{};
  const detail::IeeeSubnormals ieee;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      work = block;
      const auto start = std::chrono::steady_clock::now();
      decay_cells(paths[k], work, kFactor);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      fastest[k] = std::min(fastest[k], took.count());
    }
  }
  return fastest[1] <= fastest[0];
}

/// The processor's answer, asked once: a function-local static, initialised on the first call,
/// the other threads waiting for it.
bool subnormals_are_cheap() {
  static const bool cheap = hardware_pass_is_faster();
  return cheap;
}
#endif

}  // namespace

DecayPath chosen_decay_path() {
#if defined(__x86_64__) && defined(__GNUC__)
  return subnormals_are_cheap() ? widest_hardware() : widest_exact();
#else
  return widest_exact();
#endif
}

}  // namespace ondrel::mstream
