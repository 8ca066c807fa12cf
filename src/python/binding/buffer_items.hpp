// The items of arrays read through the buffer protocol: numpy's ndarray, array.array,
// memoryview, bytes and bytearray. Iterating such an object makes a new Python object per item;
// reading its memory gives the same values without them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "python/binding/python.hpp"

namespace ondrel::binding {

/// Whether `object` is exactly one of the types whose iteration is known to give the values its
/// buffer holds: bytes, bytearray, memoryview, array.array or numpy's ndarray (told by its name
/// since numpy is never imported here). A subclass may override item access, so it is not one.
bool has_plain_buffer_type(PyObject* object) noexcept;

// The items of a one-dimensional buffer with native item formats (any strides), read with the
// buffer held and copied before it is released. nullopt means "convert by the sequence rule":
// not a plain buffer type, no buffer to be had, another dimension or item format, or a value that
// the item conversion would refuse (the sequence rule then raises that very error).

/// Floating items from float64, float32 and every integer format, rounded as the interpreter's
/// float(int) rounds, then to 32 bits (a point).
std::optional<std::vector<float>> buffer_f32_items(PyObject* object);
/// Floating items from float64, float32 and every integer format.
std::optional<std::vector<double>> buffer_f64_items(PyObject* object);
/// Signed 64-bit items from every integer format whose values fit.
std::optional<std::vector<std::int64_t>> buffer_i64_items(PyObject* object);
/// Unsigned 64-bit items from every integer format whose values are not negative.
std::optional<std::vector<std::uint64_t>> buffer_u64_items(PyObject* object);

}  // namespace ondrel::binding
