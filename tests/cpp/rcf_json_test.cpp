// Forest's JSON state document: the reference document, record forms and their messages, the
// refusals of validation, round trips of streamed forests and mutated documents that must not
// break later updates and queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "forest/detector.hpp"
#include "forest/records.hpp"
#include "forest/state.hpp"
#include "json/record.hpp"

namespace ondrel::rcf {
namespace {

// Views the text's characters as unsigned bytes for the reader without copying, so `text` must
// outlive the span; each caller passes it inside one full expression.
std::span<const unsigned char> bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The reference document: a forest of input_dim 1, one tree, capacity 2, after the points 0.5
// and 2.0, with generator words 1..4 (tree) and 5..8 (forest).
constexpr std::string_view kConfig =
    R"("config":{"input_dim":1,"shingle_size":1,"capacity":2,"num_trees":1,"time_decay":0.0,)"
    R"("output_after":0,"internal_shingling":true,"initial_accept_fraction":0.125})";
// The tree's arena holds two leaves in slots 0 and 1 and the internal node in slot 2, which is why
// root is 2. Its box spans 0.5 to 2.0, so range_sum is 2.0 - 0.5 = 1.5, and the cut 1.25 lies
// between the two points.
constexpr std::string_view kTrees =
    R"("trees":[{"root":2,"tree_mass":2,"arena":{"nodes":[{"Leaf":{"point_idx":0,"mass":1}},)"
    R"({"Leaf":{"point_idx":1,"mass":1}},{"Internal":{"left":0,"right":1,"cut_dim":0,)"
    R"("cut_val":1.25,"mass":2,"bbox":{"min":[0.5],"max":[2.0],"range_sum":1.5}}}],"free":[]},)"
    R"("rng":{"s":[1,2,3,4]},"dims":1}])";
constexpr std::string_view kSamplers =
    R"("samplers":[{"capacity":2,"weights":[-0.25,-1.5],"point_indices":[1,0],"size":2}])";
// The store has 4 rows of which only rows 0 and 1 are occupied, so next_free is 2. The rows'
// reference counts match the one tree's leaves.
constexpr std::string_view kPointStore =
    R"("point_store":{"dim":1,"input_dim":1,"shingle_size":1,"internal_shingling":true,)"
    R"("store":{"v":1,"dim":[4,1],"data":[0.5,2.0,0.0,0.0]},"occupied":[true,true,false,false],)"
    R"("ref_count":[1,1,0,0],"next_free":2,"free_list":[],"size":2,"capacity":4,)"
    R"("shingle_buf":[2.0],"entries_seen":2})";
// Kept apart from the point store's own entries_seen so that tests can build documents from any
// subset of the six members.
constexpr std::string_view kEntriesSeen = R"("entries_seen":2)";
constexpr std::string_view kRng = R"("rng":{"s":[5,6,7,8]})";

// Joins the six members in this fixed order. The writer emits the same order, so the tests can
// compare written text byte for byte.
std::string reference_document() {
  std::string doc = "{";
  for (const std::string_view member :
       {kConfig, kTrees, kSamplers, kPointStore, kEntriesSeen, kRng}) {
    // A comma goes before every member but the first: once "{" is followed by one member, the size
    // exceeds 1.
    if (doc.size() > 1) doc += ',';
    doc += member;
  }
  return doc + "}";
}

/// The reference document with the first occurrence of `from` replaced by `to`.
std::string mutated(std::string_view from, std::string_view to) {
  // The search is for the first occurrence only, so several `from` texts carry enough context to
  // pick one spot, for example the first leaf against the second.
  std::string doc = reference_document();
  const std::size_t at = doc.find(from);
  // A missing `from` is reported against the test. The document is then returned unchanged, which
  // the following expectation catches as well.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

/// "ok" or the whole error text of the reader.
std::string outcome(std::string_view text) {
  // Refusals are compared as whole strings, prefix and position included, so a change in any
  // message wording fails these tests.
  const auto forest = json::read_state<Forest>(bytes(text));
  return forest ? "ok" : forest.error().message();
}

/// The message of a reading error, positioned just past the first occurrence of `up_to`.
std::string at_end_of(std::string_view text, std::string_view up_to, std::string_view message) {
  const std::size_t column = text.find(up_to) + up_to.size();
  return "invalid forest JSON: " + std::string(message) + " at line 1 column " +
         std::to_string(column);
}

// On a refusal, the failure is recorded and a default Forest is returned so the rest of the test
// keeps running.
Forest read(std::string_view text) {
  auto forest = json::read_state<Forest>(bytes(text));
  EXPECT_TRUE(forest.has_value()) << (forest ? "" : forest.error().message());
  return forest ? std::move(*forest) : Forest{};
}

// `value()` throws std::bad_expected_access if writing fails, which ends the test with an
// exception instead of a comparison.
std::string write(const Forest& forest) { return json::write_state(forest).value(); }

/// What the reader says on its own: a refusal's message without the class's prefix.
std::expected<Forest, std::string> deserialize(std::string_view text) {
  // Unlike `outcome`, this keeps the accepted forest and only trims the refusal message.
  auto forest = json::read_state<Forest>(bytes(text));
  if (forest) return std::move(*forest);
  constexpr std::string_view kPrefix = "invalid forest JSON: ";
  std::string message = forest.error().message();
  EXPECT_TRUE(message.starts_with(kPrefix)) << message;
  // Only the common prefix is stripped; a position suffix, where the reader adds one, stays in the
  // message.
  if (message.starts_with(kPrefix)) message.erase(0, kPrefix.size());
  return std::unexpected(std::move(message));
}

// ---- the reference document ----

TEST(ForestJson, ReferenceDocumentReadsAndWritesBackUnchanged) {
  // The same document serves as both input and expected output, so reading followed by writing
  // must reproduce member order, number formatting ("0.0", "1.25") and key order exactly.
  const std::string doc = reference_document();
  const Forest f = read(doc);
  EXPECT_EQ(write(f), doc);
  ASSERT_EQ(f.trees.size(), 1u);
  const RcfTree& tree = f.trees[0];
  EXPECT_EQ(tree.root, 2u);
  EXPECT_EQ(tree.arena.size(), 3u);
  const NodeInternal in = tree.arena.node(2).internal();
  EXPECT_EQ(in.cut_val, 1.25f);
  EXPECT_EQ(in.bbox.range_sum, 1.5);
  EXPECT_EQ(tree.arena.width, 1u);
  EXPECT_EQ(tree.rng.s, (std::array<std::uint64_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(f.rng.s, (std::array<std::uint64_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(f.samplers[0].weights, (std::vector<double>{-0.25, -1.5}));
  EXPECT_EQ(f.point_store.store.rows, 4u);
  EXPECT_EQ(f.point_store.store.cols, 1u);
  // Scratch starts empty, with the room a built forest has.
  EXPECT_TRUE(f.plan.empty() && f.plan_spare.empty() && f.update_room.walks.empty());
  EXPECT_TRUE(f.update_room.cut.box.min.empty() && f.update_room.cut.spans.empty() &&
              tree.arena.spare_boxes.empty() && tree.arena.document.empty());
  // Scratch vectors must be empty yet already hold some capacity, as they would in a forest built
  // by `create`.
  EXPECT_GE(f.plan_spare.capacity(), 1u);
  EXPECT_GE(tree.arena.slots.capacity(), 8u);
}

// Two alternative input forms must normalize to the canonical object document on writing.
TEST(ForestJson, ReferenceDocumentWithWhitespaceAndArrayForms) {
  const std::string doc = reference_document();
  std::string spaced;
  for (const char c : doc) {
    spaced += c;
    // Whitespace goes after every ',', ':' and '{'. None of the document's strings contain these
    // characters, so only token boundaries are touched.
    if (c == ',' || c == ':' || c == '{') spaced += " \n\t";
  }
  EXPECT_EQ(write(read(spaced)), doc);
  // The document as an array of its six values.
  const std::string array_form = "[" + std::string(kConfig.substr(9)) + "," +
                                 std::string(kTrees.substr(8)) + "," +
                                 std::string(kSamplers.substr(11)) + "," +
                                 std::string(kPointStore.substr(14)) + ",2,{\"s\":[5,6,7,8]}]";
  EXPECT_EQ(write(read(array_form)), doc);
  // Cutting the text before the last ",{" drops the trailing rng value, leaving five elements. The
  // length error is then positioned at the very end of the text.
  const std::string five = array_form.substr(0, array_form.rfind(",{")) + "]";
  EXPECT_EQ(outcome(five),
            at_end_of(five, five, "invalid length 5, expected struct Forest with 6 elements"));
  // Records and the box in array form, with skipped members at every level.
  for (
      const auto& [from, to] : std::vector<std::pair<std::string_view, std::string_view>>{
          {R"({"Internal":{"left":0,"right":1,"cut_dim":0,"cut_val":1.25,"mass":2,"bbox":{"min":[0.5],"max":[2.0],"range_sum":1.5}}})",
           R"({"Internal":[0,1,0,1.25,2,[[0.5],[2.0],1.5]]})"},
          {R"({"Leaf":{"point_idx":0,"mass":1}})", R"({"Leaf":[0,1]})"},
          {R"({"capacity":2,"weights")", R"({"comment":"x","capacity":2,"weights")"},
          {R"({"input_dim":1,)", R"({"input_dim":1,"comment":{"a":[1,{"b":null}]},)"},
          {R"({"root":2,)", R"({"root":2,"comment":"x",)"},
          {R"({"nodes":)", R"({"comment":"x","nodes":)"},
          {R"("mass":1}})", R"("mass":1,"depth":3}})"},
          {R"("cut_val":1.25,)", R"("cut_val":1.25,"comment":"x",)"},
          {R"("range_sum":1.5})", R"("range_sum":1.5,"comment":"x"})"},
          {R"({"dim":1,)", R"({"comment":"x","dim":1,)"},
          {R"("rng":{"s":[1,2,3,4]})", R"("rng":{"s":[1,2,3,4],"comment":"x"})"},
          {R"({"config")", R"({"comment":"x","config")"},
      }) {
    // Each pair either swaps a record for its array form or adds a member the reader skips. Either
    // way, writing must give back the plain reference document, which proves that skipped members
    // are not kept.
    EXPECT_EQ(write(read(mutated(from, to))), doc) << to;
  }
}

// ---- record forms and reading errors ----

TEST(ForestJson, ConfigDefaults) {
  // `from_text` reads one record outside a forest document. Its `value()` throws if the text is
  // refused.
  const auto config = [](std::string_view text) {
    return json::from_text<RcfConfig>(text).value();
  };
  RcfConfig three;
  three.input_dim = 3;
  EXPECT_EQ(config(R"({"input_dim":3})"), three);
  // The array form fills fields in declaration order, so "[3]" sets only input_dim and "[3,2]"
  // also sets shingle_size. Every later field keeps its default.
  EXPECT_EQ(config("[3]"), three);
  RcfConfig shingled = three;
  shingled.shingle_size = 2;
  EXPECT_EQ(config("[3,2]"), shingled);
  // In a document, the defaults are written back as members.
  const std::string doc = mutated(kConfig, R"("config":[1])");
  EXPECT_EQ(
      write(read(doc)),
      mutated(kConfig, R"("config":{"input_dim":1,"shingle_size":1,"capacity":256,"num_trees":50,)"
                       R"("time_decay":0.0,"output_after":0,"internal_shingling":true,)"
                       R"("initial_accept_fraction":0.125})"));
}

// One reading error: `to` replaces the first `from` in the reference document, and `up_to` fixes
// where the reader stops.
struct ErrorCase {
  std::string_view from;
  std::string_view to;
  /// The error is positioned just past the first occurrence of this text in the document.
  std::string_view up_to;
  std::string_view message;
};

TEST(ForestJson, ReadingErrorsCarryTheirPositions) {
  // These errors all come from parsing itself, so each carries a line and column. Validation
  // refusals, tested further down, carry none.
  const std::vector<ErrorCase> cases = {
      {kConfig, R"("config":[])", R"("config":[])",
       "invalid length 0, expected struct RcfConfig with 8 elements"},
      {kConfig, R"("config":{})", R"("config":{})", "missing field `input_dim`"},
      {kConfig, R"("config":{"input_dim":1,"capacity":null})", R"("capacity":null)",
       "invalid type: null, expected usize"},
      {R"(,"size":2}])", R"(}])", R"("point_indices":[1,0]})", "missing field `size`"},
      {R"("data":[0.5,2.0,0.0,0.0]})", R"("data":[0.5,2.0,0.0,0.0],"comment":"x"})", R"("comment")",
       "unknown field `comment`, expected one of `v`, `dim`, `data`"},
      {R"("v":1)", R"("v":2)", R"("v":2)", "unknown array version: 2"},
      {R"("data":[0.5,2.0,0.0,0.0])", R"("data":[0.5,2.0,0.0])", R"(0.0]})",
       "data and dimension must match in size"},
      {"[true,true,false,false]", "[1,true,false,false]", R"("occupied":[1)",
       "invalid type: integer `1`, expected a boolean"},
      {R"("entries_seen":2})", R"("entries_seen":1.0})", R"("entries_seen":1.0)",
       "invalid type: floating point `1.0`, expected u64"},
      {R"("root":2)", R"("root":-1)", R"("root":-1)",
       "invalid value: integer `-1`, expected usize"},
      {R"({"Leaf":{"point_idx":0,"mass":1}})", R"("Leaf")", R"("nodes":["Leaf",)",
       "invalid type: unit variant, expected struct variant"},
      {R"({"Leaf":{"point_idx":0,"mass":1}})", R"({"leaf":{"point_idx":0,"mass":1}})", R"({"leaf")",
       "unknown variant `leaf`, expected `Leaf` or `Internal`"},
      {R"({"Leaf":{"point_idx":0,"mass":1}})", "{}", R"("nodes":[{})", "expected value"},
      {R"({"Leaf":{"point_idx":0,"mass":1}})", R"({"Leaf":5})", R"({"Leaf":5)",
       "invalid type: integer `5`, expected struct variant Node::Leaf"},
      {R"({"Leaf":{"point_idx":0,"mass":1}})", R"({"Leaf":{"point_idx":0,"mass":1},"x":1})",
       R"("mass":1})", "expected value"},
      {R"({"Leaf":{"point_idx":0,"mass":1}})", R"({"Leaf":{"point_idx":0}})", R"({"point_idx":0})",
       "missing field `mass`"},
      {R"({"Leaf":{"point_idx":0,"mass":1}})", R"(["Leaf",{"point_idx":0,"mass":1}])",
       R"("nodes":[[)", "expected value"},
      {R"({"Internal":{"left":0,"right":1,"cut_dim":0,"cut_val":1.25,"mass":2,"bbox":{"min":[0.5],"max":[2.0],"range_sum":1.5}}})",
       R"({"Internal":[0,1,0,1.25,2]})", "[0,1,0,1.25,2]",
       "invalid length 5, expected struct variant Node::Internal with 6 elements"},
      {R"("free":[])", R"("free":{})", R"("free":)", "invalid type: map, expected a sequence"},
  };
  // The case's `to` is streamed with any failing expectation so that the failing case can be
  // identified.
  for (const ErrorCase& c : cases) {
    const std::string doc = mutated(c.from, c.to);
    EXPECT_EQ(outcome(doc), at_end_of(doc, c.up_to, c.message)) << c.to;
  }
  // Without trees and rng: the first missing member, at the document's closing brace.
  std::string doc = "{" + std::string(kConfig) + "," + std::string(kSamplers) + "," +
                    std::string(kPointStore) + "," + std::string(kEntriesSeen) + "}";
  // With several members missing, only the first in declaration order is named. The position is
  // the end of the text, after the closing brace.
  EXPECT_EQ(outcome(doc), at_end_of(doc, doc, "missing field `trees`"));
  // An array missing its closing bracket ends the input inside the list, so the position is the
  // text's full length.
  doc = "[" + std::string(kConfig.substr(9));
  EXPECT_EQ(outcome(doc), at_end_of(doc, doc, "EOF while parsing a list"));
}

// An arena read on its own uses ArenaCodec on both sides. A null node marks a freed slot and must
// appear in "free".
TEST(ForestJson, SlotFormsAndWhatTheyGive) {
  // A leaf record in array form, read alone, is written back in object form.
  auto arena =
      json::from_text<NodeArena>(R"({"nodes":[{"Leaf":[4,2]},null],"free":[1]})", ArenaCodec{});
  ASSERT_TRUE(arena.has_value());
  arena->adopt_document(1);
  EXPECT_EQ(json::to_text(*arena, ArenaCodec{}),
            R"({"nodes":[{"Leaf":{"point_idx":4,"mass":2}},null],"free":[1]})");
  // An empty sampler in array form.
  const auto sampler =
      json::from_text<Sampler>("[2,[0.0,0.0],[18446744073709551615,18446744073709551615],0]");
  ASSERT_TRUE(sampler.has_value());
  EXPECT_EQ(*sampler, Sampler::create(2));
}

// The free list is used as a stack: the slot named last is taken first.
TEST(ForestJson, FreedSlotsAreReusedLastFreedFirst) {
  // The reference tree after deleting its second point.
  std::string doc = mutated(R"("root":2,"tree_mass":2)", R"("root":0,"tree_mass":1)");
  // This cuts out the arena object from "{\"nodes" up to, but not including, ",\"rng". The closing
  // brace of the arena is therefore part of the text being replaced.
  const std::string_view nodes_from =
      kTrees.substr(kTrees.find("{\"nodes"), kTrees.find(",\"rng") - kTrees.find("{\"nodes"));
  doc.replace(doc.find(nodes_from), nodes_from.size(),
              R"({"nodes":[{"Leaf":{"point_idx":0,"mass":1}},null,null],"free":[1,2]})");
  // Slots 1 and 2 are null and listed in free as [1,2], and the root is the single leaf in slot 0.
  Forest f = read(doc);
  LeafPath walk;
  f.trees[0].path_to_leaf(f.point_store.row(1), walk);
  CutSearchRoom room;
  const Mutation how{f.point_store, Refresh::kFromChildren, LanePath::kFour, room};
  // Inserting row 1 takes slot 2, the last free entry, for the new leaf and slot 1 for the new
  // internal node. The internal node becomes the root above slot 0.
  EXPECT_EQ(f.trees[0].insert(1, walk, how), 1u);
  EXPECT_EQ(f.trees[0].arena.leaf(2).point_idx(), 1u);
  EXPECT_TRUE(f.trees[0].arena.get(1).is_internal());
  EXPECT_EQ(f.trees[0].root, 1u);
}

// A forest built by `create` uses the defaults of 50 trees and capacity 256. It holds no points
// yet and must round-trip exactly.
TEST(ForestJson, NewForestDocument) {
  RcfConfig c;
  c.input_dim = 3;
  const Forest f = Forest::create(c, 7).value();
  const std::string doc = write(f);
  const auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    // The search restarts at at + 1, so overlapping occurrences are counted too.
    for (std::size_t at = doc.find(needle); at != std::string::npos; at = doc.find(needle, at + 1))
      ++n;
    return n;
  };
  // Each of the 50 trees is written empty, with its root at the largest 64-bit value and no nodes.
  EXPECT_EQ(count(R"({"root":18446744073709551615,"tree_mass":0,"arena":{"nodes":[],"free":[]},)"),
            50u);
  EXPECT_EQ(count(R"("size":0})"), 50u);
  // With input_dim 3, the store's column count is 3; the row count here is 12801.
  EXPECT_EQ(count(R"("store":{"v":1,"dim":[12801,3],"data":[0.0,)"), 1u);
  std::string weights = R"("weights":[0.0)";
  // The first "0.0" plus 255 more gives 256 zero weights, one per slot of a default-capacity
  // sampler.
  for (int k = 1; k < 256; ++k) weights += ",0.0";
  EXPECT_EQ(count(weights + "],"), 50u);
  const Forest back = read(doc);
  // Equality covers the whole forest, including the generator states, so the forest read back must
  // continue exactly as the original would.
  EXPECT_EQ(back, f);
  EXPECT_EQ(write(back), doc);
}

// ---- validation ----

struct RefusalCase {
  std::string_view from;
  std::string_view to;
  std::string_view message;
};

TEST(ForestJson, ValidationRefusesWhatLaterCallsWouldTripOn) {
  // Each document parses cleanly but breaks a cross-field rule: lengths, ranges, slot references,
  // free lists and reachability. The reader must refuse it with the exact message and no position.
  const std::vector<RefusalCase> cases = {
      {R"({"input_dim":1,"shingle_size":1,)",
       R"({"input_dim":4294967296,"shingle_size":4294967296,)",
       "config input_dim * shingle_size overflows usize"},
      {R"("shingle_size":1,"capacity":2)", R"("shingle_size":2,"capacity":2)",
       "point_store dim 1 differs from config input_dim * shingle_size 2"},
      {R"("dim":1,"input_dim":1)", R"("dim":1,"input_dim":2)",
       "point_store input_dim 2 differs from config input_dim 1"},
      {R"("dim":[4,1],"data":[0.5,2.0,0.0,0.0])", R"("dim":[3,1],"data":[0.5,2.0,0.0])",
       "point_store store has 3 rows, expected capacity 4"},
      {R"("dim":[4,1],"data":[0.5,2.0,0.0,0.0])", R"("dim":[4,2],"data":[0.5,2.0,0,0,0,0,0,0])",
       "point_store store has 2 columns, expected dim 1"},
      {"[true,true,false,false]", "[true,true,false]",
       "point_store occupied has 3 entries, expected 4"},
      {"[1,1,0,0]", "[1,1,0,0,0]", "point_store ref_count has 5 entries, expected 4"},
      {R"("shingle_buf":[2.0])", R"("shingle_buf":[])",
       "point_store shingle_buf has 0 values, expected 1"},
      {R"("next_free":2)", R"("next_free":5)", "point_store next_free 5 is above capacity 4"},
      {"[true,true,false,false]", "[true,true,false,true]",
       "point_store row 3 is occupied but not below next_free 2"},
      {R"("free_list":[])", R"("free_list":[2])",
       "point_store free_list entry 2 is not below next_free 2"},
      {R"("next_free":2,"free_list":[])", R"("next_free":4,"free_list":[3,2,3])",
       "point_store free_list names row 3 twice"},
      {R"("free_list":[])", R"("free_list":[1])", "point_store free_list names occupied row 1"},
      {R"("size":2}])", R"("size":2},{"capacity":1,"weights":[0.0],"point_indices":[0],"size":0}])",
       "trees and samplers have different lengths (1 and 2)"},
      {R"({"capacity":2,"weights":[-0.25,-1.5],"point_indices":[1,0],"size":2})",
       R"({"capacity":0,"weights":[],"point_indices":[],"size":0})", "sampler 0 has capacity 0"},
      {"[-0.25,-1.5]", "[-0.25]", "sampler 0 has 1 weights, expected 2"},
      {R"("point_indices":[1,0])", R"("point_indices":[1,0,0])",
       "sampler 0 has 3 point_indices, expected 2"},
      {R"("size":2}])", R"("size":3}])", "sampler 0 has size 3 above its capacity 2"},
      {R"("point_indices":[1,0])", R"("point_indices":[1,4])",
       "sampler 0 slot 1 names row 4, but the point store has 4 rows"},
      {R"("dims":1)", R"("dims":2)", "tree 0 dims 2 differs from point_store dim 1"},
      {R"("root":2)", R"("root":3)", "tree 0 root 3 is out of range (3 slots)"},
      {R"({"Leaf":{"point_idx":1,"mass":1}})", "null", "tree 0 node 2 names freed slot 1"},
      {R"("left":0,"right":1)", R"("left":0,"right":7)",
       "tree 0 node 2 names slot 7, out of range (3 slots)"},
      {R"("left":0,"right":1)", R"("left":0,"right":0)", "tree 0 slot 0 is reached twice"},
      {R"("left":0,"right":1)", R"("left":2,"right":1)", "tree 0 slot 2 is reached twice"},
      {R"("cut_dim":0)", R"("cut_dim":1)", "tree 0 node 2 has cut_dim 1, not below dims 1"},
      {R"("min":[0.5])", R"("min":[0.5,0.5])", "tree 0 node 2 box has 2 min values, expected 1"},
      {R"("max":[2.0])", R"("max":[])", "tree 0 node 2 box has 0 max values, expected 1"},
      {R"({"point_idx":1,"mass":1})", R"({"point_idx":4,"mass":1})",
       "tree 0 leaf 1 names row 4, but the point store has 4 rows"},
      {R"("root":2)", R"("root":0)", "tree 0 slot 1 holds a node not reached from the root"},
      {R"("root":2)", R"("root":18446744073709551615)",
       "tree 0 slot 0 holds a node not reached from the root"},
      {R"("free":[])", R"("free":[3])", "tree 0 free entry 3 is out of range (3 slots)"},
      {R"("free":[])", R"("free":[2])", "tree 0 free names slot 2, which holds a node"},
      {std::string_view(R"("range_sum":1.5}}}],"free":[])"),
       R"("range_sum":1.5}}},null],"free":[3,3])", "tree 0 free names slot 3 twice"},
      {R"("range_sum":1.5}}}],"free":[])", R"("range_sum":1.5}}},null],"free":[])",
       "tree 0 slot 3 is freed but not in free"},
  };
  // Refusals from validation end with no "at line ... column ..." suffix.
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(outcome(mutated(c.from, c.to)), "invalid forest JSON: " + std::string(c.message))
        << c.to;
  }
  // A root naming a freed slot.
  std::string doc = mutated(R"("root":2)", R"("root":0)");
  const std::string_view first_leaf = R"({"Leaf":{"point_idx":0,"mass":1}})";
  doc.replace(doc.find(first_leaf), first_leaf.size(), "null");
  EXPECT_EQ(outcome(doc), "invalid forest JSON: tree 0 root 0 is a freed slot");
}

// A forest that reads must write a document that reads again: no 32-bit value beyond the range
// (read as an infinity, written as null) and no configuration that turns later weights into NaN
// or infinities.
TEST(ForestJson, RefusesWhatWouldNotWriteBack) {
  // These values parse but would make a later write produce text that no longer reads back. One
  // example is a 32-bit value that becomes an infinity and is written as null.
  const std::vector<RefusalCase> cases = {
      {R"("capacity":2,"num_trees")", R"("capacity":0,"num_trees")",
       "config capacity must be > 0"},
      {R"("time_decay":0.0)", R"("time_decay":-0.5)",
       "config time_decay must be finite and >= 0.0"},
      {R"("time_decay":0.0)", R"("time_decay":1e289)",
       "config time_decay is too large: time_decay * 2^64 overflows f64"},
      {R"("initial_accept_fraction":0.125)", R"("initial_accept_fraction":1.5)",
       "config initial_accept_fraction must be finite and in [0.0, 1.0]"},
      {R"("initial_accept_fraction":0.125)", R"("initial_accept_fraction":-1e-300)",
       "config initial_accept_fraction must be finite and in [0.0, 1.0]"},
      {"[0.5,2.0,0.0,0.0]", "[0.5,2.0,-1e39,0.0]",
       "point_store store row 2 column 0 is beyond the 32-bit float range"},
      {R"("shingle_buf":[2.0])", R"("shingle_buf":[1e39])",
       "point_store shingle_buf value 0 is beyond the 32-bit float range"},
      {R"("cut_val":1.25)", R"("cut_val":1e39)",
       "tree 0 node 2 cut_val is beyond the 32-bit float range"},
      {R"("min":[0.5])", R"("min":[-3.5e38])",
       "tree 0 node 2 box min value 0 is beyond the 32-bit float range"},
      {R"("max":[2.0])", R"("max":[340282356779733661637539395458142568448])",
       "tree 0 node 2 box max value 0 is beyond the 32-bit float range"},
  };
  // The same check as the previous table: exact message, no position.
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(outcome(mutated(c.from, c.to)), "invalid forest JSON: " + std::string(c.message))
        << c.to;
  }
  // The edges that stay: numbers that round to the largest 32-bit values, a decay
  // and fractions the constructor takes.
  for (const auto& [from, to] : std::vector<std::pair<std::string_view, std::string_view>>{
           {R"("cut_val":1.25)", R"("cut_val":3.4028235e38)"},
           {"[0.5,2.0,0.0,0.0]", "[0.5,2.0,-3.4028235e38,0.0]"},
           {"[0.5,2.0,0.0,0.0]", "[-1.0,3.4028235e38,0.0,0.0]"},  // rounds to the largest float
           // Extents wider than the largest float: later range sums are +infinity, written as
           // null and read back as +infinity.
           {R"("min":[0.5],"max":[2.0])", R"("min":[-2e38],"max":[2e38])"},
           {"[0.5,2.0,0.0,0.0]", "[-2e38,2e38,0.0,0.0]"},
           {R"("range_sum":1.5)", R"("range_sum":null)"},
           {R"("time_decay":0.0)", R"("time_decay":1e-300)"},
           {R"("time_decay":0.0)", R"("time_decay":9.7e288)"},
           {R"("initial_accept_fraction":0.125)", R"("initial_accept_fraction":1.0)"},
           {R"("initial_accept_fraction":0.125)", R"("initial_accept_fraction":0.0)"},
       }) {
    // Each edge value must read, write and read back to an equal forest. Where a range_sum becomes
    // infinite, it is written as null and read back as infinity.
    const Forest f = read(mutated(from, to));
    EXPECT_EQ(read(write(f)), f) << to;
  }
  // The largest decay taken keeps the weights finite however far the count has come.
  RcfConfig c;
  c.input_dim = 1;
  c.num_trees = 2;
  c.capacity = 2;
  c.time_decay = 9.7e288;
  Forest f = Forest::create(c, 1).value();
  // The forest's count and the point store's count are both set to 2^63, so the weights are
  // computed far along in the count, yet must stay finite and write back.
  f.entries_seen = f.point_store.entries_seen = std::uint64_t{1} << 63;
  for (const float x : {0.5f, 2.0f, -1.0f, 4.0f}) {
    const float point[] = {x};
    ASSERT_TRUE(f.update(point).has_value());
  }
  EXPECT_EQ(read(write(f)), f);
}

TEST(ForestJson, DisagreementsThatBreakNoIndexAreAccepted) {
  // Each mutation disagrees with a derived or duplicated value but names no slot or row out of
  // range. The document must read and write back unchanged.
  const std::vector<std::pair<std::string_view, std::string_view>> accepted = {
      {R"("num_trees":1)", R"("num_trees":5)"},  // more trees configured than held
      {R"("capacity":2,"num_trees")", R"("capacity":9,"num_trees")"},  // other sampler capacity
      {R"("range_sum":1.5)", R"("range_sum":7.0)"},                    // kept as written
      {R"("tree_mass":2)", R"("tree_mass":9)"},
      {R"("point_idx":0,"mass":1)", R"("point_idx":0,"mass":0)"},
      {R"("cut_val":1.25,"mass":2)", R"("cut_val":1.25,"mass":0)"},
      {"[1,1,0,0]", "[0,5,0,0]"},  // reference counts
      {R"("free_list":[],"size":2)", R"("free_list":[],"size":0)"},
      {"[-0.25,-1.5]", "[-1.5,-0.25]"},  // heap order
      {R"("point_indices":[1,0],"size":2)", R"("point_indices":[1,0],"size":0)"},
      {R"("shingle_size":1,"internal_shingling":true,"store")",
       R"("shingle_size":3,"internal_shingling":false,"store")"},  // the store's copies
      {R"("min":[0.5])", R"("min":[1e30])"},
  };
  // After reading, four updates and scores are run to show that the disagreement breaks no later
  // call.
  for (const auto& [from, to] : accepted) {
    const std::string doc = mutated(from, to);
    Forest f = read(doc);
    EXPECT_EQ(write(f), doc) << to;
    for (const float x : {0.5f, 3.0f, 0.5f, -1.0f}) {
      const float point[] = {x};
      const Status s = f.update(point);
      // Only a leaf or internal node whose mass was set to 0 may make an update fail. Any other
      // failure message fails the test.
      if (!s) {
        EXPECT_EQ(s.error().message(), "leaf mass is already 0") << to;
      }
      EXPECT_TRUE(f.score(point).has_value());
    }
  }
  // No trees at all.
  std::string doc = mutated(kTrees, R"("trees":[])");
  doc.replace(doc.find(kSamplers), kSamplers.size(), R"("samplers":[])");
  Forest empty = read(doc);
  const float point[] = {1.0f};
  EXPECT_TRUE(empty.update(point).has_value());
  EXPECT_EQ(empty.score(point).value(), 0.0);
  EXPECT_NE(write(empty).find(R"("trees":[],"samplers":[])"), std::string::npos);

  // A full sampler over an empty tree: read, and the update that would evict from it refused
  // with nothing changed.
  doc = mutated(R"("time_decay":0.0)", R"("time_decay":1000.0)");
  // Skipping the 9 characters of "\"trees\":[" and the final ']' leaves exactly the one tree
  // object.
  const std::string_view tree_from = kTrees.substr(9, kTrees.size() - 10);
  doc.replace(doc.find(tree_from), tree_from.size(),
              R"({"root":18446744073709551615,"tree_mass":0,"arena":{"nodes":[],"free":[]},)"
              R"("rng":{"s":[1,2,3,4]},"dims":1})");
  Forest stuck = read(doc);
  // The sampler is still full, but the tree has no nodes, so the update fails when it tries to
  // delete from the tree.
  const Status s = stuck.update(point);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "cannot delete from an empty tree");
  // The written document equals the input, which shows the refused update left every part of the
  // forest unchanged.
  EXPECT_EQ(write(stuck), doc);
}

TEST(ForestJson, EntryPointErrors) {
  // `deserialize` returns the validation message with its prefix removed. Validation messages
  // carry no position, so nothing remains after the text.
  const std::string doc = mutated(R"("size":2}])", R"("size":3}])");
  const auto bare = deserialize(doc);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error(), "sampler 0 has size 3 above its capacity 2");
  // Empty input is refused as an InvalidArgument at column 0, with the usual prefix.
  const auto wrapped = json::read_state<Forest>(bytes(""));
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind(), DetectorError::Kind::InvalidArgument);
  EXPECT_EQ(wrapped.error().message(),
            "invalid forest JSON: EOF while parsing a value at line 1 column 0");
  // The missing field is reported at the object's end, column 2, before the trailing " x" is
  // looked at.
  EXPECT_EQ(deserialize("{} x").error(), "missing field `config` at line 1 column 2");
}

// ---- round trips of streamed forests ----

/// A stream with repeats, signed zeros and clustered values, deterministic in seed.
std::vector<float> next_point(std::mt19937_64& gen, std::size_t len) {
  // One draw picks the kind for the whole point: in 1 case of 8 every value is 1.0, in 1 of 8 each
  // value is 0.0 or -0.0, and otherwise each value is r * 0.25 - 1.5 for r in 0..15. That gives a
  // range of -1.5 up to 2.25 in quarter steps.
  std::vector<float> p(len);
  const int kind = static_cast<int>(gen() % 8);
  for (float& v : p) {
    const int r = static_cast<int>(gen() % 16);
    v = kind == 0   ? 1.0f
        : kind == 1 ? (r % 2 ? 0.0f : -0.0f)
                    : static_cast<float>(r) * 0.25f - 1.5f;
  }
  return p;
}

// With internal shingling, each update passes one input_dim row. Otherwise it passes the whole
// shingle, for example 2 * 2 = 4 values for input_dim 2 and shingle_size 2.
std::size_t update_len(const RcfConfig& c) {
  return c.internal_shingling ? c.input_dim : c.input_dim * c.shingle_size;
}

// An update failure stops only this helper, through ASSERT_TRUE's early return. The calling test
// still runs its remaining statements.
void stream(Forest& f, std::mt19937_64& gen, int n) {
  for (int k = 0; k < n; ++k) {
    const auto p = next_point(gen, update_len(f.config));
    ASSERT_TRUE(f.update(p).has_value());
  }
}

TEST(ForestJson, StreamedForestsRoundTripAndContinueIdentically) {
  // The three configurations cover no shingling, internal shingling and external shingling, with
  // capacities small enough that 500 updates force samplers to evict.
  const RcfConfig configs[] = {
      {.input_dim = 3, .shingle_size = 1, .capacity = 16, .num_trees = 10},
      {.input_dim = 2, .shingle_size = 3, .capacity = 8, .num_trees = 4},
      {.input_dim = 2,
       .shingle_size = 2,
       .capacity = 4,
       .num_trees = 5,
       .internal_shingling = false},
  };
  for (const RcfConfig& c : configs) {
    Forest f = Forest::create(c, 42).value();
    std::mt19937_64 gen(5);
    stream(f, gen, 500);
    const std::string text = write(f);
    Forest back = read(text);
    EXPECT_EQ(back, f);
    EXPECT_EQ(write(back), text);
    // Two generators with the same seed feed identical streams to the original and the forest read
    // back. Ending equal shows that every generator and scratch state was restored.
    std::mt19937_64 gen_a(9), gen_b(9);
    stream(f, gen_a, 300);
    stream(back, gen_b, 300);
    EXPECT_EQ(back, f);
    EXPECT_EQ(write(back), write(f));
  }
}

// ---- mutated documents ----

/// The byte ranges of the numbers and flags of a document.
std::vector<std::pair<std::size_t, std::size_t>> scalar_spans(const std::string& doc) {
  // Only numbers and the literals true and false are collected, so mutations never touch keys or
  // structure.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < doc.size();) {
    const char c = doc[i];
    const bool number = c == '-' || (c >= '0' && c <= '9');
    // A number must follow ':', ',' or '['. i is never 0 here, because every written document
    // starts with '{'.
    if (number && (doc[i - 1] == ':' || doc[i - 1] == ',' || doc[i - 1] == '[')) {
      std::size_t j = i + 1;
      while (j < doc.size() && std::strchr("0123456789.eE+-", doc[j]) != nullptr) ++j;
      spans.emplace_back(i, j);
      i = j;
    } else if (doc.compare(i, 4, "true") == 0 || doc.compare(i, 5, "false") == 0) {
      // "true" spans 4 bytes and "false" 5. The branch is taken only after one of the two
      // comparisons matched.
      const std::size_t j = i + (c == 't' ? 4 : 5);
      spans.emplace_back(i, j);
      i = j;
    } else {
      ++i;
    }
  }
  return spans;
}

