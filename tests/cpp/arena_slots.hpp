// The slots of a node arena in their document form, for the tests that compare arenas slot by
// slot.
#pragma once

#include <cstdint>
#include <optional>

#include "forest/tree/node_arena.hpp"

namespace ondrel::test_support {

/// The slot in its document form: empty when freed.
inline std::optional<rcf::Node> slot_document(const rcf::NodeArena& arena, std::uint64_t index) {
  ONDREL_CHECK(index < arena.slots.size(), "node index out of range");
  if (arena.slots[index].kind == rcf::NodeKind::Freed) return std::nullopt;
  return arena.node(index);
}

}  // namespace ondrel::test_support
