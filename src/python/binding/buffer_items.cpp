// Reading the items of a plain buffer.
#include "python/binding/buffer_items.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/checked_size.hpp"
#include "python/binding/conversions.hpp"
#include "python/binding/critical_section.hpp"
#include "python/binding/reattach.hpp"

namespace ondrel::binding {

namespace {

/// A buffer held for the scope, released on every exit. The exporters taken here are the
/// interpreter's and numpy's own C types, whose release runs no Python code, and the object stays
/// referenced by the caller meanwhile, so the release drops no last reference; the release still
/// goes through run_python_code, as every call into the interpreter from a destructor does.
class HeldBuffer {
 public:
  /// Asks `object` for a strided buffer with its item format; false (and no error pending) when
  /// the object gives none.
  bool acquire(PyObject* object) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return true;
  }
  HeldBuffer() = default;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (held_ && thread_may_touch_interpreter()) {
      run_python_code([this] { PyBuffer_Release(&view_); });
    }
  }

  const Py_buffer& view() const noexcept { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

/// Calls `visit` with a null pointer to the C type of the view's items, when the view is
/// one-dimensional and its item format one native-order, native-size code ("d", or "@d") whose C
/// type has the view's item size, so that reading an item as that type gives what iterating
/// gives; nullopt for any other view.
template <class R, class Visit>
std::optional<R> visit_item_type(const Py_buffer& view, Visit&& visit) {
  if (view.ndim != 1 || view.shape == nullptr || view.strides == nullptr ||
      view.suboffsets != nullptr || view.shape[0] < 0 || view.format == nullptr) {
    return std::nullopt;
  }
  const char* format = view.format;
  if (format[0] == '@') ++format;
  if (format[0] == 0 || format[1] != 0) return std::nullopt;
  const auto as = [&]<class Item>(Item* type) -> std::optional<R> {
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(Item))) return std::nullopt;
    return visit(type);
  };
  switch (format[0]) {
    case 'd': return as(static_cast<double*>(nullptr));
    case 'f': return as(static_cast<float*>(nullptr));
    case 'b': return as(static_cast<signed char*>(nullptr));
    case 'B': return as(static_cast<unsigned char*>(nullptr));
    case 'h': return as(static_cast<short*>(nullptr));
    case 'H': return as(static_cast<unsigned short*>(nullptr));
    case 'i': return as(static_cast<int*>(nullptr));
    case 'I': return as(static_cast<unsigned int*>(nullptr));
    case 'l': return as(static_cast<long*>(nullptr));
    case 'L': return as(static_cast<unsigned long*>(nullptr));
    case 'q': return as(static_cast<long long*>(nullptr));
    case 'Q': return as(static_cast<unsigned long long*>(nullptr));
    default: return std::nullopt;
  }
}

/// Every item of the view read as `Source` and mapped by `convert(value, out)`, which says
/// whether the item conversion would take the value; nullopt at the first it would not.
template <class Source, class T, class Convert>
std::optional<std::vector<T>> read_items(const Py_buffer& view, Convert& convert) {
  const auto* base = static_cast<const char*>(view.buf);
  const Py_ssize_t count = view.shape[0];
  const Py_ssize_t stride = view.strides[0];
  // A view with a zero stride can be far longer than any memory.
  std::vector<T> result;
  ondrel::detail::ensure_allocatable(result, static_cast<std::uint64_t>(count));
  result.resize(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Items need not be aligned (a view of a packed record field, an offset slice).
    Source value;
    std::memcpy(&value, base + i * stride, sizeof value);
    if (!convert(value, result[static_cast<std::size_t>(i)])) return std::nullopt;
  }
  return result;
}

/// The items of `object` by `convert`, whose call operator takes every source type it accepts;
/// an item format it does not accept is left to the sequence rule.
template <class T, class Convert>
std::optional<std::vector<T>> buffer_items(PyObject* object, Convert convert) {
  if (!has_plain_buffer_type(object)) return std::nullopt;
  // Without the GIL, an object whose own methods lock it (a bytearray) stays as it is until its
  // buffer is released; the buffer held keeps every other exporter from resizing meanwhile.
  CriticalSection section(object);
  HeldBuffer buffer;
  if (!buffer.acquire(object)) return std::nullopt;
  const Py_buffer& view = buffer.view();
  return visit_item_type<std::vector<T>>(
      view, [&]<class Source>(Source*) -> std::optional<std::vector<T>> {
        if constexpr (std::is_invocable_r_v<bool, Convert&, Source, T&>) {
          return read_items<Source, T>(view, convert);
        } else {
          return std::nullopt;
        }
      });
}

/// A floating item from a float or an integer, through a double as the item conversion goes: a
/// float widens exactly, an integer rounds to nearest, ties to even, as float(int) does (the
/// conversion of a 64-bit integer to double in the default rounding mode).
template <class FromDouble>
struct FloatingItem {
  FromDouble from_double;
  template <class Source, class T>
    requires std::is_arithmetic_v<Source>
  bool operator()(Source value, T& out) const noexcept {
    out = from_double(static_cast<double>(value));
    return true;
  }
};

/// An integer item of type T from an integer of any width: the value itself where T holds it.
template <class T>
struct IntegerItem {
  template <class Source>
    requires std::is_integral_v<Source>
  bool operator()(Source value, T& out) const noexcept {
    if (!std::in_range<T>(value)) return false;
    out = static_cast<T>(value);
    return true;
  }
};

}  // namespace

bool has_plain_buffer_type(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  // The common case, a list or a tuple, has no buffer.
  if (type->tp_as_buffer == nullptr) return false;
  if (type == &PyBytes_Type || type == &PyByteArray_Type || type == &PyMemoryView_Type) {
    return true;
  }
  // array.array and numpy's ndarray are types of extension modules, told by their full names.
  // Classes made by Python code are never immutable, so no subclass passes for them by its name.
  if ((type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) == 0) return false;
  return std::strcmp(type->tp_name, "numpy.ndarray") == 0 ||
         std::strcmp(type->tp_name, "array.array") == 0;
}

std::optional<std::vector<float>> buffer_f32_items(PyObject* object) {
  return buffer_items<float>(object, FloatingItem{round_to_f32});
}

std::optional<std::vector<double>> buffer_f64_items(PyObject* object) {
  return buffer_items<double>(object, FloatingItem{[](double value) { return value; }});
}

std::optional<std::vector<std::int64_t>> buffer_i64_items(PyObject* object) {
  return buffer_items<std::int64_t>(object, IntegerItem<std::int64_t>{});
}

std::optional<std::vector<std::uint64_t>> buffer_u64_items(PyObject* object) {
  return buffer_items<std::uint64_t>(object, IntegerItem<std::uint64_t>{});
}

}  // namespace ondrel::binding
