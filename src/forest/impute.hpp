// The median of imputation: selection in the IEEE total order of 32-bit floats.
#pragma once

#include <span>

namespace ondrel::rcf {

/// The median of values (at least one) in the IEEE total order (-0.0 before +0.0): the middle
/// element for an odd count, else the mean of the two middle ones, formed in 64 bits and rounded
/// once, so that two large finite values do not overflow. Reorders values.
float median_total_order(std::span<float> values);

}  // namespace ondrel::rcf
