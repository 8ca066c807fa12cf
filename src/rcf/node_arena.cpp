// NodeArena allocation and release, and the boxes of nodes.
#include "rcf/node_arena.hpp"

#include <utility>

#include "rcf/point_store.hpp"

namespace ondrel::rcf {

// Reuses the most recently freed slot first, so slots come back in reverse order of freeing; only
// when none is free does the vector grow, and the new slot is the last index.
std::uint64_t NodeArena::alloc(Node node) {
  if (!free.empty()) {
    const std::uint64_t index = free.back();
    ONDREL_CHECK(index < nodes.size(), "node index out of range");
    free.pop_back();
    nodes[index].emplace(std::move(node));
    return index;
  }
  nodes.emplace_back(std::move(node));
  return nodes.size() - 1;
}

// get() rejects a freed slot, so freeing one twice is an internal failure; an internal node's box
// is moved to spare_boxes before the slot is emptied, so take_spare_box can reuse its storage.
void NodeArena::free_slot(std::uint64_t index) {
  Node& node = get(index);
  if (Node::Internal* in = node.as_internal()) spare_boxes.push_back(std::move(in->bbox));
  nodes[index].reset();
  free.push_back(index);
}

BoundingBox NodeArena::take_spare_box() {
  // With nothing spare, a default box is returned.
  if (spare_boxes.empty()) return BoundingBox{};
  BoundingBox box = std::move(spare_boxes.back());
  spare_boxes.pop_back();
  return box;
}

BoundingBox NodeArena::bbox_of(std::uint64_t index, const PointStore& store) const {
  const Node& node = get(index);
  if (const Node::Internal* in = node.as_internal()) return in->bbox;
  // A leaf has no stored box, so one is built from its point's row.
  return BoundingBox::from_point(store.row(node.leaf().point_idx));
}

void BoundingBox::extend_with_node(std::uint64_t slot, const NodeArena& arena,
                                   const PointStore& store) {
  const auto [lo, hi] = arena.extent_of(slot, store);
  // Changing min and max invalidates the cached range sum, so it is recomputed right after.
  extend_min_max(lo, hi);
  recompute_range_sum();
}

}  // namespace ondrel::rcf
