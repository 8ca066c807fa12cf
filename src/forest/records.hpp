// The JSON record descriptors of the forest's state document, from the configuration down to boxes.
//
// Scratch members (the forest's plan lists and update room, an arena's spare boxes) have no field
// here: they are neither written nor read. A tree's arena is read in its document form and
// adopted once the whole forest has passed validation.
#pragma once

#include <limits>

#include "forest/bounding_box.hpp"
#include "forest/config.hpp"
#include "forest/detector.hpp"
#include "forest/float_table.hpp"
#include "forest/point_store.hpp"
#include "forest/sampler.hpp"
#include "forest/tree/node_arena.hpp"
#include "forest/tree/rcf_tree.hpp"
#include "json/codecs.hpp"
#include "json/ndarray.hpp"
#include "json/record.hpp"
#include "json/rng_record.hpp"
#include "json/tagged.hpp"

namespace ondrel::rcf {

/// "struct RcfConfig": the only record with defaults, the constructor's (RcfConfig's own member
/// initializers, so they are stated once), so `[3]` and `{"input_dim":3}` are whole
/// configurations.
constexpr auto json_record(json::tag<RcfConfig>) {
  using namespace json;
  constexpr RcfConfig kDefaults{};
  return record_of<RcfConfig>(
      "RcfConfig", field("input_dim", &RcfConfig::input_dim, size),
      field("shingle_size", &RcfConfig::shingle_size, size).with_default(kDefaults.shingle_size),
      field("capacity", &RcfConfig::capacity, size).with_default(kDefaults.capacity),
      field("num_trees", &RcfConfig::num_trees, size).with_default(kDefaults.num_trees),
      field("time_decay", &RcfConfig::time_decay, f64).with_default(kDefaults.time_decay),
      field("output_after", &RcfConfig::output_after, size).with_default(kDefaults.output_after),
      field("internal_shingling", &RcfConfig::internal_shingling, boolean)
          .with_default(kDefaults.internal_shingling),
      field("initial_accept_fraction", &RcfConfig::initial_accept_fraction, f64)
          .with_default(kDefaults.initial_accept_fraction));
}

/// "struct Sampler": every slot in slot order, so the heap keeps its arrangement.
constexpr auto json_record(json::tag<Sampler>) {
  using namespace json;
  return record_of<Sampler>("Sampler", field("capacity", &Sampler::capacity, size),
                            field("weights", &Sampler::weights, list(f64)),
                            field("point_indices", &Sampler::point_indices, list(size)),
                            field("size", &Sampler::size, size));
}

/// PointStore's `dim`: written from the table's columns, read into stated_dim for the checks.
struct StoreDimCodec {
  void write(json::Writer& w, const PointStore& store) const { json::size.write(w, store.dim()); }
  bool read(json::Reader& r, PointStore& store) const {
    return json::size.read(r, store.stated_dim);
  }
};

/// "struct PointStore": `store` as the two-axis array container, rows then columns.
constexpr auto json_record(json::tag<PointStore>) {
  using namespace json;
  return record_of<PointStore>(
      "PointStore", record_field<PointStore>("dim", StoreDimCodec{}),
      field("input_dim", &PointStore::input_dim, size),
      field("shingle_size", &PointStore::shingle_size, size),
      field("internal_shingling", &PointStore::internal_shingling, boolean),
      field("store", &PointStore::store,
            ndarray(f32, &FloatTable::data, &FloatTable::rows, &FloatTable::cols)),
      field("occupied", &PointStore::occupied, list(boolean)),
      field("ref_count", &PointStore::ref_count, list(size)),
      field("next_free", &PointStore::next_free, size),
      field("free_list", &PointStore::free_list, list(size)),
      field("size", &PointStore::size, size), field("capacity", &PointStore::capacity, size),
      field("shingle_buf", &PointStore::shingle_buf, list(f32)),
      field("entries_seen", &PointStore::entries_seen, counter));
}

/// "struct BoundingBox": `range_sum` as held, never recomputed on reading. A range sum adds
/// non-negative 32-bit spans, so its one non-finite value is +infinity (a box spanning more than
/// the largest float in some dimension, which finite points can build): its `null` reads as that.
constexpr auto json_record(json::tag<BoundingBox>) {
  using namespace json;
  return record_of<BoundingBox>(
      "BoundingBox", field("min", &BoundingBox::min, list(f32)),
      field("max", &BoundingBox::max, list(f32)),
      field("range_sum", &BoundingBox::range_sum,
            f64_null_as(std::numeric_limits<double>::infinity())));
}

/// "struct variant Node::Leaf".
constexpr auto json_record(json::tag<NodeLeaf>) {
  using namespace json;
  return variant_record_of<NodeLeaf>("Node::Leaf", field("point_idx", &NodeLeaf::point_idx, size),
                                     field("mass", &NodeLeaf::mass, size));
}

/// "struct variant Node::Internal".
constexpr auto json_record(json::tag<NodeInternal>) {
  using namespace json;
  return variant_record_of<NodeInternal>(
      "Node::Internal", field("left", &NodeInternal::left, size),
      field("right", &NodeInternal::right, size), field("cut_dim", &NodeInternal::cut_dim, size),
      field("cut_val", &NodeInternal::cut_val, f32), field("mass", &NodeInternal::mass, size),
      field("bbox", &NodeInternal::bbox, record<BoundingBox>()));
}

/// A NodeArena as the document holds it: the slots flat, a freed one as `null`, so that the
/// document's depth does not follow the tree's.
struct NodeArenaDocument {
  /// The slots.
  std::vector<std::optional<Node>> nodes;
  /// The freed slots, in the order they were freed.
  std::vector<std::uint64_t> free;
};

/// "struct NodeArena", in its document form.
constexpr auto json_record(json::tag<NodeArenaDocument>) {
  using namespace json;
  return record_of<NodeArenaDocument>(
      "NodeArena",
      field("nodes", &NodeArenaDocument::nodes,
            list(optional(tagged(&Node::value, "Leaf", "Internal")))),
      field("free", &NodeArenaDocument::free, list(size)));
}

/// "struct NodeArena": written from the slots and the box pool as NodeArenaDocument would be;
/// read as a NodeArenaDocument whose slots wait in NodeArena::document for adopt_document.
struct ArenaCodec {
  void write(json::Writer& w, const NodeArena& arena) const {
    using namespace json;
    // One node of each kind reused for every slot, so that writing allocates no box per node.
    Node::Internal internal;
    w.begin_object();
    w.write_key("nodes");
    w.begin_array();
    for (std::uint64_t i = 0; i < arena.slots.size(); ++i) {
      if (i > 0) w.comma();
      const NodeSlot& slot = arena.slots[i];
      if (slot.kind == NodeKind::Freed) {
        w.write_null();
        continue;
      }
      w.begin_object();
      if (slot.is_leaf()) {
        w.write_key("Leaf");
        record<NodeLeaf>().write(w, NodeLeaf{slot.point_idx(), slot.mass});
      } else {
        const auto lo = arena.box_min(slot);
        const auto hi = arena.box_max(slot);
        internal.left = slot.left;
        internal.right = slot.right;
        internal.cut_dim = slot.cut_dim;
        internal.cut_val = slot.cut_val;
        internal.mass = slot.mass;
        internal.bbox.min.assign(lo.begin(), lo.end());
        internal.bbox.max.assign(hi.begin(), hi.end());
        internal.bbox.range_sum = slot.range_sum;
        w.write_key("Internal");
        record<NodeInternal>().write(w, internal);
      }
      w.end_object();
    }
    w.end_array();
    w.comma();
    w.write_key("free");
    list(size).write(w, arena.free);
    w.end_object();
  }

