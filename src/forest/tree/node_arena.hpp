// NodeArena, the slot list of one tree's nodes kept flat, and Node, a node as a document holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "forest/bounding_box.hpp"
#include "forest/cache_aligned.hpp"
#include "forest/indices.hpp"
#include "forest/point_store.hpp"

namespace ondrel::rcf {

/// A leaf: copies of one stored point. (Declared here rather than inside Node: GCC does not
/// treat a nested struct with default member initialisers as default constructible while the
/// enclosing class is incomplete, which the JSON readers need.)
struct NodeLeaf {
  /// The point-store row holding the point.
  std::uint64_t point_idx = kNoPoint;
  /// How many copies of the point the tree holds here.
  std::uint64_t mass = 0;

  friend bool operator==(const NodeLeaf&, const NodeLeaf&) = default;
};

/// An internal node: a cut, two children and the box of everything below.
struct NodeInternal {
  /// Slot of the child holding the points whose cut_dim value is at most cut_val.
  std::uint64_t left = kNoNode;
  /// Slot of the other child.
  std::uint64_t right = kNoNode;
  /// Dimension of the cut.
  std::uint64_t cut_dim = 0;
  /// Value of the cut.
  float cut_val = 0.0f;
  /// Sum of the two children's masses.
  std::uint64_t mass = 0;
  /// Box of every point below the node.
  BoundingBox bbox;

  friend bool operator==(const NodeInternal&, const NodeInternal&) = default;
};

/// One node as the state document holds it (and as NodeArena::node copies it out): a leaf
/// referring to a stored point, or an internal node with its own box.
struct Node {
  using Leaf = NodeLeaf;
  using Internal = NodeInternal;

  /// The variant held.
  std::variant<Leaf, Internal> value;

  bool is_leaf() const { return std::holds_alternative<Leaf>(value); }
  bool is_internal() const { return std::holds_alternative<Internal>(value); }
  /// The leaf; an internal node here is an internal failure.
  Leaf& leaf() {
    Leaf* p = std::get_if<Leaf>(&value);
    ONDREL_CHECK(p != nullptr, "expected a leaf node");
    return *p;
  }
  const Leaf& leaf() const { return const_cast<Node*>(this)->leaf(); }
  /// The internal node; a leaf here is an internal failure.
  Internal& internal() {
    Internal* p = std::get_if<Internal>(&value);
    ONDREL_CHECK(p != nullptr, "expected an internal node");
    return *p;
  }
  const Internal& internal() const { return const_cast<Node*>(this)->internal(); }
  Leaf* as_leaf() { return std::get_if<Leaf>(&value); }
  const Leaf* as_leaf() const { return std::get_if<Leaf>(&value); }
  Internal* as_internal() { return std::get_if<Internal>(&value); }
  const Internal* as_internal() const { return std::get_if<Internal>(&value); }
  /// The leaf's or the internal node's mass.
  std::uint64_t mass() const {
    if (const Leaf* l = as_leaf()) return l->mass;
    return std::get<Internal>(value).mass;
  }

  friend bool operator==(const Node&, const Node&) = default;
};

/// What a slot holds.
enum class NodeKind : std::uint8_t { Freed = 0, Leaf = 1, Internal = 2 };

/// One slot of the arena in 48 bytes, so that a walk reads one record per level: a leaf, or an
/// internal node whose box lies in the arena's box pool. Boxes are pooled rather than kept per
/// slot so that freed slots cost no box storage.
struct NodeSlot {
  /// Internal node: the left child's slot. Leaf: the point-store row (point_idx()).
  std::uint64_t left = kNoNode;
  /// Internal node: the right child's slot.
  std::uint64_t right = kNoNode;
  /// The leaf's copies, or the sum of the children's masses.
  std::uint64_t mass = 0;
  /// Internal node: the sum over the dimensions of the box's max - min, as held.
  double range_sum = 0.0;
  /// Internal node: the value of the cut.
  float cut_val = 0.0f;
  /// Internal node: the dimension of the cut (below the box width, so it fits 32 bits).
  std::uint32_t cut_dim = 0;
  /// Internal node: the box's index in the pool.
  std::uint32_t box = 0;
  /// What the slot holds.
  NodeKind kind = NodeKind::Freed;

