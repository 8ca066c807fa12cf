// Trying an enum's variants in turn, and the error of an argument that fits none of them: each
// variant's failure wrapped as "failed to extract field {}.0" and rendered on a line of its own
// under one TypeError.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "python/binding/dict_items.hpp"
#include "python/binding/object.hpp"

namespace ondrel::binding {

/// The value that `extract` (one variant's conversion) makes, or nullopt when it fails with a
/// pending error, which stays pending for wrap_field_error. A dict that changed while it was read
/// passes through: the argument was of the right kind. The handler only records the failure;
/// what is made of it may run Python code, which belongs outside a handler (see ParkWhenEnded).
template <class Extract>
auto try_variant(Extract&& extract) -> std::optional<std::invoke_result_t<Extract&>> {
  try {
    return extract();
  } catch (const DictChangedDuringIteration&) {
    throw;
  } catch (const PyErrorPending&) {
    return std::nullopt;
  }
}

/// Takes the pending error E and returns TypeError "failed to extract field {field}.0" whose
/// __cause__ is E. An E that is no Exception (KeyboardInterrupt, SystemExit, GeneratorExit) or a
/// MemoryError is no sign of a variant that does not fit: it stays pending as it is, and this
/// throws PyErrorPending, so that no further variant is tried and the caller sees E itself.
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
