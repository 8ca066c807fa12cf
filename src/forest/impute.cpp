// Forest::impute and Forest::extrapolate: the trees' searches for candidates and their medians.
#include "forest/impute.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "common/thread_buffers.hpp"
#include "forest/detector.hpp"
#include "forest/tree/traversal.hpp"

namespace ondrel::rcf {
namespace {

/// The bits of x as a signed integer ordered like the IEEE total order of the floats.
std::int32_t total_order_key(float x) {
  const std::int32_t bits = std::bit_cast<std::int32_t>(x);
  // The arithmetic shift gives all ones for a set sign bit, and the unsigned shift turns that into
  // 0x7FFFFFFF, so a negative float has every bit but its sign flipped. Example: -2.0f maps to
  // 0xBFFFFFFF and -1.0f to 0xC07FFFFF, and as signed integers the first is the smaller, as -2 <
  // -1.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

/// The output the generator gives next, leaving it as it is.
std::uint64_t peek_next(const Xoshiro256PlusPlus& rng) {
  // The copy advances, not the caller's generator, so a const query can take the next draw without
  // changing the forest.
  Xoshiro256PlusPlus copy = rng;
  return copy.next_u64();
}

/// The walk's stack of the candidates' search, kept between calls.
std::vector<WalkFrame>& thread_walk_stack() {
  // thread_local, so that queries running side by side each have their own stack, while calls on
  // one thread reuse its storage.
  thread_local std::vector<WalkFrame> stack;
  return stack;
}
const ThreadBufferListing thread_walk_stack_listing([] { thread_walk_stack(); });

}  // namespace

float median_total_order(std::span<float> values) {
  const std::size_t n = values.size();
  ONDREL_CHECK(n > 0, "median of no values");
  // nth_element puts the element of rank n/2 in the total order at middle, with every smaller one
  // before it; for even n the lower middle is the largest of those. Example: 4,1,3,2 gives middle
  // 3 and lower 2, so the result is 2.5, the mean taken in double.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), middle, values.end(), total_less);
  if (n % 2 == 1) return *middle;
  const float lower = *std::max_element(values.begin(), middle, total_less);
  return static_cast<float>((static_cast<double>(lower) + static_cast<double>(*middle)) * 0.5);
}

void Forest::impute_candidates(std::span<const float> query, std::span<const std::uint8_t> missing,
                               std::uint64_t seed, double centrality,
                               std::vector<std::uint64_t>& candidates) const {
  std::vector<WalkFrame>& stack = thread_walk_stack();
  candidates.clear();
  Xoshiro256PlusPlus master = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
  for (const RcfTree& tree : trees) {
    // The seed is drawn before the empty-tree check, so each tree's seed depends only on its
    // position and not on which trees are empty.
    const std::uint64_t tree_seed = master.next_u64();
    if (tree.is_empty() || tree.tree_mass == 0) continue;
    Xoshiro256PlusPlus rng = Xoshiro256PlusPlus::seed_with_splitmix64(tree_seed);
    candidates.push_back(
        impute_visit(tree, query, missing, point_store, rng, centrality, stack).point);
  }
}

float Forest::impute_median(std::span<const std::uint64_t> candidates, std::uint64_t position,
                            std::vector<float>& values) const {
  values.clear();
  for (const std::uint64_t row : candidates) {
    const std::span<const float> stored = point_store.row(row);
    ONDREL_CHECK(position < stored.size(), "imputed position outside the stored row");
    values.push_back(stored[position]);
  }
  return median_total_order(values);
}

Result<std::vector<float>> Forest::impute(std::span<const float> point,
                                          std::span<const std::uint64_t> missing,
                                          double centrality) const {
  if (missing.empty()) return fail(DetectorError::invalid_argument("missing list is empty"));
  const std::uint64_t dim = detail::query_dim(config);
  if (point.size() != dim) return fail(DetectorError::dimension_mismatch(dim, point.size()));
  // A duplicate index in missing only sets the same mask entry again; each index is checked
  // against dim before the mask is written.
  std::vector<std::uint8_t> mask(dim, 0);
  for (const std::uint64_t index : missing) {
    if (index >= dim) return fail(DetectorError::index_out_of_bounds(index));
    mask[index] = 1;
  }
  std::vector<std::uint64_t> candidates;
  candidates.reserve(trees.size());
  // The search is seeded with the output the forest generator would give next, without advancing
  // it, so repeating the call on an unchanged forest gives the same result.
  impute_candidates(point, mask, peek_next(rng), centrality, candidates);
  // Without a non-empty tree there is no candidate to take a median of, which is reported as not
  // ready.
  if (candidates.empty()) return fail(DetectorError::not_ready());

  // Positions not in missing keep the point's values; a duplicated index only recomputes the same
  // median.
  std::vector<float> result(point.begin(), point.end());
  std::vector<float> values;
  values.reserve(candidates.size());
  for (const std::uint64_t index : missing) {
    result[index] = impute_median(candidates, index, values);
  }
  return result;
}

Result<std::vector<float>> Forest::extrapolate(std::uint64_t look_ahead) const {
  auto invalid = [](std::string message) {
    return fail(DetectorError::invalid_argument(std::move(message)));
  };
  if (!config.internal_shingling) {
    return invalid("extrapolation requires internal_shingling = true");
  }
  if (config.shingle_size < 2) return invalid("extrapolation requires shingle_size > 1");
  std::vector<float> result;
  // A look_ahead of 0 returns the empty list before the check against shingle_size.
  if (look_ahead == 0) return result;
  if (look_ahead > config.shingle_size) {
    return invalid("extrapolation requires look_ahead <= shingle_size (got " +
                   std::to_string(look_ahead) +
                   ", shingle_size=" + std::to_string(config.shingle_size) + ")");
  }
  const std::uint64_t dim = detail::query_dim(config);
  const std::uint64_t block = config.input_dim;
  ONDREL_CHECK(point_store.shingle_buf.size() == dim, "shingle buffer length must be dim");

  std::vector<float> work = point_store.shingle_buf;
  std::vector<std::uint8_t> mask(dim, 0);
  std::vector<std::uint64_t> candidates;
  candidates.reserve(trees.size());
  std::vector<float> values;
  values.reserve(trees.size());
  result.reserve(look_ahead * block);
  // A private copy of the forest generator: advanced once before the first step and after each
  // step, each step seeded with the output that comes next.
  Xoshiro256PlusPlus draws = rng;
  draws.next_u64();
  for (std::uint64_t k = 0; k < look_ahead; ++k) {
    // Block k holds the k-th newest input_dim values: with dim 12 and input_dim 3, k = 0 is 9..12
    // and k = 1 is 6..9. Keeping look_ahead at most shingle_size keeps begin from wrapping below
    // 0.
    const std::uint64_t begin = dim - (k + 1) * block;
    const std::uint64_t end = dim - k * block;
    std::fill(mask.begin(), mask.end(), 0);
    std::fill(mask.begin() + static_cast<std::ptrdiff_t>(begin),
              mask.begin() + static_cast<std::ptrdiff_t>(end), 1);
    // Only the block being estimated is masked, so the search uses the buffer's values and the
    // estimates already written into work.
    impute_candidates(work, mask, peek_next(draws), 1.0, candidates);
    if (candidates.empty()) return fail(DetectorError::not_ready());
    for (std::uint64_t position = begin; position < end; ++position) {
      const float estimate = impute_median(candidates, position, values);
      // Each estimate is written into work, so each older block is imputed with the newer
      // estimates already in place.
      work[position] = estimate;
      result.push_back(estimate);
    }
    draws.next_u64();
  }
  return result;
}

}  // namespace ondrel::rcf
