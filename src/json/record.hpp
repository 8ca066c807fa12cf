// Record descriptors: one declaration per record serves its writer and its reader in both the
// object form and the array form; and the entry points to_text and from_text.
//
// A record declares its descriptor with a constexpr function `json_record`, found by
// argument-dependent lookup, so it sits in the record's own namespace next to the type:
//
//   constexpr auto json_record(json::tag<RcfConfig>) {
//     using namespace json;
//     return record_of<RcfConfig>(
//         "RcfConfig",  // "struct RcfConfig" in messages
//         field("input_dim", &RcfConfig::input_dim, size),                        // required
//         field("shingle_size", &RcfConfig::shingle_size, size).with_default(1),  // may be absent
//         field("time_decay", &RcfConfig::time_decay, f64).with_default(0.0),
//         field("internal_shingling", &RcfConfig::internal_shingling, boolean).with_default(true));
//   }
//
//   // Tagged node slots (json/tagged.hpp): Node holds `std::variant<Leaf, Internal> value`, each
//   // alternative a record of its own declared with variant_record_of, which names it
//   // "struct variant Node::Leaf" in messages.
//   constexpr auto json_record(json::tag<Leaf>) {
//     using namespace json;
//     return variant_record_of<Leaf>("Node::Leaf", field("point_idx", &Leaf::point_idx, size),
//                                    field("mass", &Leaf::mass, size));
//   }
//   constexpr auto json_record(json::tag<NodeArena>) {
//     using namespace json;
//     return record_of<NodeArena>(
//         "NodeArena",
//         field("nodes", &NodeArena::nodes,  // std::vector<std::optional<Node>>
//               list(optional(tagged(&Node::value, "Leaf", "Internal")))),
//         field("free", &NodeArena::free, list(size)));
//   }
//
//   // The array container (json/ndarray.hpp) over a table type's own members, outer axis first:
//   //   field("store", &PointStore::store,
//   //         ndarray(f32, &FloatTable::data, &FloatTable::rows, &FloatTable::cols))
//   // or over NdArray<float, 2>: ndarray<2>(f32). The generator (json/rng_record.hpp):
//   //   field("rng", &Forest::rng, record<Xoshiro256PlusPlus>())
//
//   std::string text = json::to_text(forest);                       // the compact document
//   std::expected<Forest, std::string> back = json::from_text<Forest>(bytes);
//   // an error text is already "{message} at line {L} column {C}"
//
// Kinds: counter ("u64"), size ("usize"), u32, u8, i64, f64, f32, boolean ("a boolean"),
// list(c) ("a sequence"; std::vector, std::vector<bool> included), fixed<N>(c) (std::array),
// optional(c) (std::optional), record<T>(), ndarray(...), tagged(...), via(&Owner::m, c); and
// record_field<Owner>(name, c), a field whose codec c takes the whole record.
// Reading assigns into a value-initialized target, so every record type must be default
// constructible; GCC does not regard a struct nested in a class, with default member
// initializers, as such (nor a variant of them), so declare such records at namespace scope.
//
// Object form: members in any order, other names skipped, a repeat is "duplicate field `x`",
// and after `}` the first absent field in declaration order without a default is
// "missing field `x`". Array form: the values in declaration order; when the array ends early
// the fields not reached take their defaults, up to the first one without a default, which gives
// "invalid length {i}, expected struct X with N elements"; extra values are
// "trailing characters". A tuple record (tuple_record_of, "tuple struct X") has only the array
// form. with_default() without a value defaults a member to its value-initialized state.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/codecs.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ondrel::json {

/// The argument type through which `json_record` is looked up for T.
template <class T>
struct tag {};

/// How a record is named in messages: "struct X", "struct variant X", "tuple struct X".
enum class RecordKind : std::uint8_t { Struct, Variant, Tuple };

/// The default of `with_default()` without a value: the member's value-initialized state
/// (0, false, an empty list, an absent optional).
struct ValueInit {};

/// A field whose absence from the document gives it `fallback` (kept as given, so that the
/// descriptor stays a constant even for members such as lists).
template <class Owner, class Member, class Codec, class D>
struct DefaultedField {
  std::string_view name;
  Member Owner::*member;
  Codec codec;
  D fallback;
  static constexpr bool kHasDefault = true;

