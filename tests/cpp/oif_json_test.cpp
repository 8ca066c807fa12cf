// The OnlineIForest document: the iterative writer against the record descriptors' own writer,
// and writing back what was read.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "onlineiforest/detector.hpp"
#include "onlineiforest/records.hpp"
#include "onlineiforest/state.hpp"

namespace ondrel::oif {
namespace {

// Views the string's characters as unsigned bytes without copying, so the span is valid only while
// `text` lives; every caller uses it within the same full expression or while the named string is
// in scope.
std::span<const unsigned char> bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Feeds `updates` points drawn from a generator seeded `seed + 100`, so the points and the
// detector's own draws come from different streams.
OnlineIForest fed(OnlineIForestConfig config, int updates, std::uint64_t seed) {
  OnlineIForest f = OnlineIForest::create(config, seed).value();
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(seed + 100);
  for (int i = 0; i < updates; ++i) {
    std::vector<float> p(config.input_dim);
    for (float& v : p) {
      const std::uint64_t k = g.next_u64() % 8;
      // One in eight coordinates is negative zero and one in eight is 3.0e38f, near the float
      // maximum; the rest lie in [-2, 2). The uniform value is drawn only in that last branch, so
      // how many draws a point takes depends on k.
      v = k == 0 ? -0.0f : k == 1 ? 3.0e38f : static_cast<float>(uniform_unit_f64(g) * 4.0 - 2.0);
    }
    EXPECT_TRUE(f.update(p).has_value());
  }
  return f;
}

// Fields not named here keep their default values.
OnlineIForestConfig config_of(std::uint64_t dim, std::uint64_t trees, std::uint64_t window,
                              std::uint64_t leaf) {
  return {.input_dim = dim, .num_trees = trees, .window_size = window, .max_leaf_samples = leaf};
}

// The update counts 0 and 1 cover a detector that has seen nothing and one that has seen a single
// point. Each document must parse into the record descriptors and print back identically, and a
// detector read from it must write the same text.
TEST(OifJson, WriterAgreesWithTheRecordDescriptors) {
  for (const auto& [config, updates] :
       {std::pair{config_of(3, 2, 16, 2), 0}, std::pair{config_of(3, 2, 16, 2), 1},
        std::pair{config_of(2, 4, 20, 1), 300}, std::pair{config_of(5, 3, 64, 4), 500}}) {
    const OnlineIForest f = fed(config, updates, 9);
    const std::string text = json::write_state(f).value();
    auto record = json::from_text<OnlineIForestRecord>(text);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(json::to_text(*record), text);
    const OnlineIForest back = json::read_state<OnlineIForest>(bytes(text)).value();
    EXPECT_EQ(json::write_state(back).value(), text);
  }
}

// The read-back detector and the clone must score 100 more points exactly as the source does and
// end in the same state. This shows the document keeps everything that later scoring depends on.
TEST(OifJson, ReadDetectorContinuesLikeItsSource) {
  OnlineIForest f = fed(config_of(2, 4, 20, 1), 300, 4);
  OnlineIForest back = json::read_state<OnlineIForest>(bytes(json::write_state(f).value())).value();
  OnlineIForest copy = f.clone();
  for (int i = 0; i < 100; ++i) {
    const std::vector<float> p{static_cast<float>(i % 7) - 3.0f, static_cast<float>(i % 5)};
    const double expected = f.update_and_score(p).value();
    EXPECT_EQ(back.update_and_score(p).value(), expected);
    EXPECT_EQ(copy.update_and_score(p).value(), expected);
  }
  EXPECT_EQ(json::write_state(back).value(), json::write_state(f).value());
  EXPECT_EQ(json::write_state(copy).value(), json::write_state(f).value());
}

/// The document with one mutation drawn from g: a byte replaced by one that means something in
/// JSON or in a number, a span removed, or a span repeated.
std::string mutated(const std::string& doc, Xoshiro256PlusPlus& g) {
  // Replacement bytes that change a number or the JSON structure, so most mutations stay close to
  // a readable document.
  static constexpr std::string_view kBytes = "0123456789-.eE,:[]{}\"n ";
  std::string out = doc;
  const std::size_t at = uniform_below(g, out.size());
  const std::size_t span = 1 + uniform_below(g, 12);
  switch (uniform_below(g, 3)) {
    case 0:
      out[at] = kBytes[uniform_below(g, kBytes.size())];
      break;
    case 1:
      // erase and substr both stop at the end of the string, so a span that runs past the end
      // removes or repeats fewer bytes.
      out.erase(at, span);
      break;
    default:
      out.insert(at, out.substr(at, span));
      break;
  }
  return out;
}

// Refused documents are skipped. An accepted one must reach a fixed point: its written text reads
// back and writes out the same.
TEST(OifJson, MutatedDocumentsReadBackTheSameOrAreRefused) {
  const std::string doc = json::write_state(fed(config_of(2, 2, 12, 1), 40, 6)).value();
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(77);
  int read = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = mutated(doc, g);
    Result<OnlineIForest> f = json::read_state<OnlineIForest>(bytes(text));
    if (!f) continue;
    ++read;
    const std::string written = json::write_state(*f).value();
    const Result<OnlineIForest> again = json::read_state<OnlineIForest>(bytes(written));
    ASSERT_TRUE(again.has_value()) << text << "\n" << again.error().message();
    ASSERT_EQ(json::write_state(*again).value(), written);
    // Whatever was read can be fed and scored.
    for (int k = 0; k < 5; ++k) {
      // The point's length comes from the config that was read, because a mutation may have
      // changed the dimension.
      const std::vector<float> p(f->config.input_dim, static_cast<float>(k) - 2.0f);
      (void)f->update_and_score(p);
    }
  }
  // Requires enough mutations to be accepted that the round-trip checks actually run.
  EXPECT_GT(read, 100);
}

TEST(OifJson, ErrorsCarryTheClassPrefix) {
  const auto refused = json::read_state<OnlineIForest>(bytes("{"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DetectorError::Kind::InvalidArgument);
  // The message carries the class name and the parse position.
  EXPECT_EQ(refused.error().message(),
            "invalid OnlineIForest JSON: EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace ondrel::oif
