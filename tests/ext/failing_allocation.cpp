// The failing allocator wrapped around the interpreter's own.
#include "failing_allocation.hpp"

#include <atomic>
#include <cstddef>
#include <iterator>

#include "python/binding/python.hpp"

namespace ondrel::testing {

namespace {

constexpr PyMemAllocatorDomain kDomains[] = {PYMEM_DOMAIN_OBJ, PYMEM_DOMAIN_MEM};

/// The interpreter's allocators, one per domain of kDomains, while the wrappers are in place.
PyMemAllocatorEx wrapped[2];

/// The size from which the next request fails; 0 once it has failed (or when none is armed).
std::atomic<std::size_t> failing_from{0};

bool fails(std::size_t size) {
  std::size_t from = failing_from.load();
  while (from != 0 && size >= from) {
    if (failing_from.compare_exchange_weak(from, 0)) return true;
  }
  return false;
}

void* wrapped_malloc(void* context, std::size_t size) {
  auto* inner = static_cast<PyMemAllocatorEx*>(context);
  return fails(size) ? nullptr : inner->malloc(inner->ctx, size);
}

void* wrapped_calloc(void* context, std::size_t count, std::size_t size) {
  auto* inner = static_cast<PyMemAllocatorEx*>(context);
  std::size_t total = 0;
  const bool overflows = __builtin_mul_overflow(count, size, &total);
  return !overflows && fails(total) ? nullptr : inner->calloc(inner->ctx, count, size);
}

void* wrapped_realloc(void* context, void* block, std::size_t size) {
  auto* inner = static_cast<PyMemAllocatorEx*>(context);
  return fails(size) ? nullptr : inner->realloc(inner->ctx, block, size);
}

void wrapped_free(void* context, void* block) {
  auto* inner = static_cast<PyMemAllocatorEx*>(context);
  inner->free(inner->ctx, block);
}

}  // namespace

FailingAllocation::FailingAllocation(std::size_t size) {
  for (std::size_t i = 0; i < std::size(kDomains); ++i) {
    PyMem_GetAllocator(kDomains[i], &wrapped[i]);
    PyMemAllocatorEx wrapper{&wrapped[i], wrapped_malloc, wrapped_calloc, wrapped_realloc,
                             wrapped_free};
    PyMem_SetAllocator(kDomains[i], &wrapper);
  }
  failing_from.store(size == 0 ? 1 : size);
}

FailingAllocation::~FailingAllocation() {
  failing_from.store(0);
  for (std::size_t i = 0; i < std::size(kDomains); ++i)
    PyMem_SetAllocator(kDomains[i], &wrapped[i]);
}

}  // namespace ondrel::testing