  void assign_default(Owner& out) const {
    if constexpr (std::is_same_v<D, ValueInit>) {
      out.*member = Member{};
    } else {
      out.*member = static_cast<Member>(fallback);
    }
  }
};

/// A field: member name, member pointer and the codec of its value.
template <class Owner, class Member, class Codec>
struct Field {
  std::string_view name;
  Member Owner::*member;
  Codec codec;
  static constexpr bool kHasDefault = false;

  template <class D>
  constexpr DefaultedField<Owner, Member, Codec, D> with_default(D value) const {
    return {name, member, codec, value};
  }
  constexpr DefaultedField<Owner, Member, Codec, ValueInit> with_default() const {
    return {name, member, codec, {}};
  }
};

template <class Owner, class Member, class Codec>
constexpr Field<Owner, Member, Codec> field(std::string_view name, Member Owner::*member,
                                            Codec codec) {
  return {name, member, codec};
}

/// A field whose codec writes and reads the whole record rather than one member: for a value
/// the document states that the record holds in another form (derived on writing, read into what
/// the record's checks compare).
template <class Owner, class Codec>
struct RecordField {
  std::string_view name;
  Codec codec;
  static constexpr bool kHasDefault = false;
};

template <class Owner, class Codec>
constexpr RecordField<Owner, Codec> record_field(std::string_view name, Codec codec) {
  return {name, codec};
}

/// A record: its kind, its name and its fields in declaration order.
template <class T, class... Fields>
struct RecordDesc {
  RecordKind kind;
  std::string_view name;
  std::tuple<Fields...> fields;
  static constexpr std::size_t kCount = sizeof...(Fields);
};

template <class T, class... Fields>
constexpr RecordDesc<T, Fields...> record_of(std::string_view name, Fields... fields) {
  return {RecordKind::Struct, name, {fields...}};
}
template <class T, class... Fields>
constexpr RecordDesc<T, Fields...> variant_record_of(std::string_view name, Fields... fields) {
  return {RecordKind::Variant, name, {fields...}};
}
template <class T, class... Fields>
constexpr RecordDesc<T, Fields...> tuple_record_of(std::string_view name, Fields... fields) {
  return {RecordKind::Tuple, name, {fields...}};
}

/// The descriptor of T, from its json_record.
template <class T>
inline constexpr auto descriptor = json_record(tag<T>{});

namespace detail {

std::string record_expected(RecordKind kind, std::string_view name);
std::string record_length_expected(RecordKind kind, std::string_view name, std::size_t count);
std::string invalid_length(std::size_t found, const std::string& expected);
std::string quoted_name_message(std::string_view before, std::string_view name);

/// What a field's codec writes and reads in the record v: its member, or v itself.
template <class Fd, class T>
auto& field_target(const Fd& fd, T& v) {
  if constexpr (requires { fd.member; }) {
    return v.*(fd.member);
  } else {
    return v;
  }
}

template <class T, class... F>
void write_record(Writer& w, const T& v, const RecordDesc<T, F...>& d) {
  const bool object = d.kind != RecordKind::Tuple;
  object ? w.begin_object() : w.begin_array();
  std::apply(
      [&](const auto&... f) {
        bool first = true;
        const auto one = [&](const auto& fd) {
          if (!first) w.comma();
          first = false;
          if (object) w.write_key(fd.name);
          fd.codec.write(w, field_target(fd, v));
        };
        (one(f), ...);
      },
      d.fields);
  object ? w.end_object() : w.end_array();
}

template <class T, class... F>
int find_field(const RecordDesc<T, F...>& d, std::string_view key) {
  int found = -1;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((std::get<I>(d.fields).name == key ? (found = static_cast<int>(I), true) : false) ||
           ...);
  }
  (std::index_sequence_for<F...>{});
  return found;
}

template <class T, class... F>
bool read_field_at(Reader& r, T& out, const RecordDesc<T, F...>& d, int index) {
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto read = [&](const auto& fd) {
      ok = fd.codec.read(r, field_target(fd, out));
      return true;
    };
    (void)((index == static_cast<int>(I) ? read(std::get<I>(d.fields)) : false) || ...);
  }
  (std::index_sequence_for<F...>{});
  return ok;
}

