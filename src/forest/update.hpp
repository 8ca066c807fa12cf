// UpdateRoom: the buffers a forest's update works in, kept from update to update.
#pragma once

#include <vector>

#include "forest/tree/rcf_tree.hpp"

namespace ondrel::rcf {

/// The room of Forest::update, so that an update allocates nothing once it has grown: the walks
/// of the plan's trees and the cut search's buffers. Nothing in it outlives one update.
struct UpdateRoom {
  /// walks[k]: the walk in the tree of plan entry k, first to the leaf it evicts from, then,
  /// once every eviction is done, of the new point.
  std::vector<LeafPath> walks;
  /// The walks being taken together.
  std::vector<LeafWalk> taking;
  /// The insertions' cut search.
  CutSearchRoom cut;
};

}  // namespace ondrel::rcf