// Picks a new text for one scalar: flags are flipped, and a non-negative integer is nudged by one
// a third of the time. Otherwise a word is drawn from a list of sizes, extremes, signs, floats and
// other types.
std::string replacement(std::mt19937_64& gen, std::string_view was) {
  static constexpr const char* kWords[] = {"0",
                                           "1",
                                           "2",
                                           "3",
                                           "5",
                                           "7",
                                           "16",
                                           "-1",
                                           "1.5",
                                           "-0.0",
                                           "1e39",
                                           "null",
                                           "true",
                                           "false",
                                           "18446744073709551615",
                                           "18446744073709551614",
                                           "4294967296",
                                           "9223372036854775806"};
  if (was == "true") return "false";
  if (was == "false") return "true";
  // The check skips negatives and values containing '.'. std::stoull reads the leading digits, so
  // for a text such as "1e-5" it gives 1.
  if (gen() % 3 == 0 && !was.empty() && was[0] != '-' && was.find('.') == std::string::npos) {
    std::uint64_t n = std::stoull(std::string(was));
    // The arithmetic is unsigned, so 0 - 1 wraps to 18446744073709551615 and the maximum + 1 wraps
    // to 0.
    return std::to_string(gen() % 2 ? n + 1 : n - 1);
  }
  return kWords[gen() % std::size(kWords)];
}

