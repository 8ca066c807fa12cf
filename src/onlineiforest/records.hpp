// The records of the OnlineIForest state document as it is read: nested nodes, variable-length
// boxes and points, checked and then flattened into the detector (state.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/rng.hpp"
#include "json/record.hpp"
#include "json/rng_record.hpp"
#include "onlineiforest/config.hpp"

namespace ondrel::oif {

/// A node's box as written: one minimum and one maximum per dimension.
struct SupportRecord {
  /// The smallest value per dimension.
  std::vector<float> min;
  /// The largest value per dimension.
  std::vector<float> max;
};

struct NodeRecord;

/// An internal node's test and its two subtrees.
struct SplitRecord {
  /// The tested dimension.
  std::uint64_t dimension = 0;
  /// The threshold: values below it go left.
  float value = 0.0f;
  /// The subtree of values below `value`.
  std::unique_ptr<NodeRecord> left;
  /// The subtree of all other values.
  std::unique_ptr<NodeRecord> right;
};

/// A node as written: its count, its box and, for an internal node, its split.
struct NodeRecord {
  /// The node's count of points.
  std::uint64_t height = 0;
  /// The node's box.
  SupportRecord support;
  /// Absent for a leaf.
  std::optional<SplitRecord> split;
};

/// A tree as written. Its nodes are released from an explicit stack, never by recursion.
struct TreeRecord {
  /// Absent for an empty tree.
  std::optional<NodeRecord> root;
  /// The tree's generator.
  Xoshiro256PlusPlus rng;

  TreeRecord() = default;
  TreeRecord(TreeRecord&&) = default;
  TreeRecord& operator=(TreeRecord&&) = default;
  ~TreeRecord();
};

/// The whole document as read.
struct OnlineIForestRecord {
  /// The configuration, taken as written.
  OnlineIForestConfig config;
  /// The trees in order.
  std::vector<TreeRecord> trees;
  /// The window's points, oldest first.
  std::vector<std::vector<float>> window;
  /// Number of successful updates.
  std::uint64_t entries_seen = 0;
};

/// A record held through a unique_ptr (a subtree), read into a new allocation.
template <class T>
struct BoxedCodec {
  void write(json::Writer& w, const std::unique_ptr<T>& v) const { json::record<T>().write(w, *v); }
  bool read(json::Reader& r, std::unique_ptr<T>& out) const {
    out = std::make_unique<T>();
    return json::record<T>().read(r, *out);
  }
};

constexpr auto json_record(json::tag<OnlineIForestConfig>) {
  using namespace json;
  return record_of<OnlineIForestConfig>(
      "OnlineIForestConfig", field("input_dim", &OnlineIForestConfig::input_dim, size),
      field("num_trees", &OnlineIForestConfig::num_trees, size),
      field("window_size", &OnlineIForestConfig::window_size, size),
      field("max_leaf_samples", &OnlineIForestConfig::max_leaf_samples, size));
}

constexpr auto json_record(json::tag<SupportRecord>) {
  using namespace json;
  return record_of<SupportRecord>("Support", field("min", &SupportRecord::min, list(f32)),
                                  field("max", &SupportRecord::max, list(f32)));
}

constexpr auto json_record(json::tag<SplitRecord>) {
  using namespace json;
  return record_of<SplitRecord>("Split", field("dimension", &SplitRecord::dimension, size),
                                field("value", &SplitRecord::value, f32),
                                field("left", &SplitRecord::left, BoxedCodec<NodeRecord>{}),
                                field("right", &SplitRecord::right, BoxedCodec<NodeRecord>{}));
}

constexpr auto json_record(json::tag<NodeRecord>) {
  using namespace json;
  return record_of<NodeRecord>(
      "Node", field("height", &NodeRecord::height, counter),
      field("support", &NodeRecord::support, record<SupportRecord>()),
      field("split", &NodeRecord::split, optional(record<SplitRecord>())).with_default());
}

constexpr auto json_record(json::tag<TreeRecord>) {
  using namespace json;
  return record_of<TreeRecord>(
      "OnlineITree",
      field("root", &TreeRecord::root, optional(record<NodeRecord>())).with_default(),
      field("rng", &TreeRecord::rng, record<Xoshiro256PlusPlus>()));
}

constexpr auto json_record(json::tag<OnlineIForestRecord>) {
  using namespace json;
  return record_of<OnlineIForestRecord>(
      "OnlineIForest", field("config", &OnlineIForestRecord::config, record<OnlineIForestConfig>()),
      field("trees", &OnlineIForestRecord::trees, list(record<TreeRecord>())),
      field("window", &OnlineIForestRecord::window, list(list(f32))),
      field("entries_seen", &OnlineIForestRecord::entries_seen, counter));
}

}  // namespace ondrel::oif
