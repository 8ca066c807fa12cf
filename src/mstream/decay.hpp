// The decay of a count array by one factor, exact and fast when cells approach underflow.
#pragma once

#include <cstdint>
#include <span>

namespace ondrel::mstream {

/// The passes of a decay. The exact ones (Plain, Avx2, Avx512, by instruction set) leave zero
/// cells untouched and form the few products that reach or start in the subnormal range, which
/// some processors multiply through a slow microcode assist, in integer arithmetic. The hardware
/// ones (Hardware, HardwareAvx2) multiply every cell as it stands, for processors that handle
/// subnormals at full speed; while the thread's flush-to-zero or denormals-are-zero mode is on,
/// which would change those products, they run the exact pass of their instruction set instead.
enum class DecayPath { Plain, Avx2, Avx512, Hardware, HardwareAvx2 };

/// True when this processor runs `path`.
bool decay_path_available(DecayPath path);

/// The pass for this processor: of the widest exact pass and the widest hardware pass it has,
/// the one that decays a fixed block with subnormal cells sooner (only the exact passes where the
/// hardware ones are missing). The two are timed once, at the first call from any thread, as
/// cpu_has asks the processor once.
DecayPath chosen_decay_path();

/// Multiplies every cell by `factor` (a decay in [0, 1]) on `path`, which must be available,
/// each product rounded exactly as the IEEE multiply rounds it; the result is the same on every
/// path (tests run each one the processor has).
void decay_cells(DecayPath path, std::span<double> cells, double factor);

/// One product x * y, rounded to nearest even, computed in integer arithmetic; exact for every
/// finite x and every y in [0, 1].
double multiply_exact(double x, double y);

}  // namespace ondrel::mstream
