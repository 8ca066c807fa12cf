// Pinned outcomes of seeded streams: the whole state document and every query's results, bit for
// bit, so that a change of layout or of a walk that alters any output is noticed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/rng.hpp"
#include "fnv_digest.hpp"
#include "forest/detector.hpp"
#include "forest/state.hpp"
#include "python/binding/detector_error.hpp"

namespace ondrel::rcf {
namespace {

using Digest = test_support::FnvDigest;

/// How a stream's values are drawn.
enum class Values { Uniform, SineWithSpikes, DuplicatesAndSignedZeros };

// For Uniform and SineWithSpikes one draw u maps to u * 10 - 5. For DuplicatesAndSignedZeros u is
// drawn first and then k = next_u64 % 10, so each value costs two draws: k 0 gives +0, k 1 gives
// -0, k 2 to 4 the truncated integer of u * 3 (u = 0.9 gives 2), and k 5 to 9 give u * 4 - 2. The
// order of draws is part of every pinned digest.
float draw(Xoshiro256PlusPlus& g, Values kind) {
  const double u = uniform_unit_f64(g);
  if (kind != Values::DuplicatesAndSignedZeros) return static_cast<float>(u * 10.0 - 5.0);
  const std::uint64_t k = g.next_u64() % 10;
  if (k == 0) return 0.0f;
  if (k == 1) return -0.0f;
  if (k < 5) return static_cast<float>(static_cast<int>(u * 3.0));
  return static_cast<float>(u * 4.0 - 2.0);
}

// Values are drawn front to back, so a point of n values advances the generator by n calls to
// draw.
std::vector<float> draw_point(Xoshiro256PlusPlus& g, Values kind, std::size_t n) {
  std::vector<float> p(n);
  for (float& v : p) v = draw(g, kind);
  return p;
}

// The span borrows the string's buffer; each call below passes it to read_state within one full
// expression, while the string still exists.
std::span<const unsigned char> bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

/// A refused query adds its message, so that refusals are pinned as well.
template <class T, class Add>
void add_result(const Result<T>& r, Digest& d, Add add) {
  // A held value goes to add; a refusal is turned into the binding's exception and its message
  // text is digested, so a query that starts or stops failing also changes the digest.
  if (r) {
    add(*r);
  } else {
    d.add_text(binding::to_python_exception(r.error()).message());
  }
}

/// Every query of the forest on a few points, each result's bits into d.
void digest_queries(const Forest& f, Xoshiro256PlusPlus& g, Values kind, Digest& d) {
  const std::size_t dim = f.point_store.dim();
  // With internal shingling an update takes input_dim values, otherwise the whole stored point of
  // dim values; queries accept both lengths.
  const std::size_t update_len = f.config.internal_shingling ? f.config.input_dim : dim;
  for (std::uint64_t q = 0; q < 12; ++q) {
    // Odd q queries with the update length and even q with the full length; without internal
    // shingling both are dim.
    std::vector<float> x = draw_point(g, kind, q % 2 == 1 ? update_len : dim);
    // q of 0, 5 and 10 are stretched threefold to land outside most boxes.
    if (q % 5 == 0) {
      for (float& v : x) v *= 3.0f;
    }
    // q 7 is odd, so the NaN goes into the first value of an update-length point.
    if (q == 7) x[0] = NAN;
    const auto one = [&](double v) { d.add(v); };
    add_result(f.score(x), d, one);
    add_result(f.displacement_score(x), d, one);
    add_result(f.density(x), d, one);
    add_result(f.attribution(x), d, [&](const std::vector<Attribution>& list) {
      for (const Attribution& a : list) d.add(a.below), d.add(a.above);
    });
    // The percentile cycles 0, 45, 90 with q.
    add_result(f.near_neighbors(x, 5, q % 3 * 45), d, [&](const std::vector<NearNeighbor>& list) {
      for (const NearNeighbor& n : list) d.add(n.score), d.add(n.distance), d.add_list(n.point);
    });
    // One missing index q % dim, and for odd q a second one when dim > 2; with dim 3 and q 1 this
    // is {1, 2}, with dim 8 and q 7 it is {7, 0}.
    std::vector<std::uint64_t> missing{q % dim};
    if (dim > 2 && q % 2 == 1) missing.push_back((q + 1) % dim);
    const auto values = [&](const std::vector<float>& list) { d.add_list(list); };
    // Impute gets a fresh full-length point; centrality is 1.0 on every fourth q and 0.5
    // otherwise.
    add_result(f.impute(draw_point(g, kind, dim), missing, q % 4 == 0 ? 1.0 : 0.5), d, values);
  }
  const auto values = [&](const std::vector<float>& list) { d.add_list(list); };
  // Configurations with shingle_size 1 or external shingling digest the refusal message here
  // instead of values.
  for (const std::uint64_t look_ahead : {1, 3}) add_result(f.extrapolate(look_ahead), d, values);
}

/// The reference document with one box value and one range sum changed, so that boxes no longer
/// agree with their children: they must stay as read until rebuilt from the children.
std::string with_disagreeing_boxes(std::string doc) {
  // The value after key, searched from position from, is replaced up to the next ',', ']' or '}',
  // so only the first number of a list changes.
  const auto replace_value = [&](std::string_view key, std::size_t from, std::string_view to) {
    const std::size_t at = doc.find(key, from) + key.size();
    doc.replace(at, doc.find_first_of(",]}", at) - at, to);
  };
  replace_value("\"min\":[", 0, "-100.0");
  // Starting the searches at a third and at half of the text picks boxes of nodes after the first,
  // whichever the document's layout puts there; the pinned after_disagreeing_boxes digest depends
  // on that layout.
  replace_value("\"max\":[", doc.size() / 3, "77.0");
  replace_value("\"range_sum\":", doc.size() / 2, "12345.5");
  return doc;
}

// document and queries are expected digests of the state text and of all query results;
// after_disagreeing_boxes covers the altered copy's outputs and its final state.
struct PinnedStream {
  const char* name;
  RcfConfig config;
  int updates;
  Values values;
  std::uint64_t document;
  std::uint64_t queries;
  std::uint64_t after_disagreeing_boxes;
};

// gtest prints a parameter by its name only.
void PrintTo(const PinnedStream& s, std::ostream* os) { *os << s.name; }

class RcfPinned : public ::testing::TestWithParam<PinnedStream> {};

TEST_P(RcfPinned, DocumentAndQueriesAreBitForBitThePinnedOnes) {
  const PinnedStream& s = GetParam();
  // Seed 21 for the forest and 5 for the stream; changing either changes all three digests.
  Forest f = Forest::create(s.config, 21).value();
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(5);
  const std::size_t update_len =
      s.config.internal_shingling ? s.config.input_dim : f.point_store.dim();
  Digest queries;
  for (int i = 0; i < s.updates; ++i) {
    std::vector<float> p = draw_point(g, s.values, update_len);
    // The random values are drawn first and only the first is overwritten, so the generator
    // advances as for Uniform; a spike of 3 is added at i 0, 97, 194 and so on.
    if (s.values == Values::SineWithSpikes) p[0] = std::sin(i / 9.0f) + (i % 97 == 0 ? 3.0f : 0.0f);
    // Every 37th point is scored before it is inserted, so scores during growth go into the
    // queries digest too.
    if (i % 37 == 0) queries.add(f.score(p).value());
    ASSERT_TRUE(f.update(p).has_value());
  }
  // The document digest is taken after all updates; the query walk then continues with the same
  // generator g, so its points depend on the stream length.
  const std::string doc = json::write_state(f).value();
  Digest document;
  document.add_text(doc);
  digest_queries(f, g, s.values, queries);
  EXPECT_EQ(document.value(), s.document);
  EXPECT_EQ(queries.value(), s.queries);

  // A read copy is the same forest and goes on the same way.
  Forest back = json::read_state<Forest>(bytes(doc)).value();
  // Reading the document and writing it again must give the same text.
  EXPECT_EQ(json::write_state(back).value(), doc);
  // The altered copy must still read successfully though its boxes disagree with their children.
  Forest changed = json::read_state<Forest>(bytes(with_disagreeing_boxes(doc))).value();
  Digest after;
  // changed is queried before each update, while f and back take the same 300 points and must end
  // with equal documents.
  for (int i = 0; i < 300; ++i) {
    const std::vector<float> p = draw_point(g, s.values, update_len);
    after.add(changed.score(p).value()), after.add(changed.density(p).value());
    ASSERT_TRUE(f.update(p).has_value() && back.update(p).has_value());
    ASSERT_TRUE(changed.update(p).has_value());
  }
  EXPECT_EQ(json::write_state(back).value(), json::write_state(f).value());
  // The altered copy's final state is digested last, so a rebuild of its boxes during the updates
  // shows here.
  after.add_text(json::write_state(changed).value());
  EXPECT_EQ(after.value(), s.after_disagreeing_boxes);
}

INSTANTIATE_TEST_SUITE_P(
    RcfStreams, RcfPinned,
    ::testing::Values(
        PinnedStream{"defaults",
                     RcfConfig{.input_dim = 4, .shingle_size = 1, .capacity = 256, .num_trees = 50},
                     3000, Values::Uniform, 11676948266577445913ULL, 12742742817727168748ULL,
                     16708208458684269394ULL},
        PinnedStream{"shingled",
                     RcfConfig{.input_dim = 1, .shingle_size = 8, .capacity = 256, .num_trees = 50},
                     2000, Values::SineWithSpikes, 13000565687426956781ULL, 18086477057381520914ULL,
                     7866528813326783509ULL},
        PinnedStream{"evicting",
                     RcfConfig{.input_dim = 3,
                               .shingle_size = 1,
                               .capacity = 16,
                               .num_trees = 20,
                               .internal_shingling = false},
                     3000, Values::DuplicatesAndSignedZeros, 17410668784999582978ULL,
                     593700482102231302ULL, 961498552663465359ULL},
        PinnedStream{"wide_shingled",
                     RcfConfig{.input_dim = 1, .shingle_size = 32, .capacity = 64, .num_trees = 20},
                     1500, Values::SineWithSpikes, 10049145763489658929ULL, 12377872701323347427ULL,
                     5906309754374789968ULL},
        PinnedStream{"wide_evicting",
                     RcfConfig{.input_dim = 13,
                               .shingle_size = 1,
                               .capacity = 24,
                               .num_trees = 12,
                               .internal_shingling = false},
                     1500, Values::DuplicatesAndSignedZeros, 2221546024837524350ULL,
                     6165331049134976205ULL, 15947614105750598156ULL}),
    [](const ::testing::TestParamInfo<PinnedStream>& info) { return info.param.name; });

}  // namespace
}  // namespace ondrel::rcf
