// MStream::create: the checks, the shapes, and the draws of planes and keys in their fixed order.
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "common/checked_size.hpp"
#include "common/rng.hpp"
#include "mstream/detector.hpp"

namespace ondrel::mstream {
namespace {

constexpr const char* kShapeOverflow = "array shape overflows the element count";

/// An all-zero array of the given shape, checked by check_shapes; one beyond memory is
/// std::bad_alloc.
template <class T, std::size_t Rank>
NdArray<T, Rank> zeros(const std::array<std::size_t, Rank>& dim) {
  std::optional<NdArray<T, Rank>> array = NdArray<T, Rank>::filled(dim, T{});
  ONDREL_CHECK(array.has_value(), kShapeOverflow);
  return std::move(*array);
}

/// Checks every shape's element count before the first allocation: sizes the caller chose
/// beyond the signed 64-bit element range could never be allocated, a MemoryError.
void check_shapes(const MStreamConfig& c, std::uint64_t bits) {
  if (!element_count(std::array<std::size_t, 3>{c.num_rows, bits, c.numeric_dim}) ||
      !element_count(std::array<std::size_t, 2>{c.num_rows, c.categorical_dim}) ||
      !element_count(std::array<std::size_t, 2>{c.num_rows, c.num_buckets})) {
    throw UnallocatableSize(kShapeOverflow);
  }
}

}  // namespace

Result<MStream> MStream::create(const MStreamConfig& config, std::uint64_t seed) {
  ONDREL_TRY(check_config(config));
  const std::uint64_t rows = config.num_rows;
  const std::uint64_t buckets = config.num_buckets;
  const std::uint64_t bits = sign_bit_count(buckets);
  check_shapes(config, bits);

  MStream d;
  d.config = config;
  ondrel::detail::ensure_allocatable(d.numeric_counts, config.numeric_dim);
  ondrel::detail::ensure_allocatable(d.categorical_counts, config.categorical_dim);
  auto planes = zeros<double, 3>({rows, bits, config.numeric_dim});
  auto coeffs = zeros<std::int64_t, 2>({rows, config.categorical_dim});

  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
  for (double& v : planes.data) v = standard_normal(g);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t j = 0; j < config.categorical_dim; ++j) {
      // The last field's coefficient may be 0; the others start at 1.
      const std::uint64_t k = j + 1 < config.categorical_dim ? uniform_below(g, buckets - 1) + 1
                                                             : uniform_below(g, buckets);
      coeffs.data[r * config.categorical_dim + j] = static_cast<std::int64_t>(k);
    }
  }

  RecordSketch record{rows,
                      buckets,
                      config.numeric_dim,
                      config.categorical_dim,
                      std::move(planes),
                      std::move(coeffs),
                      zeros<double, 2>({rows, buckets})};
  d.record_counts = {record, std::move(record)};

  d.numeric_counts.reserve(config.numeric_dim);
  for (std::uint64_t i = 0; i < config.numeric_dim; ++i) {
    NumericSketch sketch{buckets, zeros<double, 1>({buckets})};
    d.numeric_counts.push_back({sketch, std::move(sketch)});
  }

  d.categorical_counts.reserve(config.categorical_dim);
  for (std::uint64_t j = 0; j < config.categorical_dim; ++j) {
    auto hash_a = zeros<std::int64_t, 1>({rows});
    auto hash_b = zeros<std::int64_t, 1>({rows});
    for (std::int64_t& k : hash_a.data) {
      k = static_cast<std::int64_t>(uniform_below(g, buckets - 1) + 1);
    }
    for (std::int64_t& k : hash_b.data) k = static_cast<std::int64_t>(uniform_below(g, buckets));
    CategoricalSketch sketch{rows, buckets, std::move(hash_a), std::move(hash_b),
                             zeros<double, 2>({rows, buckets})};
    d.categorical_counts.push_back({sketch, std::move(sketch)});
  }

  d.numeric_normalizer = NumericRangeNormalizer::fresh(config.numeric_dim);
  return d;
}

}  // namespace ondrel::mstream
