// What a Forest read from its document needs before its first call: its arenas in working form,
// no trace of what only the reader's checks compared, and the scratch room of a built forest.
#include "forest/state.hpp"

#include <algorithm>
#include <cstdint>

namespace ondrel::rcf {
namespace {

/// Node slots reserved beyond what a document already holds. A tree of c samples needs at most
/// 2c - 1 slots, so a forest built here reserves 2c + 4; a read one gets the same room unless c
/// is far larger than its arena, when the list grows by doubling instead of trusting c.
constexpr std::uint64_t kSlotSlack = 4096;

/// The room a new forest's scratch and arenas have, so that updates of a read forest allocate as
/// little as those of a built one.
void reserve_scratch(Forest& forest) {
  forest.plan.reserve(forest.trees.size());
  forest.plan_spare.reserve(forest.trees.size());
  for (std::size_t i = 0; i < forest.trees.size(); ++i) {
    NodeArena& arena = forest.trees[i].arena;
    // Validation made samplers[i] exist and its capacity the length of lists in the document.
    const std::uint64_t wanted = 2 * forest.samplers[i].capacity + 4;
    arena.reserve(std::min<std::uint64_t>(wanted, arena.size() + kSlotSlack));
  }
}

}  // namespace
}  // namespace ondrel::rcf

void ondrel::json::StateDocument<ondrel::rcf::Forest>::fix_up(rcf::Forest& forest) {
  forest.point_store.stated_dim = 0;
  for (rcf::RcfTree& tree : forest.trees) tree.arena.adopt_document(tree.dims());
  rcf::reserve_scratch(forest);
}
