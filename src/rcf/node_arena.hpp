// Node (a leaf or an internal node) and NodeArena, the slot list of one tree's nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "rcf/bounding_box.hpp"
#include "rcf/indices.hpp"
#include "rcf/point_store.hpp"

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

/// One node of a random cut tree: a leaf referring to a stored point, or an internal node.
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

/// What a parent reads of a child: its values (box, or leaf point as both) and its mass.
struct NodeExtent {
  std::span<const float> min;
  std::span<const float> max;
  std::uint64_t mass = 0;
};

/// The node slots of one tree, addressed by index; freed slots stay in place and are reused.
struct NodeArena {
  /// Each slot holds a node or is freed (empty).
  std::vector<std::optional<Node>> nodes;
  /// Freed slots not yet handed out again, in the order they were freed.
  std::vector<std::uint64_t> free;
  /// Not persisted: boxes of freed internal nodes kept for reuse, so that an insertion after a
  /// deletion allocates no box storage.
  std::vector<BoundingBox> spare_boxes;

  /// Puts node into the last freed slot, or a new slot at the end; returns the slot.
  std::uint64_t alloc(Node node);
  /// Frees a live slot and appends it to free.
  void free_slot(std::uint64_t index);
  /// The node in a live slot; a freed slot or an index past the end is an internal failure.
  Node& get(std::uint64_t index) {
    ONDREL_CHECK(index < nodes.size(), "node index out of range");
    std::optional<Node>& slot = nodes[index];
    ONDREL_CHECK(slot.has_value(), "accessed freed or uninitialized node");
    return *slot;
  }
  const Node& get(std::uint64_t index) const { return const_cast<NodeArena*>(this)->get(index); }
  /// A new box of the node in slot: a copy of an internal node's box, or its leaf's point.
  BoundingBox bbox_of(std::uint64_t index, const PointStore& store) const;
  /// The min and max values of the node in slot: its box, or its leaf's point as both.
  std::pair<std::span<const float>, std::span<const float>> extent_of(
      std::uint64_t index, const PointStore& store) const {
    const Node& node = get(index);
    if (const Node::Internal* in = node.as_internal()) return {in->bbox.min, in->bbox.max};
    const std::span<const float> row = store.row(std::get<Node::Leaf>(node.value).point_idx);
    return {row, row};
  }
  /// The extent and mass of the node in slot.
  NodeExtent extent_and_mass(std::uint64_t index, const PointStore& store) const {
    const Node& node = get(index);
    if (const Node::Internal* in = node.as_internal()) {
      return {in->bbox.min, in->bbox.max, in->mass};
    }
    const Node::Leaf& leaf = *std::get_if<Node::Leaf>(&node.value);
    const std::span<const float> row = store.row(leaf.point_idx);
    return {row, row, leaf.mass};
  }
  /// A box with storage taken from a freed internal node when one is spare (contents unspecified).
  BoundingBox take_spare_box();

  /// Equality of the persisted fields (nodes and free).
  friend bool operator==(const NodeArena& a, const NodeArena& b) {
    return a.nodes == b.nodes && a.free == b.free;
  }
};

}  // namespace ondrel::rcf
