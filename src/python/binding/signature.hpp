// Docstrings made while compiling from a method's description: the text signature line (the
// name, then the parameters with their defaults as Python writes them), "--", an empty line,
// then the description's prose. The interpreter reads __text_signature__ back from that line.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "python/binding/arguments.hpp"

namespace ondrel::binding {

namespace detail {

// Never defined: a default that Python would not write as the text below is refused while
// compiling, with the function's name in the compiler's message.
void float_default_needs_an_exponent();
void float_default_has_no_short_form();
void text_default_needs_escapes();

/// Writes text into a buffer, or only counts it when it has none.
class TextOut {
 public:
  constexpr explicit TextOut(char* buffer = nullptr) : buffer_(buffer) {}

  constexpr void put(char c) {
    if (buffer_ != nullptr) buffer_[size_] = c;
    ++size_;
  }
  constexpr void put(const char* text) {
    while (*text != '\0') put(*text++);
  }
  /// `value` in decimal, with leading zeros to at least `digits` digits.
  constexpr void put_decimal(std::uint64_t value, std::size_t digits = 1) {
    char reversed[20] = {};
    std::size_t n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (; digits > n; --digits) put('0');
    while (n > 0) put(reversed[--n]);
  }

  constexpr std::size_t size() const { return size_; }

 private:
  char* buffer_;
  std::size_t size_ = 0;
};

/// A float as Python's repr writes it, for the values it writes without an exponent (zero, and
/// magnitudes from 1e-4 to below 1e16): the fewest decimal places that read back to the value,
/// and ".0" for a whole number. Products and quotients of exact values only, so the compiler's
/// arithmetic gives the bits that the machine's would.
constexpr void put_float(TextOut& out, double value) {
  if ((std::bit_cast<std::uint64_t>(value) >> 63) != 0) {
    out.put('-');
    value = -value;
  }
  if (value == 0.0) {
    out.put("0.0");
    return;
  }
  if (!(value >= 1e-4 && value < 1e16)) float_default_needs_an_exponent();
  // Every power of ten up to 1e22 is exact, and so is every whole number below 2^53.
  constexpr double kExactWhole = 9007199254740992.0;
  double scale = 1.0;
  for (std::size_t places = 0; places <= 22; ++places, scale *= 10.0) {
    const double scaled = value * scale;
    if (scaled >= kExactWhole) break;
    const auto digits = static_cast<std::uint64_t>(scaled + 0.5);
    if (static_cast<double>(digits) / scale != value) continue;
    std::uint64_t whole_scale = 1;
    for (std::size_t i = 0; i < places; ++i) whole_scale *= 10;
    out.put_decimal(digits / whole_scale);
    out.put('.');
    if (places == 0) {
      out.put('0');
    } else {
      out.put_decimal(digits % whole_scale, places);
    }
    return;
  }
  float_default_has_no_short_form();
}

/// A default as Python's repr writes it.
constexpr void put_default(TextOut& out, const Default& value) {
  switch (value.kind) {
    case DefaultKind::Required:
      break;
    case DefaultKind::Integer:
      out.put_decimal(value.integer);
      break;
    case DefaultKind::Float:
      put_float(out, value.real);
      break;
    case DefaultKind::Flag:
      out.put(value.flag ? "True" : "False");
      break;
    case DefaultKind::None:
      out.put("None");
      break;
    case DefaultKind::Text:
      out.put('\'');
      for (const char* c = value.text; *c != '\0'; ++c) {
        if (*c < ' ' || *c > '~' || *c == '\'' || *c == '\\') text_default_needs_escapes();
        out.put(*c);
      }
      out.put('\'');
      break;
  }
}

/// "head($self, a, b=1)\n--\n\n" and the prose; `$self` for an instance method only.
constexpr void put_doc(TextOut& out, const char* head, const MethodDescription& d) {
  out.put(head);
  out.put('(');
  const char* separator = "";
  if (d.kind == MethodKind::Instance) {
    out.put("$self");
    separator = ", ";
  }
  for (std::size_t i = 0; i < d.parameters.count; ++i) {
    out.put(separator);
    separator = ", ";
    out.put(d.parameters.names[i]);
    if (d.parameters.defaults[i].kind != DefaultKind::Required) {
      out.put('=');
      put_default(out, d.parameters.defaults[i]);
    }
  }
  out.put(")\n--\n\n");
  if (d.doc != nullptr) out.put(d.doc);
}

/// The head of D's signature line: the method's name, or for a constructor the class's name
/// (Named::name).
template <const MethodDescription& D, class Named>
constexpr const char* doc_head() {
  if constexpr (std::is_void_v<Named>) {
    return D.name;
  } else {
    return Named::name;
  }
}

template <const MethodDescription& D, class Named>
consteval auto make_doc() {
  constexpr std::size_t size = [] {
    TextOut counter;
    put_doc(counter, doc_head<D, Named>(), D);
    return counter.size();
  }();
  std::array<char, size + 1> text{};
  TextOut out(text.data());
  put_doc(out, doc_head<D, Named>(), D);
  return text;
}

/// The docstring of D, kept for the process as the method table and the type point at it.
template <const MethodDescription& D, class Named>
inline constexpr auto kDoc = make_doc<D, Named>();

}  // namespace detail

/// The docstring of the method described by D.
template <const MethodDescription& D>
constexpr const char* method_doc() {
  return detail::kDoc<D, void>.data();
}

/// The class docstring made from its constructor's description D: the signature line headed by
/// the class name (Named::name, for example ClassTraits<Forest>), then the description's prose.
template <const MethodDescription& D, class Named>
constexpr const char* class_doc() {
  return detail::kDoc<D, Named>.data();
}

}  // namespace ondrel::binding
