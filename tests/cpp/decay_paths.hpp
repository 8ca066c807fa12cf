// The decay passes this processor runs, for the tests that run each one.
#pragma once

#include <vector>

#include "mstream/decay.hpp"

namespace ondrel::test_support {

/// Every pass this processor runs.
inline std::vector<mstream::DecayPath> available_decay_paths() {
  using mstream::DecayPath;
  std::vector<DecayPath> paths;
  for (const DecayPath path : {DecayPath::Plain, DecayPath::Avx2, DecayPath::Avx512,
                               DecayPath::Hardware, DecayPath::HardwareAvx2}) {
    if (mstream::decay_path_available(path)) paths.push_back(path);
  }
  return paths;
}

}  // namespace ondrel::test_support
