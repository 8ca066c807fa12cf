// PointStore: row allocation with growth, release, row access and the shingle shift.
#include "forest/point_store.hpp"

#include <algorithm>
#include <cstring>

#include "common/checked_size.hpp"

namespace ondrel::rcf {
namespace {

DetectorError growth_overflow() {
  return DetectorError::overflow("point store capacity growth overflows usize");
}

}  // namespace

// The row count is the larger of one slot per sampler entry over all trees plus one and twice the
// capacity: with capacity 4 and 1 tree, max(5, 8) gives 8 rows.
PointStore PointStore::create(const RcfConfig& config) {
  PointStore ps;
  ps.input_dim = config.input_dim;
  ps.shingle_size = config.shingle_size;
  ps.internal_shingling = config.internal_shingling;
  const std::uint64_t dim = config.input_dim * config.shingle_size;
  const std::uint64_t slots = config.capacity * config.num_trees + 1;
  const std::uint64_t rows = std::max(slots, 2 * config.capacity);
  const std::uint64_t values = ondrel::detail::alloc_product(rows, dim);
  ondrel::detail::ensure_allocatable(ps.store.data, values);
  ondrel::detail::ensure_allocatable(ps.ref_count, rows);
  ondrel::detail::ensure_allocatable(ps.shingle_buf, dim);
  ps.store.rows = rows;
  ps.store.cols = dim;
  ps.store.data.assign(values, 0.0f);
  ps.occupied.assign(rows, false);
  ps.ref_count.assign(rows, 0);
  ps.capacity = rows;
  ps.shingle_buf.assign(dim, 0.0f);
  return ps;
}

// Each step of the growth size (doubling, adding 4, multiplying by the columns) is checked, so
// allocate_slot's unchecked 2 * capacity + 4 and rows * cols below cannot wrap once this returns
// false.
bool PointStore::growth_overflows() const {
  const std::optional<std::uint64_t> doubled = checked_product(capacity, 2);
  const std::optional<std::uint64_t> rows = doubled ? checked_sum(*doubled, 4) : std::nullopt;
  return !rows || !checked_product(*rows, store.cols);
}

// Released rows come first (the most recently released one), then never-used rows; only when both
// run out does the table grow, e.g. from 8 rows to 20, handing out row 8.
Result<std::uint64_t> PointStore::allocate_slot() {
  if (!free_list.empty()) {
    const std::uint64_t row = free_list.back();
    free_list.pop_back();
    return row;
  }
  if (next_free < capacity) return next_free++;
  if (growth_overflows()) return fail(growth_overflow());
  const std::uint64_t rows = 2 * capacity + 4;
  const std::uint64_t values = rows * store.cols;
  ondrel::detail::ensure_allocatable(store.data, values);
  ondrel::detail::ensure_allocatable(ref_count, rows);
  // Rows keep their places: with the same column count, growing the row-major block appends
  // zero rows.
  store.data.resize(values, 0.0f);
  store.rows = rows;
  // These vectors are only lengthened, never cut, so any longer vector keeps its extra entries.
  if (occupied.size() < rows) occupied.resize(rows, false);
  if (ref_count.size() < rows) ref_count.resize(rows, 0);
  capacity = rows;
  return next_free++;
}

Result<std::uint64_t> PointStore::add_point(std::span<const float> values) {
  auto slot = allocate_slot();
  if (!slot) return slot;
  const std::uint64_t row = *slot;
  ONDREL_CHECK(row < store.rows && row < occupied.size() && row < ref_count.size(),
               "assertion failed: index < dim");
  ONDREL_CHECK(values.size() == store.cols, "point length differs from the store's columns");
  std::copy(values.begin(), values.end(), row_mut(row).begin());
  occupied[row] = true;
  // A row starts with no references, even when it was reused from the free list with an old count.
  ref_count[row] = 0;
  ++size;
  ++entries_seen;
  return row;
}

void PointStore::release_row(std::uint64_t row) {
  ONDREL_CHECK(row < ref_count.size() && row < occupied.size(), "assertion failed: index < dim");
  // A count above 1 only loses one reference; a row whose count is already 0 is freed on its first
  // release.
  if (ref_count[row] > 0) {
    --ref_count[row];
    if (ref_count[row] > 0) return;
  }
  // The occupied flag keeps a second release of a freed row from pushing it onto the free list
  // twice or lowering size again.
  if (occupied[row]) {
    occupied[row] = false;
    --size;
    free_list.push_back(row);
  }
}

std::span<float> PointStore::row_mut(std::uint64_t i) {
  row(i);  // the bounds checks
  return std::span<float>(store.data.data() + i * store.cols, store.cols);
}

void PointStore::push_shingle(std::span<const float> observation) {
  const std::size_t n = shingle_buf.size();
  ONDREL_CHECK(n == dim(), "shingle buffer length must be dim");
  ONDREL_CHECK(observation.size() == input_dim && input_dim <= n,
               "observation length must be input_dim");
  float* buf = shingle_buf.data();
  // The regions overlap, so memmove is needed: with input_dim 2 and n 6, values 2..5 move to 0..3
  // and the observation fills 4..5.
  if (input_dim > 0) std::memmove(buf, buf + input_dim, (n - input_dim) * sizeof(float));
  std::copy(observation.begin(), observation.end(), buf + (n - input_dim));
}

}  // namespace ondrel::rcf
