// PointWindow: the sliding window, a first-in first-out ring of points of one width.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ondrel::oif {

/// The most recent points, oldest first, held in one ring of `dim` values per slot. The ring
/// doubles its slots when full, so its room follows the points that arrive.
class PointWindow {
 public:
  PointWindow() = default;
  /// An empty window of points of `dim` values with room for up to `slots` points, fewer when
  /// that would take more than a modest amount of memory.
  PointWindow(std::uint64_t dim, std::uint64_t slots);

  std::uint64_t size() const { return size_; }
  std::uint64_t dim() const { return dim_; }
  /// Point k, counted from the oldest.
  std::span<const float> at(std::uint64_t k) const {
    return {values_.data() + slot(k) * dim_, static_cast<std::size_t>(dim_)};
  }
  std::span<const float> front() const { return at(0); }
  std::span<const float> back() const { return at(size_ - 1); }
  /// Appends a copy of p (dim values) after the newest point.
  void push_back(std::span<const float> p);
  /// Drops the oldest point.
  void pop_front();

 private:
  std::uint64_t slot(std::uint64_t k) const {
    const std::uint64_t s = head_ + k;
    return s >= slots_ ? s - slots_ : s;
  }
  void grow();

  /// Values per point.
  std::uint64_t dim_ = 0;
  /// Points the ring has room for.
  std::uint64_t slots_ = 0;
  /// Slot of the oldest point.
  std::uint64_t head_ = 0;
  /// Points held.
  std::uint64_t size_ = 0;
  /// slots_ * dim_ values.
  std::vector<float> values_;
};

}  // namespace ondrel::oif
