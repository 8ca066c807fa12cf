// NodeArena allocation and release, its box pool, and the document form of its nodes.
#include "forest/tree/node_arena.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/checked_size.hpp"
#include "forest/point_store.hpp"

namespace ondrel::rcf {
namespace {

/// The slot a new node goes to: the last freed one, or a new one at the end.
std::uint64_t take_slot(NodeArena& arena) {
  // Freed slots are reused last in, first out, so the slot freed most recently is handed out
  // first. The check stops a free list that names a live slot or an index past the end.
  if (!arena.free.empty()) {
    const std::uint64_t index = arena.free.back();
    ONDREL_CHECK(index < arena.slots.size() && arena.slots[index].kind == NodeKind::Freed,
                 "free names a slot that is not freed");
    arena.free.pop_back();
    return index;
  }
  // With no freed slot, the arena grows by one default record. Its kind stays Freed until the
  // caller sets it.
  arena.slots.emplace_back();
  return arena.slots.size() - 1;
}

/// A pool box for a new internal node: a spare one, or a new one at the end of the pool.
std::uint32_t take_box(NodeArena& arena) {
  if (!arena.spare_boxes.empty()) {
    const std::uint32_t box = arena.spare_boxes.back();
    arena.spare_boxes.pop_back();
    return box;
  }
  // alloc_product checks the multiplication. With width 3, per_box is 6, so a pool of 18 floats
  // holds boxes 0 to 2. The new box gets index 3, and the pool grows to 24 floats.
  const std::uint64_t per_box = ondrel::detail::alloc_product(arena.width, 2);
  // A width of 0 gives per_box 0, which would divide by zero. Count is set to 0 instead.
  const std::uint64_t count = per_box == 0 ? 0 : arena.boxes.size() / per_box;
  // The new index must fit the 32-bit box field of NodeSlot.
  ONDREL_CHECK(count < std::numeric_limits<std::uint32_t>::max(), "box pool index overflows u32");
  const std::uint64_t grown = ondrel::detail::alloc_product(count + 1, per_box);
  ondrel::detail::ensure_allocatable(arena.boxes, grown);
  arena.boxes.resize(grown);
  return static_cast<std::uint32_t>(count);
}

}  // namespace

void NodeArena::reserve(std::uint64_t n) {
  // Only the slots: the box pool grows with the internal nodes, as wide boxes could make a
  // reservation for every possible one far larger than the tree ever needs.
  ondrel::detail::ensure_allocatable(slots, n);
  slots.reserve(n);
}

std::uint64_t NodeArena::alloc_leaf(std::uint64_t point_idx, std::uint64_t mass) {
  const std::uint64_t index = take_slot(*this);
  NodeSlot& slot = slots[index];
  // Resetting to NodeSlot{} clears what an earlier occupant left, such as range_sum, right and
  // box.
  slot = NodeSlot{};
  slot.left = point_idx;
  slot.mass = mass;
  slot.kind = NodeKind::Leaf;
  return index;
}

std::uint64_t NodeArena::alloc_internal(std::uint64_t left, std::uint64_t right,
                                        std::uint64_t cut_dim, float cut_val, std::uint64_t mass) {
  ONDREL_CHECK(cut_dim < width, "cut dimension out of range");
  // The box's values are left as they were: stale ones from a spare box, or zeros from the resize.
  // The caller writes them.
  const std::uint32_t box = take_box(*this);
  const std::uint64_t index = take_slot(*this);
  // The reference is taken only after take_slot, since growing slots may move the records.
  NodeSlot& slot = slots[index];
  slot = NodeSlot{};
  slot.left = left;
  slot.right = right;
  slot.mass = mass;
  slot.cut_val = cut_val;
  slot.cut_dim = static_cast<std::uint32_t>(cut_dim);
  slot.box = box;
  slot.kind = NodeKind::Internal;
  return index;
}

void NodeArena::free_slot(std::uint64_t index) {
  NodeSlot& node = get(index);
  // Only the pool index goes back to spare_boxes; the box's values stay. get rejects a slot that
  // is already freed, so freeing it twice fails the check.
  if (node.is_internal()) spare_boxes.push_back(node.box);
  node.kind = NodeKind::Freed;
  free.push_back(index);
}

Node NodeArena::node(std::uint64_t index) const {
  const NodeSlot& slot = get(index);
  if (slot.is_leaf()) return Node{NodeLeaf{slot.point_idx(), slot.mass}};
  // The stored range_sum is copied out with the box, not recomputed.
  const auto lo = box_min(slot);
  const auto hi = box_max(slot);
  return Node{NodeInternal{slot.left, slot.right, slot.cut_dim, slot.cut_val, slot.mass,
                           BoundingBox{{lo.begin(), lo.end()}, {hi.begin(), hi.end()},
                                       slot.range_sum}}};
}

void NodeArena::adopt_document(std::uint64_t box_width) {
  width = box_width;
  slots.clear();
  boxes.clear();
  spare_boxes.clear();
  ondrel::detail::ensure_allocatable(slots, document.size());
  // Document cell i becomes slot i. Empty cells stay default records of kind Freed.
  slots.resize(document.size());
  std::uint64_t internals = 0;
  // Each present internal cell adds 1 (the bool converts to 0 or 1), so the pool is sized once and
  // exactly. With width 4 and 10 internal nodes, it holds 80 floats.
  for (const std::optional<Node>& cell : document) internals += cell && cell->is_internal();
  boxes.resize(ondrel::detail::alloc_product(ondrel::detail::alloc_product(box_width, 2), internals));
  // Boxes are numbered in document order, 0 up to the internal count minus 1, so none are spare.
  std::uint64_t next_box = 0;
  for (std::uint64_t i = 0; i < document.size(); ++i) {
    const std::optional<Node>& cell = document[i];
    if (!cell) continue;
    NodeSlot& slot = slots[i];
    if (const NodeLeaf* leaf = cell->as_leaf()) {
      slot.left = leaf->point_idx;
      slot.mass = leaf->mass;
      slot.kind = NodeKind::Leaf;
      continue;
    }
    const NodeInternal& in = cell->internal();
    ONDREL_CHECK(in.bbox.min.size() == box_width && in.bbox.max.size() == box_width,
                 "adopted box of another width");
    ONDREL_CHECK(in.cut_dim < box_width && next_box < std::numeric_limits<std::uint32_t>::max(),
                 "adopted node out of range");
    slot.left = in.left;
    slot.right = in.right;
    slot.mass = in.mass;
    slot.range_sum = in.bbox.range_sum;
    slot.cut_val = in.cut_val;
    slot.cut_dim = static_cast<std::uint32_t>(in.cut_dim);
    slot.box = static_cast<std::uint32_t>(next_box);
    slot.kind = NodeKind::Internal;
    // box_of uses the width set above, so the two copies fill min and then max.
    float* out = box_of(slot);
    std::copy(in.bbox.min.begin(), in.bbox.min.end(), out);
    std::copy(in.bbox.max.begin(), in.bbox.max.end(), out + box_width);
    ++next_box;
  }
  // Swapping with an empty vector releases the document's storage, which clear alone would keep.
  std::vector<std::optional<Node>>().swap(document);
}

bool operator==(const NodeArena& a, const NodeArena& b) {
  // free is compared element by element, in order. spare_boxes is not compared.
  if (a.slots.size() != b.slots.size() || a.free != b.free) return false;
  for (std::uint64_t i = 0; i < a.slots.size(); ++i) {
    const NodeSlot& x = a.slots[i];
    const NodeSlot& y = b.slots[i];
    if (x.kind != y.kind) return false;
    if (x.kind == NodeKind::Leaf && (x.point_idx() != y.point_idx() || x.mass != y.mass)) {
      return false;
    }
    // Internal nodes compare through node(), which covers box values and range_sum but not the
    // pool index. Freed slots match on kind alone.
    if (x.kind == NodeKind::Internal && !(a.node(i) == b.node(i))) return false;
  }
  return true;
}

}  // namespace ondrel::rcf
