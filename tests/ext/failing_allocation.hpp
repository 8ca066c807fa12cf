// FailingAllocation: the interpreter's next allocation of a given size or more fails, as it does
// when memory runs out.
#pragma once

#include <cstddef>

namespace ondrel::testing {

/// For its scope, wraps the interpreter's object and memory allocators (the GIL held, or the only
/// thread running) so that the first request of at least `size` bytes returns null; every other
/// request goes through to them.
class FailingAllocation {
 public:
  explicit FailingAllocation(std::size_t size);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace ondrel::testing
