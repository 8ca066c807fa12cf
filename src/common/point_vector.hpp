// PointVector: one observation of a numeric detector, already rounded to 32-bit floats.
#pragma once

#include <vector>

namespace ondrel {

using PointVector = std::vector<float>;

}  // namespace ondrel