  bool read(json::Reader& r, NodeArena& out) const {
    NodeArenaDocument doc;
    if (!json::record<NodeArenaDocument>().read(r, doc)) return false;
    out.document = std::move(doc.nodes);
    out.free = std::move(doc.free);
    return true;
  }
};

/// "struct RcfTree": `dims` is the width of the arena's boxes, which the tree holds only there.
constexpr auto json_record(json::tag<RcfTree>) {
  using namespace json;
  return record_of<RcfTree>("RcfTree", field("root", &RcfTree::root, size),
                            field("tree_mass", &RcfTree::tree_mass, size),
                            field("arena", &RcfTree::arena, ArenaCodec{}),
                            field("rng", &RcfTree::rng, record<Xoshiro256PlusPlus>()),
                            field("dims", &RcfTree::arena, via(&NodeArena::width, size)));
}

/// "struct Forest", the document itself.
constexpr auto json_record(json::tag<Forest>) {
  using namespace json;
  return record_of<Forest>("Forest", field("config", &Forest::config, record<RcfConfig>()),
                           field("trees", &Forest::trees, list(record<RcfTree>())),
                           field("samplers", &Forest::samplers, list(record<Sampler>())),
                           field("point_store", &Forest::point_store, record<PointStore>()),
                           field("entries_seen", &Forest::entries_seen, counter),
                           field("rng", &Forest::rng, record<Xoshiro256PlusPlus>()));
}

}  // namespace ondrel::rcf
