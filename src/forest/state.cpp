// Forest's JSON state document: writing, reading with validation, and the scratch restored after.
#include "forest/state.hpp"

#include <algorithm>
#include <utility>

#include "forest/records.hpp"
#include "forest/validate.hpp"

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

Result<std::string> forest_to_json(const Forest& forest) {
  // The writer has no failure of its own: every member name is fixed and every value a number,
  // a flag, a list or a record; running out of memory is reported at the boundary.
  return json::to_text(forest);
}

std::expected<Forest, std::string> forest_deserialize(std::span<const unsigned char> bytes) {
  auto forest = json::from_text<Forest>(bytes);
  if (!forest) return forest;
  if (auto problem = validate_forest(*forest)) return std::unexpected(std::move(*problem));
  for (RcfTree& tree : forest->trees) tree.arena.adopt_document(tree.dims);
  reserve_scratch(*forest);
  return forest;
}

Result<Forest> forest_from_json(std::span<const unsigned char> bytes) {
  auto forest = forest_deserialize(bytes);
  if (!forest) {
    return fail(DetectorError::invalid_argument("invalid forest JSON: " + forest.error()));
  }
  return std::move(*forest);
}

}  // namespace ondrel::rcf
