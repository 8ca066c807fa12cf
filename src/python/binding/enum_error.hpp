// The error of an argument that fits none of an enum's variants: each variant's failure wrapped as
// "failed to extract field {}.0" and rendered on a line of its own under one TypeError.
#pragma once

#include <span>
#include <string_view>

#include "python/binding/object.hpp"

namespace ondrel::binding {

/// Takes the pending error E and returns TypeError "failed to extract field {field}.0" whose
/// __cause__ is E.
Object wrap_field_error(std::string_view field);

/// Why one variant did not fit: its name and its wrapped error (from wrap_field_error).
struct VariantFailure {
  const char* name;
  Object error;
};

/// Sets TypeError "failed to extract enum {enum_name} ('{A | B}')" followed, per variant, by
/// "\n- variant {name} ({name}): {type}: {str}" and ", caused by {type}: {str}" for each link of
/// its cause chain; then throws PyErrorPending.
[[noreturn]] void raise_enum_error(std::string_view enum_name,
                                   std::span<const VariantFailure> failures);

}  // namespace ondrel::binding
