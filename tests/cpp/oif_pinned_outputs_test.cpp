// Pinned outcomes of seeded streams: the whole state document and the scores, bit for bit, so
// that a change of layout or of a walk that alters any output is noticed.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/rng.hpp"
#include "fnv_digest.hpp"
#include "onlineiforest/detector.hpp"
#include "onlineiforest/state.hpp"

namespace ondrel::oif {
namespace {

using Digest = test_support::FnvDigest;

/// How a stream's values are drawn.
enum class Values { Uniform, ShiftWithSpikes, TiesAndSignedZeros, NearTheLimits };

float draw(Xoshiro256PlusPlus& g, Values kind, int i) {
  const double u = uniform_unit_f64(g);
  switch (kind) {
    case Values::Uniform:
      return static_cast<float>(u * 10.0 - 5.0);
    case Values::ShiftWithSpikes:
      return static_cast<float>(u + (i > 1500 ? 3.0 : 0.0) + (i % 211 == 0 ? 9.0 : 0.0));
    case Values::TiesAndSignedZeros: {
      const std::uint64_t k = g.next_u64() % 5;
      // Truncating u * 3 gives only 0, 1 or 2, and signed zeros are added on top, so values tie
      // often.
      return k == 0 ? 0.0f : k == 1 ? -0.0f : static_cast<float>(static_cast<int>(u * 3.0));
    }
    case Values::NearTheLimits: {
      const std::uint64_t k = g.next_u64() % 4;
      return k == 0 ? 3.3e38f : k == 1 ? -3.3e38f : static_cast<float>(u * 2.0 - 1.0);
    }
  }
  // Reached only for a value outside the enumerators; it gives the function a return on every
  // path.
  return 0.0f;
}

struct PinnedStream {
  const char* name;
  OnlineIForestConfig config;
  int updates;
  Values values;
  std::uint64_t document;
  std::uint64_t scores;
};

// Lets GoogleTest print a parameter by its name instead of its raw bytes.
void PrintTo(const PinnedStream& s, std::ostream* os) { *os << s.name; }

class OifPinned : public ::testing::TestWithParam<PinnedStream> {};

// The tree seed 21 and the data seed 5 are fixed, so both digests are reproducible.
TEST_P(OifPinned, DocumentAndScoresAreBitForBitThePinnedOnes) {
  const PinnedStream& s = GetParam();
  OnlineIForest f = OnlineIForest::create(s.config, 21).value();
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(5);
  Digest scores;
  std::vector<float> p(s.config.input_dim);
  for (int i = 0; i < s.updates; ++i) {
    for (float& v : p) v = draw(g, s.values, i);
    const double score = f.update_and_score(p).value();
    // Only every seventh score is hashed: 5000 updates give indices 0, 7, …, 4998, which is 715
    // scores.
    if (i % 7 == 0) scores.add(score);
  }
  for (int q = 0; q < 50; ++q) {
    // The query index q restarts at 0, so ShiftWithSpikes queries carry no +3 shift and q = 0 gets
    // the +9 spike.
    for (float& v : p) v = draw(g, s.values, q);
    scores.add(f.score(p).value());
  }
  Digest document;
  document.add_text(json::write_state(f).value());
  EXPECT_EQ(document.value(), s.document);
  EXPECT_EQ(scores.value(), s.scores);
}

OnlineIForestConfig config_of(std::uint64_t dim, std::uint64_t trees, std::uint64_t window,
                              std::uint64_t leaf) {
  return {.input_dim = dim, .num_trees = trees, .window_size = window, .max_leaf_samples = leaf};
}

// A window of 40 with TiesAndSignedZeros keeps evictions frequent, and a leaf size of 1 with
// NearTheLimits splits often across very wide boxes.
INSTANTIATE_TEST_SUITE_P(
    OifStreams, OifPinned,
    ::testing::Values(PinnedStream{"defaults", config_of(4, 32, 2048, 32), 5000, Values::Uniform,
                                   11415301641590913943ULL, 10900161242456544993ULL},
                      PinnedStream{"shifted", config_of(2, 16, 512, 8), 3000,
                                   Values::ShiftWithSpikes, 14631344938560012033ULL,
                                   14414064847198202589ULL},
                      PinnedStream{"evicting", config_of(3, 8, 40, 2), 3000,
                                   Values::TiesAndSignedZeros, 16604498240591282080ULL,
                                   17971113937749670761ULL},
                      PinnedStream{"wide", config_of(3, 8, 64, 1), 3000, Values::NearTheLimits,
                                   3644085214471254228ULL, 1405464679586493670ULL}),
    [](const ::testing::TestParamInfo<PinnedStream>& info) { return info.param.name; });

}  // namespace
}  // namespace ondrel::oif
