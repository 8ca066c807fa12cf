// Externally tagged choices: a std::variant written as {"Name":record}, one name per alternative.
//
// Reading takes `{` (one level of the depth allowance), the variant name, `:`, the alternative's
// record in either form, and `}`. An empty object or a second member is "expected value"; a
// bare name string is "invalid type: unit variant, expected struct variant"; an unknown name is
// "unknown variant `x`, expected `A` or `B`". A choice is never read from an array. Wrap the
// codec in optional() for slots that may be `null`.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace ondrel::json {

template <class V>
struct TaggedCodec;

template <class... Alts>
struct TaggedCodec<std::variant<Alts...>> {
  using Value = std::variant<Alts...>;
  /// The variant names, in the order of the alternatives.
  std::array<std::string_view, sizeof...(Alts)> names;

  void write(Writer& w, const Value& v) const {
    w.begin_object();
    w.write_key(names[v.index()]);
    std::visit([&](const auto& alt) { record<std::decay_t<decltype(alt)>>().write(w, alt); }, v);
    w.end_object();
  }

  bool read(Reader& r, Value& out) const {
    const int c = r.peek_token();
    std::string_view name;
    if (c == '"') {
      r.advance();
      if (!r.read_string(name)) return false;
      if (find(name) < 0) return r.fail_here(unknown_variant(name));
      // The reader settles this position at the enclosing container's close.
      return r.fail_unpositioned("invalid type: unit variant, expected struct variant");
    }
    if (c != '{')
      return r.fail_peek(c == Reader::kEof ? "EOF while parsing a value" : "expected value");
    if (!r.enter() || !r.tagged_name(name)) return false;
    const int index = find(name);
    if (index < 0) return r.fail_here(unknown_variant(name));
    if (!r.expect_colon() || !read_alternative(r, out, index) || !r.close_tagged()) return false;
    r.leave();
    return true;
  }

 private:
  int find(std::string_view name) const {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) return static_cast<int>(k);
    }
    return -1;
  }

  std::string unknown_variant(std::string_view name) const {
    return "unknown variant `" + std::string(name) + "`, expected " + name_list(names);
  }

  static bool read_alternative(Reader& r, Value& out, int index) {
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == static_cast<int>(I) ? (ok = read_as<I>(r, out), true) : false) || ...);
    }
    (std::index_sequence_for<Alts...>{});
    return ok;
  }

  template <std::size_t I>
  static bool read_as(Reader& r, Value& out) {
    using Alt = std::variant_alternative_t<I, Value>;
    return record<Alt>().read(r, out.template emplace<I>());
  }
};

/// A tagged choice over std::variant V; `names` give the variant names in alternative order, and
/// each alternative is read and written as its record (json_record of the alternative type).
template <class V, class... Names>
constexpr TaggedCodec<V> tagged(Names... names) {
  static_assert(sizeof...(Names) == std::variant_size_v<V>, "one name per alternative");
  return {{std::string_view(names)...}};
}

/// A tagged choice held in a member of a wrapper type: tagged(&Node::value, "Leaf", "Internal")
/// reads and writes a Node through its std::variant member `value`.
template <class Owner, class V, class... Names>
constexpr ViaCodec<Owner, V, TaggedCodec<V>> tagged(V Owner::*member, Names... names) {
  return via(member, tagged<V>(names...));
}

}  // namespace ondrel::json
