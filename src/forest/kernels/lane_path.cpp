// The lane paths this processor runs.
#include "forest/kernels/lane_path.hpp"

#include "common/processor.hpp"

namespace ondrel::rcf {

// kFour runs everywhere; each wider path depends on one instruction set that cpu_has reports.
bool lane_path_available(LanePath path) {
  switch (path) {
    case LanePath::kFour: return true;
    case LanePath::kEight: return cpu_has(Isa::kAvx2);
    case LanePath::kSixteen: return cpu_has(Isa::kAvx512f);
  }
  // Reached only for a value outside the three enumerators, which counts as unavailable.
  return false;
}

LanePath widest_lane_path() {
  // Checked widest first, so a processor reporting both AVX-512F and AVX2 gets kSixteen.
  if (lane_path_available(LanePath::kSixteen)) return LanePath::kSixteen;
  if (lane_path_available(LanePath::kEight)) return LanePath::kEight;
  return LanePath::kFour;
}

}  // namespace ondrel::rcf
