// Pinned outcomes of seeded record streams: every score of every breakdown and the final state
// document, bit for bit, so that an optimisation that alters any output is noticed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/rng.hpp"
#include "decay_paths.hpp"
#include "fnv_digest.hpp"
#include "mstream/detector.hpp"
#include "mstream/state.hpp"

namespace ondrel::mstream {
namespace {

using Digest = test_support::FnvDigest;

struct Stream {
  MStreamConfig config;
  std::uint64_t seed;
  std::size_t records;
  /// One new tick every this many records on average (1: every record).
  std::uint64_t per_tick;
  /// Every this many records, a gap of `long_gap` ticks instead.
  std::size_t gap_every;
  std::uint64_t long_gap;
  std::uint64_t scores;
  std::uint64_t state;
};

struct Outcome {
  std::uint64_t scores;
  std::uint64_t state;
};

/// The stream through a detector that decays on `path`.
Outcome run(const Stream& s, DecayPath path) {
  Result<MStream> made = MStream::create(s.config, s.seed);
  EXPECT_TRUE(made.has_value());
  MStream d = std::move(*made);
  d.decay_path = path;
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(s.seed + 100);
  Digest scores;
  std::uint64_t tick = 1;
  std::vector<double> numeric(s.config.numeric_dim);
  std::vector<std::int64_t> categorical(s.config.categorical_dim);
  for (std::size_t i = 0; i < s.records; ++i) {
    for (double& v : numeric) v = standard_normal(g) * 3.0 + static_cast<double>(i % 7);
    for (std::int64_t& c : categorical) c = static_cast<std::int64_t>(g.next_u64() % 9) - 2;
    if (s.gap_every != 0 && i % s.gap_every == s.gap_every - 1) {
      tick += s.long_gap;
    } else if (g.next_u64() % s.per_tick == 0) {
      ++tick;
    }
    Result<MStreamScoreDetail> detail = d.update_and_score_detailed(numeric, categorical, tick);
    EXPECT_TRUE(detail.has_value());
    scores.add(detail->total);
    scores.add(detail->record);
    for (const double v : detail->numeric_features) scores.add(v);
    for (const double v : detail->categorical_features) scores.add(v);
  }
  Digest state;
  state.add_text(*json::write_state(d));
  return {scores.value(), state.value()};
}

const Stream kStreams[] = {
    {{4, 4, 2, 1024, 0.8}, 1, 3000, 100, 0, 0, 0x647a36f56aab2035ULL, 0xd04dfe5d0e4c6e30ULL},
    {{4, 4, 2, 1024, 0.8}, 2, 4000, 1, 0, 0, 0xa2b79a6894cda405ULL, 0xee0cf8acc25f9e07ULL},
    {{9, 2, 3, 1000, 0.5}, 3, 2000, 3, 250, 3400, 0xaa7973ba3118e5d8ULL, 0xea47bb2b3fa55181ULL},
    {{0, 3, 1, 2, 0.999}, 4, 1000, 2, 100, 1000000, 0xbdc4367a10d4fa89ULL, 0x4ec034a121b02dcULL},
    {{3, 0, 4, 17, 0.01}, 5, 1000, 1, 0, 0, 0xd20727ab50083530ULL, 0x694323abfd19286aULL},
};

void expect_pinned(DecayPath path) {
  for (std::size_t k = 0; k < std::size(kStreams); ++k) {
    const Outcome got = run(kStreams[k], path);
    EXPECT_EQ(got.scores, kStreams[k].scores)
        << "stream " << k << " scores 0x" << std::hex << got.scores;
    EXPECT_EQ(got.state, kStreams[k].state)
        << "stream " << k << " state 0x" << std::hex << got.state;
  }
}

TEST(MStreamPinned, SeededStreams) { expect_pinned(MStream{}.decay_path); }

// A detector decays on the pass chosen for this processor, as above; the others give the same
// bits, the gaps of thousands of ticks above taking cells through the subnormal range to zero.
TEST(MStreamPinned, SeededStreamsOnEveryDecayPath) {
  for (const DecayPath path : test_support::available_decay_paths()) {
    SCOPED_TRACE("decay path " + std::to_string(static_cast<int>(path)));
    expect_pinned(path);
  }
}

}  // namespace
}  // namespace ondrel::mstream