template <class T, class... F>
bool read_object_form(Reader& r, T& out, const RecordDesc<T, F...>& d) {
  std::array<bool, sizeof...(F)> seen{};
  bool first = true;
  for (;;) {
    std::string_view key;
    const Next step = r.next_key(first, key);
    if (step == Next::Failed) return false;
    if (step == Next::End) break;
    const int index = find_field(d, key);
    if (index < 0) {
      if (!r.expect_colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen[static_cast<std::size_t>(index)]) {
      return r.fail_record(true, quoted_name_message("duplicate field", key));
    }
    seen[static_cast<std::size_t>(index)] = true;
    if (!r.expect_colon()) return false;
    if (!read_field_at(r, out, d, index)) return r.settle(true);
  }
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto one = [&](const auto& fd, bool was_seen) {
      if (!ok || was_seen) return;
      if constexpr (std::decay_t<decltype(fd)>::kHasDefault) {
        fd.assign_default(out);
      } else {
        ok = r.fail_record(true, quoted_name_message("missing field", fd.name));
      }
    };
    (one(std::get<I>(d.fields), seen[I]), ...);
  }
  (std::index_sequence_for<F...>{});
  if (!ok) return false;
  r.close();
  return true;
}

template <class T, class... F>
bool read_array_form(Reader& r, T& out, const RecordDesc<T, F...>& d) {
  bool first = true;
  bool ended = false;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto one = [&](const auto& fd, std::size_t index) {
      if (!ok) return;
      if (!ended) {
        const Next step = r.next_element(first);
        if (step == Next::Failed) {
          ok = false;
          return;
        }
        ended = step == Next::End;
      }
      if (!ended) {
        if (!fd.codec.read(r, field_target(fd, out))) ok = r.settle(false);
        return;
      }
      if constexpr (std::decay_t<decltype(fd)>::kHasDefault) {
        fd.assign_default(out);
      } else {
        ok = r.fail_record(false,
                           invalid_length(index, record_length_expected(d.kind, d.name, d.kCount)));
      }
    };
    (one(std::get<I>(d.fields), I), ...);
  }
  (std::index_sequence_for<F...>{});
  if (!ok) return false;
  if (ended) {
    r.close();
    return true;
  }
  return r.end_fixed_array();
}

template <class T, class... F>
bool read_record(Reader& r, T& out, const RecordDesc<T, F...>& d) {
  const Open open = d.kind == RecordKind::Tuple ? r.open_array() : r.open_record();
  if (open == Open::Failed) return false;
  if (open == Open::Other) return r.fail_invalid_type(record_expected(d.kind, d.name));
  const bool ok = open == Open::Object ? read_object_form(r, out, d) : read_array_form(r, out, d);
  if (ok) r.leave();
  return ok;
}

}  // namespace detail

/// A nested record of type T, described by its json_record.
template <class T>
struct RecordCodec {
  void write(Writer& w, const T& v) const { detail::write_record(w, v, descriptor<T>); }
  bool read(Reader& r, T& out) const { return detail::read_record(r, out, descriptor<T>); }
};

template <class T>
constexpr RecordCodec<T> record() {
  return {};
}

/// The compact document of `value`, written with `codec`.
template <class T, class Codec>
std::string to_text(const T& value, const Codec& codec) {
  Writer w;
  codec.write(w, value);
  return w.take();
}

/// The compact document of a record.
template <class T>
std::string to_text(const T& value) {
  return to_text(value, record<T>());
}

/// Reads one document of `codec`'s kind; the error is "{message} at line {L} column {C}".
template <class T, class Codec>
std::expected<T, std::string> from_text(std::span<const unsigned char> bytes, const Codec& codec) {
  Reader r(bytes);
  T value{};
  if (!codec.read(r, value) || !r.finish()) return std::unexpected(r.error_text());
  return value;
}

template <class T, class Codec>
std::expected<T, std::string> from_text(std::string_view text, const Codec& codec) {
  return from_text<T>(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
                      codec);
}

/// Reads one record document.
template <class T>
std::expected<T, std::string> from_text(std::span<const unsigned char> bytes) {
  return from_text<T>(bytes, record<T>());
}

template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
  return from_text<T>(text, record<T>());
}

}  // namespace ondrel::json
