// PointWindow: reserving, growing and cycling the ring of points.
#include "onlineiforest/window.hpp"

#include <algorithm>

#include "common/checked_size.hpp"
#include "common/error.hpp"

namespace ondrel::oif {
namespace {

/// Values a new window reserves at most (256 KiB of floats): a default window of 2049 points of
/// up to 31 values is reserved whole, while a window_size of 2^40 takes memory only as points
/// come.
constexpr std::uint64_t kReservedValues = std::uint64_t{1} << 16;

}  // namespace

PointWindow::PointWindow(std::uint64_t dim, std::uint64_t slots) : dim_(dim) {
  slots_ = dim == 0 ? slots : std::min(slots, kReservedValues / dim);
  values_.resize(ondrel::detail::alloc_product(slots_, dim_));
}

void PointWindow::grow() {
  const std::uint64_t slots = slots_ == 0 ? 16 : ondrel::detail::alloc_product(slots_, 2);
  std::vector<float> values;
  const std::uint64_t count = ondrel::detail::alloc_product(slots, dim_);
  ondrel::detail::ensure_allocatable(values, count);
  values.resize(count);
  for (std::uint64_t k = 0; k < size_; ++k) {
    const std::span<const float> p = at(k);
    std::copy(p.begin(), p.end(), values.begin() + static_cast<std::ptrdiff_t>(k * dim_));
  }
  values_ = std::move(values);
  slots_ = slots;
  head_ = 0;
}

void PointWindow::push_back(std::span<const float> p) {
  ONDREL_CHECK(p.size() == dim_, "window point has the window's width");
  if (size_ == slots_) grow();
  const std::uint64_t s = slot(size_);
  std::copy(p.begin(), p.end(), values_.begin() + static_cast<std::ptrdiff_t>(s * dim_));
  ++size_;
}

void PointWindow::pop_front() {
  ONDREL_CHECK(size_ > 0, "window just exceeded capacity");
  head_ = head_ + 1 == slots_ ? 0 : head_ + 1;
  --size_;
}

}  // namespace ondrel::oif
