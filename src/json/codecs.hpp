// Value kinds of the state documents as codecs: numbers, flags, lists, fixed lists, optionals.
//
// A codec is a small constant object with `write(Writer&, const V&)` and `bool read(Reader&, V&)`
// for the value types it serves; codecs compose (`list(f32)`, `fixed<4>(counter)`,
// `optional(tagged<...>(...))`). Reading a value replaces what the target held.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ondrel::json {

/// Unsigned integers up to Max; `word` names the kind in reading errors.
template <std::uint64_t Max>
struct UnsignedKind {
  std::string_view word;

  template <std::unsigned_integral V>
  void write(Writer& w, const V& v) const {
    w.write_u64(v);
  }
  template <std::unsigned_integral V>
  bool read(Reader& r, V& out) const {
    static_assert(Max <= std::numeric_limits<V>::max(), "field type narrower than its kind");
    Number n;
    if (!r.read_number(n, word)) return false;
    if (n.kind != Number::Kind::Unsigned || n.u > Max) return r.fail_number(n, word);
    out = static_cast<V>(n.u);
    return true;
  }
};

/// Signed 64-bit integers.
struct SignedKind {
  void write(Writer& w, const std::int64_t& v) const { w.write_i64(v); }
  bool read(Reader& r, std::int64_t& out) const {
    Number n;
    if (!r.read_number(n, "i64")) return false;
    if (n.kind == Number::Kind::Signed) {
      out = n.i;
    } else if (n.kind == Number::Kind::Unsigned &&
               n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(n.u);
    } else {
      return r.fail_number(n, "i64");
    }
    return true;
  }
};

/// Floats of type F (double or float): any number. Integers are converted directly to F; other
/// numbers are read as a double, rounded to F once more where F is float. `word` names the kind
/// in reading errors.
template <std::floating_point F>
struct FloatKind {
  std::string_view word;

  void write(Writer& w, const F& v) const {
    if constexpr (std::is_same_v<F, double>) {
      w.write_f64(v);
    } else {
      w.write_f32(v);
    }
  }
  bool read(Reader& r, F& out) const {
    Number n;
    if (!r.read_number(n, word)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned:
        out = static_cast<F>(n.u);
        break;
      case Number::Kind::Signed:
        out = static_cast<F>(n.i);
        break;
      case Number::Kind::Float:
        out = static_cast<F>(n.f);
        break;
    }
    return true;
  }
};

/// Flags: `true` or `false`.
struct BooleanKind {
  void write(Writer& w, const bool& v) const { w.write_bool(v); }
  bool read(Reader& r, bool& out) const { return r.read_bool(out); }
};

/// The 64-bit counter kind.
inline constexpr UnsignedKind<std::numeric_limits<std::uint64_t>::max()> counter{"u64"};
/// The size kind (sizes, counts and indices); same range as the counter, its own word.
inline constexpr UnsignedKind<std::numeric_limits<std::uint64_t>::max()> size{"usize"};
inline constexpr UnsignedKind<std::numeric_limits<std::uint32_t>::max()> u32{"u32"};
inline constexpr UnsignedKind<std::numeric_limits<std::uint8_t>::max()> u8{"u8"};
inline constexpr SignedKind i64{};
inline constexpr FloatKind<double> f64{"f64"};

/// A 64-bit float whose `null` (how the writer writes any non-finite value) reads back as one
/// chosen infinity: for a field whose only non-finite value is that infinity, so that every state
/// written reads again and writes the same text.
struct F64NullAsKind {
  /// The value `null` stands for.
  double when_null;

  void write(Writer& w, const double& v) const { w.write_f64(v); }
  bool read(Reader& r, double& out) const {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      out = when_null;
      return true;
    }
    return f64.read(r, out);
  }
};

constexpr F64NullAsKind f64_null_as(double when_null) { return F64NullAsKind{when_null}; }
inline constexpr FloatKind<float> f32{"f32"};
inline constexpr BooleanKind boolean{};

/// Lists: a JSON array of any length, grown as it is read.
template <class C>
struct ListCodec {
  C element;

  template <class V>
  void write(Writer& w, const std::vector<V>& v) const {
    w.begin_array();
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.comma();
      first = false;
      element.write(w, static_cast<const V&>(item));
    }
    w.end_array();
  }

  template <class V>
  bool read(Reader& r, std::vector<V>& out) const {
    const Open open = r.open_array();
    if (open == Open::Failed) return false;
    if (open == Open::Other) return r.fail_invalid_type("a sequence");
    out.clear();
    bool first = true;
    for (;;) {
      const Next step = r.next_element(first);
      if (step == Next::Failed) return false;
      if (step == Next::End) break;
      if constexpr (std::is_same_v<V, bool>) {
        bool flag = false;
        if (!element.read(r, flag)) return r.settle(false);
        out.push_back(flag);
      } else {
        if (!element.read(r, out.emplace_back())) return r.settle(false);
      }
    }
    r.close();
    r.leave();
    return true;
  }
};

/// Fixed-length lists of N values: a JSON array of exactly N.
template <std::size_t N, class C>
struct FixedCodec {
  C element;

  template <class V>
  void write(Writer& w, const std::array<V, N>& v) const {
    w.begin_array();
    for (std::size_t k = 0; k < N; ++k) {
      if (k > 0) w.comma();
      element.write(w, v[k]);
    }
    w.end_array();
  }

  template <class V>
  bool read(Reader& r, std::array<V, N>& out) const {
    const Open open = r.open_array();
    if (open == Open::Failed) return false;
    if (open == Open::Other) return r.fail_invalid_type(description());
    bool first = true;
    for (std::size_t k = 0; k < N; ++k) {
      const Next step = r.next_element(first);
      if (step == Next::Failed) return false;
      if (step == Next::End) {
        return r.fail_record(false,
                             "invalid length " + std::to_string(k) + ", expected " + description());
      }
      if (!element.read(r, out[k])) return r.settle(false);
    }
    if (!r.end_fixed_array()) return false;
    r.leave();
    return true;
  }

  static std::string description() { return "an array of length " + std::to_string(N); }
};

/// Optional values: `null` when absent.
template <class C>
struct OptionalCodec {
  C inner;

  template <class V>
  void write(Writer& w, const std::optional<V>& v) const {
    if (v) {
      inner.write(w, *v);
    } else {
      w.write_null();
    }
  }

  template <class V>
  bool read(Reader& r, std::optional<V>& out) const {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    return inner.read(r, out.emplace());
  }
};

/// A codec of Owner that reads and writes one of its members with another codec, for wrapper
/// types (a node struct around its variant, say).
template <class Owner, class Member, class C>
struct ViaCodec {
  Member Owner::*member;
  C inner;

  void write(Writer& w, const Owner& v) const { inner.write(w, v.*member); }
  bool read(Reader& r, Owner& out) const { return inner.read(r, out.*member); }
};

template <class Owner, class Member, class C>
constexpr ViaCodec<Owner, Member, C> via(Member Owner::*member, C inner) {
  return {member, inner};
}

template <class C>
constexpr ListCodec<C> list(C element) {
  return {element};
}
template <std::size_t N, class C>
constexpr FixedCodec<N, C> fixed(C element) {
  return {element};
}
template <class C>
constexpr OptionalCodec<C> optional(C inner) {
  return {inner};
}

}  // namespace ondrel::json