  bool is_leaf() const { return kind == NodeKind::Leaf; }
  bool is_internal() const { return kind == NodeKind::Internal; }
  /// A leaf's point-store row.
  std::uint64_t point_idx() const { return left; }
};
static_assert(sizeof(NodeSlot) == 48, "a node record is meant to fit 48 bytes");

/// What a parent reads of a child: its values (box, or leaf point as both) and its mass.
struct NodeExtent {
  std::span<const float> min;
  std::span<const float> max;
  std::uint64_t mass = 0;
};

/// The node slots of one tree, addressed by index; freed slots stay in place and are reused.
/// Box b of the pool lies in boxes at [2 * width * b, 2 * width * (b + 1)): min, then max.
struct NodeArena {
  /// Values per box side: the tree's dims. Every internal node's box has this width.
  std::uint64_t width = 0;
  /// The slot records.
  std::vector<NodeSlot> slots;
  /// The box pool, 2 * width values per box, from a cache line's start: a walk asks for the
  /// lines of a box, which for widths that are multiples of 8 are then exactly its own.
  std::vector<float, CacheAligned<float>> boxes;
  /// Freed slots not yet handed out again, in the order they were freed.
  std::vector<std::uint64_t> free;
  /// Not persisted: pool boxes of freed internal nodes, handed out again first.
  std::vector<std::uint32_t> spare_boxes;
  /// Not kept past reading: the slots as a document holds them, until the forest they belong to
  /// passes validation and adopt_document turns them into slots and boxes.
  std::vector<std::optional<Node>> document;

  /// Number of slots, live or freed.
  std::uint64_t size() const { return slots.size(); }
  /// Whether slot index exists and holds a node.
  bool is_live(std::uint64_t index) const {
    return index < slots.size() && slots[index].kind != NodeKind::Freed;
  }
  /// Reserves room for n slots.
  void reserve(std::uint64_t n);
  /// Puts a leaf into the last freed slot, or a new slot at the end; returns the slot.
  std::uint64_t alloc_leaf(std::uint64_t point_idx, std::uint64_t mass);
  /// Puts an internal node the same way, with a pool box whose values are to be written
  /// (range_sum is 0.0).
  std::uint64_t alloc_internal(std::uint64_t left, std::uint64_t right, std::uint64_t cut_dim,
                               float cut_val, std::uint64_t mass);
  /// Frees a live slot and appends it to free.
  void free_slot(std::uint64_t index);
  /// The record of a live slot; a freed slot or an index past the end is an internal failure.
  NodeSlot& get(std::uint64_t index) {
    ONDREL_CHECK(index < slots.size(), "node index out of range");
    NodeSlot& slot = slots[index];
    ONDREL_CHECK(slot.kind != NodeKind::Freed, "accessed freed or uninitialized node");
    return slot;
  }
  const NodeSlot& get(std::uint64_t index) const { return const_cast<NodeArena*>(this)->get(index); }
  /// The record of a leaf slot; anything else is an internal failure.
  NodeSlot& leaf(std::uint64_t index) {
    NodeSlot& slot = get(index);
    ONDREL_CHECK(slot.kind == NodeKind::Leaf, "expected a leaf node");
    return slot;
  }
  const NodeSlot& leaf(std::uint64_t index) const {
    return const_cast<NodeArena*>(this)->leaf(index);
  }
  /// The record of an internal slot; anything else is an internal failure.
  NodeSlot& internal(std::uint64_t index) {
    NodeSlot& slot = get(index);
    ONDREL_CHECK(slot.kind == NodeKind::Internal, "expected an internal node");
    return slot;
  }
  const NodeSlot& internal(std::uint64_t index) const {
    return const_cast<NodeArena*>(this)->internal(index);
  }
  /// The first value of an internal node's box (min, then max at + width). The arena keeps
  /// every internal record's box in the pool.
  float* box_of(const NodeSlot& node) { return boxes.data() + 2 * width * node.box; }
  const float* box_of(const NodeSlot& node) const { return boxes.data() + 2 * width * node.box; }
  /// Asks for the cache lines of an internal node's box, which a wide box spreads over several.
  void prefetch_box(const NodeSlot& node) const {
    prefetch_lines(box_of(node), 2 * width * sizeof(float));
  }
  /// The min side of an internal node's box.
  std::span<const float> box_min(const NodeSlot& node) const { return {box_of(node), width}; }
  /// The max side of an internal node's box.
  std::span<const float> box_max(const NodeSlot& node) const {
    return {box_of(node) + width, width};
  }
  /// The min and max values of the node in slot: its box, or its leaf's point as both.
  std::pair<std::span<const float>, std::span<const float>> extent_of(
      std::uint64_t index, const PointStore& store) const {
    const NodeSlot& node = get(index);
    if (node.is_internal()) return {box_min(node), box_max(node)};
    const std::span<const float> row = store.row(node.point_idx());
    return {row, row};
  }
  /// The extent and mass of the node in slot.
  NodeExtent extent_and_mass(std::uint64_t index, const PointStore& store) const {
    const NodeSlot& node = get(index);
    if (node.is_internal()) return {box_min(node), box_max(node), node.mass};
    const std::span<const float> row = store.row(node.point_idx());
    return {row, row, node.mass};
  }
  /// The node of a live slot in its document form (a copy).
  Node node(std::uint64_t index) const;
  /// Replaces slots, boxes and free by the document slots, every internal node's box of
  /// box_width values (which validation has established), and empties document.
  void adopt_document(std::uint64_t box_width);

  /// Equality of the persisted contents (the nodes with their boxes, and free).
  friend bool operator==(const NodeArena& a, const NodeArena& b);
};

}  // namespace ondrel::rcf
