// The check of a forest read from a document: what later operations would trip on.
#pragma once

#include <optional>
#include <string>

#include "forest/detector.hpp"

namespace ondrel::rcf {

/// A short statement of the first thing in a forest just read (its arenas still in their
/// document form, NodeArena::document) that would make a later update or query index outside a
/// list, divide by zero or walk without end, or that would keep it from writing a document that
/// reads again (a 32-bit value beyond the range, a configuration that drives later weights to NaN
/// or infinity) or from being unpickled (an input_dim the constructor refuses), or nullopt when
/// there is none.
///
/// Disagreements that break no index are accepted as they stand: masses and counts (tree_mass,
/// a node's mass, ref_count, size of the store), range_sum against its box, the heap order of a
/// sampler, a tree list longer or shorter than config.num_trees, sampler capacities other than
/// config.capacity, and the point store's own shingle_size and internal_shingling, which nothing
/// reads.
std::optional<std::string> validate_forest(const Forest& forest);

}  // namespace ondrel::rcf
