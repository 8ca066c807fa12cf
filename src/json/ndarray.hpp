// The JSON container {"v":1,"dim":[...],"data":[...]} of NdArray and of tables of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/ndarray.hpp"
#include "json/codecs.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ondrel::json {

/// How the container codec reaches an NdArray's axis lengths and elements.
template <std::size_t Rank>
struct NdArrayAccess {
  template <class V>
  static std::array<std::size_t, Rank> dim(const NdArray<V, Rank>& a) {
    return a.dim;
  }
  template <class V>
  static void set_dim(NdArray<V, Rank>& a, const std::array<std::size_t, Rank>& dim) {
    a.dim = dim;
  }
  template <class A>
  static auto& data(A& a) {
    return a.data;
  }
};

/// How the container codec reaches a table type of the caller's: one member per axis length
/// and one member holding the row-major elements.
template <class Owner, class Data, class... Axes>
struct MemberAccess {
  Data Owner::*elements;
  std::tuple<Axes Owner::*...> axes;

  std::array<std::size_t, sizeof...(Axes)> dim(const Owner& a) const {
    return std::apply(
        [&](auto... m) {
          return std::array<std::size_t, sizeof...(Axes)>{static_cast<std::size_t>(a.*m)...};
        },
        axes);
  }
  void set_dim(Owner& a, const std::array<std::size_t, sizeof...(Axes)>& dim) const {
    std::apply(
        [&](auto... m) {
          std::size_t k = 0;
          ((a.*m = static_cast<std::remove_reference_t<decltype(a.*m)>>(dim[k++])), ...);
        },
        axes);
  }
  Data& data(Owner& a) const { return a.*elements; }
  const Data& data(const Owner& a) const { return a.*elements; }
};

/// The array container. Object form: `v` (read as u8, must be 1 at once), `dim` (exactly Rank
/// sizes) and `data` in any order, a repeated member replacing the earlier one, any other name
/// refused; array form [v, dim, data]. The data count must equal the product of `dim`
/// (element_count), so a table read from a document always holds exactly its shape.
template <std::size_t Rank, class C, class Access>
struct NdArrayCodec {
  C element;
  Access access;
  static constexpr std::string_view kDescription = "an n-dimensional array";

  template <class A>
  void write(Writer& w, const A& a) const {
    w.begin_object();
    w.write_key("v");
    w.write_u64(1);
    w.comma();
    w.write_key("dim");
    fixed<Rank>(size).write(w, access.dim(a));
    w.comma();
    w.write_key("data");
    list(element).write(w, access.data(a));
    w.end_object();
  }

  template <class A>
  bool read(Reader& r, A& out) const {
    const Open open = r.open_record();
    if (open == Open::Failed) return false;
    if (open == Open::Other) return r.fail_invalid_type(kDescription);
    std::array<std::size_t, Rank> dim{};
    auto& data = access.data(out);
    const bool ok = open == Open::Object ? read_object(r, dim, data) : read_array(r, dim, data);
    if (!ok) return false;
    access.set_dim(out, dim);
    r.leave();
    return true;
  }

 private:
  static bool read_version(Reader& r, bool object_form) {
    std::uint8_t v = 0;
    if (!u8.read(r, v)) return r.settle(object_form);
    if (v != 1) return r.fail_record(object_form, "unknown array version: " + std::to_string(v));
    return true;
  }

  static bool sizes_match(const std::array<std::size_t, Rank>& dim, std::size_t count) {
    const auto expected = element_count(dim);
    return expected && *expected == count;
  }

  template <class Data>
  bool read_object(Reader& r, std::array<std::size_t, Rank>& dim, Data& data) const {
    bool has_v = false, has_dim = false, has_data = false;
    bool first = true;
    for (;;) {
      std::string_view key;
      const Next step = r.next_key(first, key);
      if (step == Next::Failed) return false;
      if (step == Next::End) break;
      if (key == "v") {
        if (!r.expect_colon() || !read_version(r, true)) return false;
        has_v = true;
      } else if (key == "dim") {
        if (!r.expect_colon()) return false;
        if (!fixed<Rank>(size).read(r, dim)) return r.settle(true);
        has_dim = true;
      } else if (key == "data") {
        if (!r.expect_colon()) return false;
        if (!list(element).read(r, data)) return r.settle(true);
        has_data = true;
      } else {
        return r.fail_record(
            true, "unknown field `" + std::string(key) + "`, expected one of `v`, `dim`, `data`");
      }
    }
    const char* missing = !has_v ? "v" : !has_data ? "data" : !has_dim ? "dim" : nullptr;
    if (missing) return r.fail_record(true, "missing field `" + std::string(missing) + "`");
    if (!sizes_match(dim, data.size())) {
      return r.fail_record(true, "data and dimension must match in size");
    }
    r.close();
    return true;
  }

  template <class Data>
  bool read_array(Reader& r, std::array<std::size_t, Rank>& dim, Data& data) const {
    bool first = true;
    for (std::size_t k = 0; k < 3; ++k) {
      const Next step = r.next_element(first);
      if (step == Next::Failed) return false;
      if (step == Next::End) {
        return r.fail_record(false, "invalid length " + std::to_string(k) + ", expected " +
                                        std::string(kDescription));
      }
      if (k == 0 && !read_version(r, false)) return false;
      if (k == 1 && !fixed<Rank>(size).read(r, dim)) return r.settle(false);
      if (k == 2 && !list(element).read(r, data)) return r.settle(false);
    }
    if (!sizes_match(dim, data.size())) {
      return r.fail_record(false, "data and dimension must match in size");
    }
    return r.end_fixed_array();
  }
};

/// The container codec of NdArray<V, Rank>, elements written and read with `element`.
template <std::size_t Rank, class C>
constexpr NdArrayCodec<Rank, C, NdArrayAccess<Rank>> ndarray(C element) {
  return {element, {}};
}

/// The container codec of a table type of the caller's, given its element list and one member
/// per axis length, outermost axis first: ndarray(f32, &FloatTable::data, &FloatTable::rows,
/// &FloatTable::cols).
template <class C, class Owner, class Data, class... Axes>
constexpr NdArrayCodec<sizeof...(Axes), C, MemberAccess<Owner, Data, Axes...>> ndarray(
    C element, Data Owner::*elements, Axes Owner::*... axes) {
  return {element, {elements, {axes...}}};
}

}  // namespace ondrel::json