/// Runs updates and every query on a forest read from a mutated document; none may fail with an
/// internal failure.
void exercise(Forest& f, std::mt19937_64& gen) {
  // Query points use the store's dim, while updates use update_len, because the two differ under
  // internal shingling.
  const std::size_t dim = f.point_store.dim();
  for (int k = 0; k < 12; ++k) {
    const auto p = next_point(gen, update_len(f.config));
    (void)f.update(p);
    (void)f.score(p);
    const auto q = next_point(gen, dim);
    (void)f.displacement_score(q);
    (void)f.density(q);
    (void)f.attribution(q);
    (void)f.near_neighbors(q, 3, 50);
    // The `dim == 0` guard keeps the modulo from dividing by zero in a forest with dim 0.
    const std::uint64_t missing[] = {gen() % (dim == 0 ? 1 : dim)};
    (void)f.impute(q, missing, 0.5);
    (void)f.extrapolate(1);
    (void)json::write_state(f);
  }
}

// Each round edits one to three scalars of a streamed forest's document. The reader must either
// refuse the result with its usual prefix, or return a forest whose later calls raise no
// InternalFailure.
TEST(ForestJson, MutatedDocumentsAreRefusedOrStaySound) {
  int accepted = 0, refused = 0;
  const RcfConfig configs[] = {
      {.input_dim = 2, .shingle_size = 2, .capacity = 4, .num_trees = 3},
      {.input_dim = 1,
       .shingle_size = 1,
       .capacity = 3,
       .num_trees = 2,
       .internal_shingling = false},
  };
  for (const RcfConfig& c : configs) {
    Forest original = Forest::create(c, 3).value();
    std::mt19937_64 gen(17);
    stream(original, gen, 40);
    const std::string doc = write(original);
    const auto spans = scalar_spans(doc);
    // The generator is shared by the mutations and `exercise`, so the whole run is deterministic
    // for seed 17.
    for (int round = 0; round < 1500; ++round) {
      std::string text = doc;
      const int edits = 1 + static_cast<int>(gen() % 3);
      std::vector<std::pair<std::size_t, std::size_t>> chosen;
      for (int e = 0; e < edits; ++e) chosen.push_back(spans[gen() % spans.size()]);
      // Sorting and removing duplicates stops the same span from being replaced twice within one
      // round.
      std::sort(chosen.begin(), chosen.end());
      chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
      // Spans are replaced from last to first, so a replacement of a different length never shifts
      // the offsets of spans still to be edited.
      for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
        const std::string was = text.substr(it->first, it->second - it->first);
        text.replace(it->first, it->second - it->first, replacement(gen, was));
      }
      auto forest = json::read_state<Forest>(bytes(text));
      if (!forest) {
        ++refused;
        EXPECT_EQ(forest.error().message().rfind("invalid forest JSON: ", 0), 0u);
        continue;
      }
      ++accepted;
      // Ordinary failed statuses from update or query calls are ignored. Only an InternalFailure
      // exception counts as a fault.
      try {
        exercise(*forest, gen);
      } catch (const InternalFailure& failure) {
        ADD_FAILURE() << failure.message() << "\n" << text;
        // The test stops at the first failure, reporting the document text so the case can be
        // replayed.
        return;
      }
    }
  }
  // Both counts must exceed 100 over the 3000 rounds, so that the mutations reach both the refusal
  // path and the path of running accepted forests.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace ondrel::rcf
