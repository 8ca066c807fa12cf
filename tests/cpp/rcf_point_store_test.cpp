// PointStore: row allocation order, release, growth, row comparison and the shingle shift.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "forest/point_store.hpp"

namespace ondrel::rcf {
namespace {

/// A store of rows x dim zeros, as a state read from a document could hold it.
PointStore make_store(std::uint64_t rows, std::uint64_t dim) {
  // The store has rows free rows of zeros and a capacity equal to rows; other fields, including
  // next_free and free_list, keep their defaults.
  PointStore ps;
  ps.input_dim = dim;
  ps.shingle_size = 1;
  ps.store = FloatTable{rows, dim, std::vector<float>(rows * dim, 0.0f)};
  ps.occupied.assign(rows, false);
  ps.ref_count.assign(rows, 0);
  ps.capacity = rows;
  ps.shingle_buf.assign(dim, 0.0f);
  return ps;
}

// Copies row i out of the table's view.
std::vector<float> row_of(const PointStore& ps, std::uint64_t i) {
  const auto r = ps.row(i);
  return {r.begin(), r.end()};
}

TEST(RcfPointStore, RowsAreHandedOutInOrderThenReusedLastInFirstOut) {
  PointStore ps = make_store(8, 2);
  for (std::uint64_t i = 0; i < 4; ++i) {
    const float v = static_cast<float>(i);
    EXPECT_EQ(ps.add_point(std::vector<float>{v, v}).value(), i);
    // The count is raised by hand to 1, so one release_row below frees the row.
    ++ps.ref_count[i];
  }
  // Released rows are appended to free_list in release order, and size drops by one for each.
  ps.release_row(1);
  ps.release_row(3);
  EXPECT_EQ(ps.size, 2u);
  EXPECT_EQ(ps.free_list, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_FALSE(ps.occupied[3]);
  // Reuse takes from the back of free_list: 3, then 1.
  EXPECT_EQ(ps.add_point(std::vector<float>{9, 9}).value(), 3u);
  EXPECT_EQ(ps.add_point(std::vector<float>{8, 8}).value(), 1u);
  // With free_list empty the next row comes from next_free, which was 4.
  EXPECT_EQ(ps.add_point(std::vector<float>{7, 7}).value(), 4u);
  EXPECT_EQ(ps.next_free, 5u);
  EXPECT_EQ(ps.size, 5u);
  // entries_seen counts all seven adds, reused rows included, while size counts occupied rows: 4 -
  // 2 + 3 = 5.
  EXPECT_EQ(ps.entries_seen, 7u);
  EXPECT_EQ(row_of(ps, 1), (std::vector<float>{8, 8}));
}

TEST(RcfPointStore, ReleaseDropsOneReferenceAndFreesAtZero) {
  PointStore ps = make_store(4, 1);
  const std::uint64_t row = ps.add_point(std::vector<float>{1}).value();
  ps.ref_count[row] = 2;
  ps.release_row(row);
  EXPECT_TRUE(ps.occupied[row]);
  EXPECT_EQ(ps.ref_count[row], 1u);
  ps.release_row(row);
  EXPECT_FALSE(ps.occupied[row]);
  EXPECT_EQ(ps.size, 0u);
  // Releasing a free row leaves free_list without a duplicate entry.
  ps.release_row(row);  // no longer occupied: not appended again
  EXPECT_EQ(ps.free_list, std::vector<std::uint64_t>{row});
}

TEST(RcfPointStore, GrowsToTwiceThePlusFourKeepingRows) {
  PointStore ps = make_store(2, 2);
  ps.add_point(std::vector<float>{1, 2}).value();
  ps.add_point(std::vector<float>{3, 4}).value();
  // A full store of capacity 2 grows to 2 * 2 + 4 = 8 rows; new rows are zero and unoccupied, and
  // old rows keep their values.
  EXPECT_EQ(ps.add_point(std::vector<float>{5, 6}).value(), 2u);
  EXPECT_EQ(ps.capacity, 8u);
  EXPECT_EQ(ps.store.rows, 8u);
  EXPECT_EQ(ps.store.data.size(), 16u);
  EXPECT_EQ(ps.occupied, (std::vector<bool>{true, true, true, false, false, false, false, false}));
  EXPECT_EQ(ps.ref_count.size(), 8u);
  EXPECT_EQ(row_of(ps, 0), (std::vector<float>{1, 2}));
  EXPECT_EQ(row_of(ps, 1), (std::vector<float>{3, 4}));
  EXPECT_EQ(row_of(ps, 2), (std::vector<float>{5, 6}));
  EXPECT_EQ(row_of(ps, 7), (std::vector<float>{0, 0}));
  EXPECT_EQ(ps.next_free, 3u);
}

TEST(RcfPointStore, GrowthThatWouldOverflowIsRefusedUnchanged) {
  PointStore ps = make_store(0, 1);
  // Capacity is 2^63 - 2, so 2 * capacity + 4 is 2^64 and wraps in 64 bits; the growth is refused
  // and the store still compares equal to its copy.
  ps.capacity = 9223372036854775806ULL;
  ps.next_free = 9223372036854775806ULL;
  const PointStore before = ps;
  const auto row = ps.allocate_slot();
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().kind(), DetectorError::Kind::Overflow);
  EXPECT_EQ(row.error().display(), "overflow: point store capacity growth overflows usize");
  EXPECT_EQ(ps, before);
}

TEST(RcfPointStore, RowEqualityIsThirtyTwoBitEquality) {
  PointStore ps = make_store(2, 2);
  ps.add_point(std::vector<float>{0.0f, 1.0f}).value();
  ps.add_point(std::vector<float>{NAN, 1.0f}).value();
  // Rows compare by float equality value by value: +0 and -0 match, a NaN matches nothing, and a
  // length that differs from the row never matches.
  EXPECT_TRUE(ps.row_equals(0, std::vector<float>{-0.0f, 1.0f}));
  EXPECT_FALSE(ps.row_equals(0, std::vector<float>{0.0f, 1.5f}));
  EXPECT_FALSE(ps.row_equals(1, std::vector<float>{NAN, 1.0f}));
  EXPECT_FALSE(ps.row_equals(0, std::vector<float>{0.0f}));
}

TEST(RcfPointStore, RowPastTheTableIsAnInternalFailure) {
  PointStore ps = make_store(2, 2);
  // A row index at or past the table, or a table whose data length is not rows * cols, throws
  // InternalFailure rather than returning an error.
  EXPECT_THROW((void)ps.row(2), InternalFailure);
  EXPECT_THROW(ps.release_row(5), InternalFailure);
  ps.store.data.resize(3);  // rows * cols no longer matches
  EXPECT_THROW((void)ps.row(1), InternalFailure);
}

TEST(RcfPointStore, ShingleShiftsLeftByOneObservation) {
  PointStore ps = make_store(1, 3);
  ps.input_dim = 1;
  ps.shingle_size = 3;
  // From zeros, each push shifts the buffer left by input_dim and writes the new observation at
  // the end: {0, 0, 1}, then {0, 1, 2}.
  ps.push_shingle(std::vector<float>{1});
  ps.push_shingle(std::vector<float>{2});
  EXPECT_EQ(ps.shingle_buf, (std::vector<float>{0, 1, 2}));
  ps.push_shingle(std::vector<float>{3});
  ps.push_shingle(std::vector<float>{4});
  EXPECT_EQ(ps.shingle_buf, (std::vector<float>{2, 3, 4}));

  PointStore two = make_store(1, 6);
  two.input_dim = 2;
  two.shingle_size = 3;
  two.shingle_buf = {1, 2, 3, 4, 5, 6};
  // With input_dim 2 a push drops the oldest two values.
  two.push_shingle(std::vector<float>{7, 8});
  EXPECT_EQ(two.shingle_buf, (std::vector<float>{3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace ondrel::rcf
