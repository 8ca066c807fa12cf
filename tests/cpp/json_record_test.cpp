// JSON records: object and array forms, fields over the whole record, defaults, tuple records,
// tagged choices, the array container and the generator record.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/ndarray.hpp"
#include "json/record.hpp"
#include "json/rng_record.hpp"
#include "json/tagged.hpp"

namespace ondrel::json {
namespace {

// One input text and the exact outcome expected for it.
struct Case {
  std::string text;
  std::string message;
};

// Reads text as T through the given codec and returns "ok" or the error text.
template <class T, class Codec>
std::string outcome(std::string_view text, const Codec& codec) {
  const auto r = from_text<T>(text, codec);
  return r ? "ok" : r.error();
}

// Checks every case against the same codec; T is given explicitly because it cannot be deduced
// from the codec.
template <class T, class Codec>
void expect_all(const Codec& codec, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ((outcome<T>(c.text, codec)), c.message) << c.text;
}

// ---- plain records ----

struct Pair {
  std::uint64_t a = 0;
  std::vector<float> b;
  // Compares member by member, so the tests can compare whole records.
  friend bool operator==(const Pair&, const Pair&) = default;
};

// The name given to record_of is the one length errors use, as in "expected struct Pair with 2
// elements".
constexpr auto json_record(tag<Pair>) {
  return record_of<Pair>("Pair", field("a", &Pair::a, counter), field("b", &Pair::b, list(f32)));
}

// Members are written in field order, floats in shortest form with whole values keeping ".0"; they
// are read in any order, and unknown members are skipped. A missing field is reported at the
// closing brace, a duplicate after its key and any blanks before the colon.
TEST(JsonRecord, ObjectForm) {
  EXPECT_EQ(to_text(Pair{7, {0.5f, 2.0f}}), R"({"a":7,"b":[0.5,2.0]})");
  EXPECT_EQ(from_text<Pair>(R"({"b":[],"a":1})"), (Pair{1, {}}));
  EXPECT_EQ(from_text<Pair>(R"({"zz":{"deep":[1,{"x":null}]},"a":1,"b":[1],"c":"x"})"),
            (Pair{1, {1.0f}}));
  expect_all<Pair>(record<Pair>(),
                   {
                       {R"({"a":1})", "missing field `b` at line 1 column 7"},
                       {R"({"b":[]})", "missing field `a` at line 1 column 8"},
                       {"{}", "missing field `a` at line 1 column 2"},
                       {"{ } ", "missing field `a` at line 1 column 3"},
                       {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
                       {R"({"a":1,"a" :2})", "duplicate field `a` at line 1 column 11"},
                       {R"({"a":1,"b":[true]})",
                        "invalid type: boolean `true`, expected f32 at line 1 column 16"},
                       {R"({"a":[1]})", "invalid type: sequence, expected u64 at line 1 column 5"},
                   });
}

// The array form lists values in field order. Too few elements name the length found; an element
// past the last field is trailing characters at that element, even when the input ends after the
// comma.
TEST(JsonRecord, ArrayForm) {
  EXPECT_EQ(from_text<Pair>("[1,[2.5]]"), (Pair{1, {2.5f}}));
  EXPECT_EQ(from_text<Pair>(" [ 1 , [ ] ] "), (Pair{1, {}}));
  expect_all<Pair>(
      record<Pair>(),
      {
          {"[]", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
          {"[1]", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
          {"[1,[],3]", "trailing characters at line 1 column 7"},
          {"[1,[],]", "trailing comma at line 1 column 7"},
          {"[1,[],", "trailing characters at line 1 column 6"},
          {"[1,[]", "EOF while parsing a list at line 1 column 5"},
          {"[1,]", "trailing comma at line 1 column 4"},
          {"[-1,[]]", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
          {"5", "invalid type: integer `5`, expected struct Pair at line 1 column 1"},
      });
}

// ---- fields over the whole record ----

/// A list with its length stated beside it: the record writes the length from the list and
/// reads it into `stated`, for a check to compare.
struct Counted {
  // Filled only by reading; writing ignores it.
  std::uint64_t stated = 0;
  std::vector<float> values;
  friend bool operator==(const Counted&, const Counted&) = default;
};

// Sees the whole record rather than one member: write takes the length from values, read stores
// the number in stated. Both go through the size codec, so errors name usize.
struct LengthCodec {
  void write(Writer& w, const Counted& c) const { size.write(w, c.values.size()); }
  bool read(Reader& r, Counted& c) const { return size.read(r, c.stated); }
};

// A record field takes its place in field order like any member, so it is also the first array
// element.
constexpr auto json_record(tag<Counted>) {
  return record_of<Counted>("Counted", record_field<Counted>("count", LengthCodec{}),
                            field("values", &Counted::values, list(f32)));
}

// Writing ignores stated 7 and writes the list's length 2; reading keeps a stated 3 beside one
// value, since nothing compares them.
TEST(JsonRecord, RecordFieldsWriteFromAndReadIntoTheWholeRecord) {
  EXPECT_EQ(to_text(Counted{7, {0.5f, 2.0f}}), R"({"count":2,"values":[0.5,2.0]})");
  EXPECT_EQ(from_text<Counted>(R"({"values":[1],"count":3})"), (Counted{3, {1.0f}}));
  EXPECT_EQ(from_text<Counted>("[3,[1]]"), (Counted{3, {1.0f}}));
  expect_all<Counted>(
      record<Counted>(),
      {
          {R"({"values":[]})", "missing field `count` at line 1 column 13"},
          {R"({"count":1,"count":1,"values":[]})", "duplicate field `count` at line 1 column 18"},
          {"[1]", "invalid length 1, expected struct Counted with 2 elements at line 1 column 3"},
          {R"({"count":-1})", "invalid value: integer `-1`, expected usize at line 1 column 11"},
      });
}

// ---- defaults ----

struct Config {
  // Required; the other three members have defaults.
  std::size_t input_dim = 0;
  std::size_t shingle_size = 0;
  double decay = 0.0;
  bool flag = false;
  friend bool operator==(const Config&, const Config&) = default;
};

// Defaults are 1, 0.125 and true; input_dim has none and must appear.
constexpr auto json_record(tag<Config>) {
  return record_of<Config>("Config", field("input_dim", &Config::input_dim, size),
                           field("shingle_size", &Config::shingle_size, size).with_default(1),
                           field("decay", &Config::decay, f64).with_default(0.125),
                           field("flag", &Config::flag, boolean).with_default(true));
}

/// A defaulted field before a required one.
struct Mixed {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

constexpr auto json_record(tag<Mixed>) {
  return record_of<Mixed>("Mixed", field("a", &Mixed::a, u32).with_default(9),
                          field("b", &Mixed::b, u32));
}

// A default fills a member only when it is absent, in either form: an array may leave off its
// trailing elements, so [3] and [3,2] both read, while null is read as a value and refused. Length
// errors still name all four elements.
TEST(JsonRecord, DefaultsFillAbsentMembersOnly) {
  EXPECT_EQ(to_text(Config{3, 2, 0.5, false}),
            R"({"input_dim":3,"shingle_size":2,"decay":0.5,"flag":false})");
  EXPECT_EQ(from_text<Config>(R"({"input_dim":3})"), (Config{3, 1, 0.125, true}));
  EXPECT_EQ(from_text<Config>(R"({"flag":false,"input_dim":3})"), (Config{3, 1, 0.125, false}));
  EXPECT_EQ(from_text<Config>("[3]"), (Config{3, 1, 0.125, true}));
  EXPECT_EQ(from_text<Config>("[3,2]"), (Config{3, 2, 0.125, true}));
  // The integer 1 reads into the double decay as 1.0.
  EXPECT_EQ(from_text<Config>("[3,2,1,false]"), (Config{3, 2, 1.0, false}));
  expect_all<Config>(
      record<Config>(),
      {
          {"[]", "invalid length 0, expected struct Config with 4 elements at line 1 column 2"},
          {"{}", "missing field `input_dim` at line 1 column 2"},
          {R"({"input_dim":3,"shingle_size":null})",
           "invalid type: null, expected usize at line 1 column 34"},
          {"[3,2,]", "trailing comma at line 1 column 6"},
          {"[3,2,1,true,5]", "trailing characters at line 1 column 13"},
      });
  // The absent a takes its default, 9.
  EXPECT_EQ(from_text<Mixed>(R"({"b":1})")->a, 9u);
  expect_all<Mixed>(
      record<Mixed>(),
      {
          {"[]", "invalid length 1, expected struct Mixed with 2 elements at line 1 column 2"},
          {"{}", "missing field `b` at line 1 column 2"},
      });
}

// ---- tuple records ----

struct Seed4 {
  // Four counters, read and written only as a bare array.
  std::uint64_t k0 = 0, k1 = 0, k2 = 0, k3 = 0;
  friend bool operator==(const Seed4&, const Seed4&) = default;
};

// Field names "0" to "3" only complete the field list; a tuple record has no object form.
constexpr auto json_record(tag<Seed4>) {
  return tuple_record_of<Seed4>("Seed4", field("0", &Seed4::k0, counter),
                                field("1", &Seed4::k1, counter), field("2", &Seed4::k2, counter),
                                field("3", &Seed4::k3, counter));
}

// An object is refused outright, three values name the length found, and a fifth value is trailing
// characters.
TEST(JsonRecord, TupleRecordsAreArraysOnly) {
  EXPECT_EQ(to_text(Seed4{1, 2, 3, 4}), "[1,2,3,4]");
  EXPECT_EQ(from_text<Seed4>("[1,2,3,18446744073709551615]"),
            (Seed4{1, 2, 3, 18446744073709551615ULL}));
  expect_all<Seed4>(
      record<Seed4>(),
      {
          {R"({"0":1})", "invalid type: map, expected tuple struct Seed4 at line 1 column 0"},
          {"[1,2,3]",
           "invalid length 3, expected tuple struct Seed4 with 4 elements at line 1 column 7"},
          {"[1,2,3,4,5]", "trailing characters at line 1 column 10"},
      });
}

// ---- tagged choices, shaped like the forest's arena ----

struct Leaf {
  std::size_t point_idx = 0;
  std::size_t mass = 0;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Box {
  std::vector<float> min, max;
  double range_sum = 0.0;
  friend bool operator==(const Box&, const Box&) = default;
};

struct Internal {
  std::size_t left = 0, right = 0, cut_dim = 0;
  float cut_val = 0.0f;
  std::size_t mass = 0;
  Box bbox;
  friend bool operator==(const Internal&, const Internal&) = default;
};

/// A node struct around its variant, as the forest's arena keeps it.
struct Node {
  // The variant alone, inside a struct, so the tagged codec in Arena reaches it through
  // &Node::value.
  std::variant<Leaf, Internal> value;
  friend bool operator==(const Node&, const Node&) = default;
};

struct Arena {
  // A null slot reads as an empty optional; free holds slot indices.
  std::vector<std::optional<Node>> nodes;
  std::vector<std::size_t> free;
};

// The variant name appears in errors, as in "expected struct variant Node::Leaf".
constexpr auto json_record(tag<Leaf>) {
  return variant_record_of<Leaf>("Node::Leaf", field("point_idx", &Leaf::point_idx, size),
                                 field("mass", &Leaf::mass, size));
}

// An ordinary record nested in Internal; in Internal's array form it is a nested array.
constexpr auto json_record(tag<Box>) {
  return record_of<Box>("BoundingBox", field("min", &Box::min, list(f32)),
                        field("max", &Box::max, list(f32)),
                        field("range_sum", &Box::range_sum, f64));
}

constexpr auto json_record(tag<Internal>) {
  return variant_record_of<Internal>(
      "Node::Internal", field("left", &Internal::left, size),
      field("right", &Internal::right, size), field("cut_dim", &Internal::cut_dim, size),
      field("cut_val", &Internal::cut_val, f32), field("mass", &Internal::mass, size),
      field("bbox", &Internal::bbox, record<Box>()));
}

// The tag names follow the variant's alternative order: "Leaf" selects Leaf and "Internal" selects
// Internal. Each slot is null or an object keyed by its tag.
constexpr auto json_record(tag<Arena>) {
  return record_of<Arena>(
      "NodeArena",
      field("nodes", &Arena::nodes, list(optional(tagged(&Node::value, "Leaf", "Internal")))),
      field("free", &Arena::free, list(size)));
}

// Wraps one slot between {"nodes":[ and the tail; that prefix is 10 characters, so slot errors sit
// 10 columns past the slot's own: a bare "Leaf" string ends at 16, and its error comes at the ] in
// column 17.
std::string slot_outcome(const std::string& slot) {
  std::string text = R"({"nodes":[)";
  text += slot;
  text += R"(],"free":[]})";
  return outcome<Arena>(text, record<Arena>());
}

// Returns the one slot read, or nothing if reading fails or the list does not hold exactly one
// slot.
std::optional<Node> read_slot(const std::string& slot) {
  std::string text = R"({"nodes":[)";
  text += slot;
  text += R"(],"free":[]})";
  auto arena = from_text<Arena>(text);
  EXPECT_TRUE(arena.has_value()) << arena.error();
  if (!arena || arena->nodes.size() != 1) return std::nullopt;
  return arena->nodes[0];
}

// The written text equals the input, so members and tags are written in the order this text uses.
TEST(JsonTagged, WritesAndReadsNodeSlots) {
  const char* text =
      R"({"nodes":[{"Leaf":{"point_idx":0,"mass":1}},null,{"Internal":{"left":0,"right":1,)"
      R"("cut_dim":0,"cut_val":1.25,"mass":2,"bbox":{"min":[0.5],"max":[2.0],"range_sum":1.5}}}],)"
      R"("free":[1]})";
  const auto arena = from_text<Arena>(text);
  ASSERT_TRUE(arena.has_value()) << arena.error();
  ASSERT_EQ(arena->nodes.size(), 3u);
  EXPECT_EQ(arena->nodes[0], (Node{Leaf{0, 1}}));
  EXPECT_FALSE(arena->nodes[1].has_value());
  EXPECT_EQ(arena->nodes[2], (Node{Internal{0, 1, 0, 1.25f, 2, Box{{0.5f}, {2.0f}, 1.5}}}));
  EXPECT_EQ(to_text(*arena), text);

  // Inside its tag a variant also takes the array form, and in the object form its members come in
  // any order, with unknown ones such as depth skipped.
  EXPECT_EQ(read_slot(R"({"Leaf":[4,2]})"), (Node{Leaf{4, 2}}));
  EXPECT_EQ(read_slot(R"( { "Leaf" : { "mass" : 1 , "point_idx" : 0 , "depth" : 3 } } )"),
            (Node{Leaf{0, 1}}));
  // The bbox is a nested array within Internal's array form.
  EXPECT_EQ(read_slot(R"({"Internal":[0,1,0,1.25,2,[[0.5],[2.0],1.5]]})"),
            (Node{Internal{0, 1, 0, 1.25f, 2, Box{{0.5f}, {2.0f}, 1.5}}}));
}

// Without an optional around it, a tagged value refuses null.
TEST(JsonTagged, PlainVariant) {
  using Choice = std::variant<Leaf, Internal>;
  constexpr auto kChoice = tagged<Choice>("Leaf", "Internal");
  EXPECT_EQ((to_text(Choice{Leaf{3, 1}}, kChoice)), R"({"Leaf":{"point_idx":3,"mass":1}})");
  EXPECT_EQ(from_text<Choice>(R"({"Leaf":[3,1]})", kChoice), (Choice{Leaf{3, 1}}));
  EXPECT_EQ(from_text<Choice>("null", kChoice).error(), "expected value at line 1 column 1");
}

// A bare tag string is a unit variant and refused, tags match case-sensitively, and a tagged
// object holds one member only: the comma after Leaf's fields, at column 42, is refused. A
// five-element Internal names the six it needs, and an array of tag and value is not accepted.
TEST(JsonTagged, SlotErrors) {
  const std::vector<Case> cases = {
      {R"("Leaf")", "invalid type: unit variant, expected struct variant at line 1 column 17"},
      {R"("Internal",null)",
       "invalid type: unit variant, expected struct variant at line 1 column 21"},
      {R"("leaf")", "unknown variant `leaf`, expected `Leaf` or `Internal` at line 1 column 16"},
      {R"({"leaf":{"point_idx":0,"mass":1}})",
       "unknown variant `leaf`, expected `Leaf` or `Internal` at line 1 column 17"},
      {"{}", "expected value at line 1 column 12"},
      {"{5:1}", "key must be a string at line 1 column 12"},
      {R"({"Leaf" 5})", "expected `:` at line 1 column 19"},
      {R"({"Leaf":5})",
       "invalid type: integer `5`, expected struct variant Node::Leaf at line 1 column 19"},
      {R"({"Leaf":{"point_idx":0,"mass":1},"x":1})", "expected value at line 1 column 42"},
      {R"({"Leaf":{"point_idx":0}})", "missing field `mass` at line 1 column 33"},
      {R"({"Internal":[0,1,0,1.25,2]})",
       "invalid length 5, expected struct variant Node::Internal with 6 elements at line 1 "
       "column 36"},
      {R"(["Leaf",{"point_idx":0,"mass":1}])", "expected value at line 1 column 11"},
      {"5", "expected value at line 1 column 11"},
      {"nul", "expected ident at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(slot_outcome(c.text), c.message) << c.text;
  // Inputs that end inside a slot.
  expect_all<Arena>(record<Arena>(),
                    {
                        {R"({"nodes":[{)", "EOF while parsing an object at line 1 column 11"},
                        {R"({"nodes":[{"Leaf")", "EOF while parsing an object at line 1 column 17"},
                        {R"({"nodes":[{"Leaf":{"point_idx":0,"mass":1})",
                         "EOF while parsing an object at line 1 column 42"},
                    });
}

TEST(JsonTagged, TakesOneLevelOfTheAllowance) {
  // Below `extra` enclosing arrays come the arena, its node list, the tagged object and the leaf
  // record: with 123 arrays the leaf is the 127th container, one more is refused.
  const auto nested = [](int extra) {
    std::string text(static_cast<std::size_t>(extra), '[');
    text += R"({"nodes":[{"Leaf":{"point_idx":0,"mass":1}}],"free":[]})";
    text += std::string(static_cast<std::size_t>(extra), ']');
    return text;
  };
  // Reads levels of one-element arrays down to the arena; each level opens an array, reads its
  // single element, accepts its end through end_fixed_array, and gives its level of the allowance
  // back with leave().
  struct Deep {
    int levels;
    bool read(Reader& r, Arena& out) const {
      if (levels == 0) return record<Arena>().read(r, out);
      if (r.open_array() != Open::Array) return false;
      bool first = true;
      if (r.next_element(first) != Next::Item || !Deep{levels - 1}.read(r, out)) return false;
      if (!r.end_fixed_array()) return false;
      r.leave();
      return true;
    }
  };
  EXPECT_EQ((outcome<Arena>(nested(123), Deep{123})), "ok");
  // With 124 arrays the leaf's opening brace is the 128th container: 124 brackets plus the 19
  // characters of {"nodes":[{"Leaf":{ put it at column 143.
  EXPECT_EQ((outcome<Arena>(nested(124), Deep{124})),
            "recursion limit exceeded at line 1 column 143");
}

// ---- the array container ----

using Table = NdArray<float, 2>;
// The codec for a two-dimensional float array, passed to each read and write.
constexpr auto kTable = ndarray<2>(f32);

// Written as version, dimensions and data; read from an object with members in any order or from
// an array of the same three, with whole numbers filling floats.
TEST(JsonNdArray, WritesCompactlyAndReadsBothForms) {
  const auto table = Table::filled({2, 3}, 0.0f);
  ASSERT_TRUE(table.has_value());
  Table t = *table;
  t.data = {0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 0.1f};
  EXPECT_EQ(to_text(t, kTable), R"({"v":1,"dim":[2,3],"data":[0.5,1.0,2.0,3.0,4.0,0.1]})");
  EXPECT_EQ(from_text<Table>(to_text(t, kTable), kTable), t);
  EXPECT_EQ(from_text<Table>(R"({"data":[0.5,1,2,3,4,0.1],"dim":[2,3],"v":1})", kTable), t);
  EXPECT_EQ(from_text<Table>("[1,[2,3],[0.5,1,2,3,4,0.1]]", kTable), t);
  // A repeated member replaces the earlier one.
  const auto repeated = from_text<Table>(R"({"v":1,"dim":[9,9],"dim":[1,2],"data":[1,2]})", kTable);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->dim, (std::array<std::size_t, 2>{1, 2}));
  // A zero dimension with empty data is a valid size of 0.
  EXPECT_TRUE(from_text<Table>(R"({"v":1,"dim":[0,5],"data":[]})", kTable).has_value());
}

/// A table type of its own, read and written through its members.
struct RowTable {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<float> data;
  friend bool operator==(const RowTable&, const RowTable&) = default;
};

TEST(JsonNdArray, TableTypeThroughItsMembers) {
  // The same container over a type's own members: data, then one member per dimension, here rows
  // then cols.
  constexpr auto kRows = ndarray(f32, &RowTable::data, &RowTable::rows, &RowTable::cols);
  const RowTable t{2, 1, {0.5f, 2.0f}};
  EXPECT_EQ(to_text(t, kRows), R"({"v":1,"dim":[2,1],"data":[0.5,2.0]})");
  EXPECT_EQ(from_text<RowTable>("[1,[2,1],[0.5,2]]", kRows), t);
  // Sizes are compared once every member is read: column 36 is the closing brace.
  EXPECT_EQ(from_text<RowTable>(R"({"v":1,"dim":[2,2],"data":[0.5,2.0]})", kRows).error(),
            "data and dimension must match in size at line 1 column 36");
}

// The version is checked when read, wherever it stands, and a repeated v is checked again; unlike
// plain records, unknown members are refused. 4294967296 squared is 2^64, which would wrap to 0
// and equal the empty data's size, yet the expected error refuses it, as with 18446744073709551615
// times 2.
TEST(JsonNdArray, ContainerErrors) {
  expect_all<Table>(
      kTable,
      {
          {R"({"v":2,"dim":[1,1],"data":[0]})", "unknown array version: 2 at line 1 column 6"},
          {R"({"dim":[1,1],"data":[0],"v":2})", "unknown array version: 2 at line 1 column 30"},
          {R"({"v":1,"v":0,"dim":[1,1],"data":[0]})",
           "unknown array version: 0 at line 1 column 12"},
          {R"({"v":300})", "invalid value: integer `300`, expected u8 at line 1 column 8"},
          {R"({"v":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 8"},
          {R"({"dim":[2,3],"data":[1,2,3,4,5],"v":1})",
           "data and dimension must match in size at line 1 column 38"},
          {R"({"v":1,"dim":[18446744073709551615,2],"data":[]})",
           "data and dimension must match in size at line 1 column 48"},
          {R"({"v":1,"dim":[4294967296,4294967296],"data":[]})",
           "data and dimension must match in size at line 1 column 47"},
          {R"({"v":1,"dim":[1,1],"data":[0],"comment":{}})",
           "unknown field `comment`, expected one of `v`, `dim`, `data` at line 1 column 39"},
          {R"({"dim":[1,1],"data":[0]})", "missing field `v` at line 1 column 24"},
          {R"({"v":1,"dim":[1,1]})", "missing field `data` at line 1 column 19"},
          {R"({"v":1})", "missing field `data` at line 1 column 7"},
          {R"({"v":1,"data":[]})", "missing field `dim` at line 1 column 17"},
          {R"({"v":1,"dim":[1],"data":[0]})",
           "invalid length 1, expected an array of length 2 at line 1 column 16"},
          {R"({"v":1,"dim":[1,1,1],"data":[0]})", "trailing characters at line 1 column 19"},
          {R"({"v":1,"dim":[1,1],"data":[null]})",
           "invalid type: null, expected f32 at line 1 column 31"},
          {"[1,[2,1]]", "invalid length 2, expected an n-dimensional array at line 1 column 9"},
          {"[]", "invalid length 0, expected an n-dimensional array at line 1 column 2"},
          {"[2,[1,1],[0]]", "unknown array version: 2 at line 1 column 3"},
          {"[1,[1,1],[0,1]]", "data and dimension must match in size at line 1 column 15"},
          {"[1,[1,1],[0],5]", "trailing characters at line 1 column 14"},
          {"5", "invalid type: integer `5`, expected an n-dimensional array at line 1 column 1"},
      });
}

// ---- the generator record ----

struct Owner {
  std::uint64_t entries_seen = 0;
  Xoshiro256PlusPlus rng;
};

// The generator is stored through its own record.
constexpr auto json_record(tag<Owner>) {
  return record_of<Owner>("Owner", field("entries_seen", &Owner::entries_seen, counter),
                          field("rng", &Owner::rng, record<Xoshiro256PlusPlus>()));
}

// A generator is written as an object whose s holds its four state words, and reads back equal;
// the array form wraps the four words in one more array, and unknown members such as x are
// skipped.
TEST(JsonRng, GeneratorRecord) {
  const Owner owner{2, Xoshiro256PlusPlus{{5, 6, 7, 18446744073709551615ULL}}};
  EXPECT_EQ(to_text(owner), R"({"entries_seen":2,"rng":{"s":[5,6,7,18446744073709551615]}})");
  const auto back = from_text<Owner>(to_text(owner));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rng, owner.rng);
  EXPECT_EQ(from_text<Xoshiro256PlusPlus>("[[1,2,3,4]]"), (Xoshiro256PlusPlus{{1, 2, 3, 4}}));
  EXPECT_EQ(from_text<Xoshiro256PlusPlus>(R"({"x":[1],"s":[0,0,0,0]})"), Xoshiro256PlusPlus{});
  // The state list must hold exactly four counters, each a non-negative integer, and s may appear
  // only once.
  expect_all<Xoshiro256PlusPlus>(
      record<Xoshiro256PlusPlus>(),
      {
          {"[]",
           "invalid length 0, expected struct Xoshiro256PlusPlus with 1 element at line 1 column "
           "2"},
          {"[[1,2,3,4],[5]]", "trailing characters at line 1 column 12"},
          {R"({"s":[1,2,3]})",
           "invalid length 3, expected an array of length 4 at line 1 column 12"},
          {R"({"s":[1,2,3,4,5]})", "trailing characters at line 1 column 15"},
          {R"({"s":5})",
           "invalid type: integer `5`, expected an array of length 4 at line 1 column 6"},
          {R"({"s":[1,2,3,4],"s":[1,2,3,4]})", "duplicate field `s` at line 1 column 18"},
          {R"({"x":1})", "missing field `s` at line 1 column 7"},
          {R"({"s":[1,2,3,-4]})", "invalid value: integer `-4`, expected u64 at line 1 column 14"},
          {R"({"s":[1,2,3,4.0]})",
           "invalid type: floating point `4.0`, expected u64 at line 1 column 15"},
      });
}

}  // namespace
}  // namespace ondrel::json
