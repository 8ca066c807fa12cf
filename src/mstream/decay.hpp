// The decay of a count array by one factor, exact and fast when cells approach underflow.
#pragma once

#include <cstdint>
#include <span>

namespace ondrel::mstream {

/// Multiplies every cell by `factor` (a decay in [0, 1]), each product rounded exactly as the
/// hardware multiply rounds it. Zero cells stay zero untouched; the few products that reach
/// or start in the subnormal range, which processors multiply through a slow microcode assist,
/// are formed in integer arithmetic instead.
void decay_cells(std::span<double> cells, double factor);

/// The instruction sets a decay pass can use.
enum class DecayPath { Plain, Avx2, Avx512 };

/// True when this processor runs `path`.
bool decay_path_available(DecayPath path);

/// decay_cells on a given path, which must be available; the result is the same on every path
/// (tests run each one the processor has).
void decay_cells_on(DecayPath path, std::span<double> cells, double factor);

/// One product x * y, rounded to nearest even, computed in integer arithmetic; exact for every
/// finite x and every y in [0, 1].
double multiply_exact(double x, double y);

}  // namespace ondrel::mstream
