// validate_mstream: one check per rule that keeps a read detector's indices and divisors sound.
#include "mstream/validate.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/validation.hpp"

namespace ondrel::mstream {
namespace {

using validation::Problem;
using validation::say;

// Renders a shape for messages in bracketed, comma-separated form: {2, 3} gives "[2, 3]" and a
// rank-zero array gives "[]".
template <std::size_t Rank>
std::string shape(const std::array<std::size_t, Rank>& dim) {
  std::string out = "[";
  for (std::size_t k = 0; k < Rank; ++k) {
    if (k > 0) out += ", ";
    out += std::to_string(dim[k]);
  }
  return out + "]";
}

/// An array's shape must be the one its sketch's size members give.
template <class T, std::size_t Rank>
Problem check_shape(const std::string& where, const char* member, const NdArray<T, Rank>& array,
                    const std::array<std::size_t, Rank>& expected) {
  // The whole std::array is compared, so a difference in any one extent fails, and the message
  // shows both shapes in full.
  if (array.dim == expected) return std::nullopt;
  return say(where, " ", member, " has shape ", shape(array.dim), ", expected ", shape(expected));
}

/// Every cell index is taken modulo num_buckets.
Problem check_buckets(const std::string& where, std::uint64_t num_buckets) {
  // Each count array must hold num_buckets cells per row, so with zero there is no cell for any
  // bucket index to land on.
  if (num_buckets == 0) return say(where, " num_buckets is 0");
  return std::nullopt;
}

// A record sketch's numeric_dim may be 0, which makes bucket skip the sign bits entirely; any
// other value must match the config, since bucket checks each plane's width against the record's
// length.
Problem check_sketch(const std::string& where, const RecordSketch& s, const MStreamConfig& c) {
  if (auto p = check_buckets(where, s.num_buckets)) return p;
  if (s.numeric_dim != 0 && s.numeric_dim != c.numeric_dim) {
    return say(where, " numeric_dim ", s.numeric_dim, " differs from config numeric_dim ",
               c.numeric_dim);
  }
  // bucket reads the number of sign bits from dim[1], so the planes must have
  // sign_bit_count(num_buckets) rows per hash row; a longer plane list would shift every row's
  // offset r * bits * width.
  if (auto p = check_shape(where, "numeric_planes", s.numeric_planes,
                           {s.num_rows, sign_bit_count(s.num_buckets), s.numeric_dim})) {
    return p;
  }
  // The coefficients are checked only against the sketch's own categorical_dim, because bucket
  // hashes just the lesser of dim[1] and the record's length.
  if (auto p = check_shape(where, "categorical_coeffs", s.categorical_coeffs,
                           {s.num_rows, s.categorical_dim})) {
    return p;
  }
  // cell(r, b) reads r * num_buckets + b, which stays inside count for every r below num_rows and
  // b below num_buckets only with exactly this shape.
  return check_shape(where, "count", s.count, {s.num_rows, s.num_buckets});
}

// A histogram has no rows and no keys, so its single size member fixes the length of count.
Problem check_sketch(const std::string& where, const NumericSketch& s, const MStreamConfig&) {
  if (auto p = check_buckets(where, s.num_buckets)) return p;
  return check_shape(where, "count", s.count, {s.num_buckets});
}

Problem check_sketch(const std::string& where, const CategoricalSketch& s, const MStreamConfig&) {
  if (auto p = check_buckets(where, s.num_buckets)) return p;
  // bucket reads hash_a and hash_b at row r for every r below num_rows.
  if (auto p = check_shape(where, "hash_a", s.hash_a, {s.num_rows})) return p;
  if (auto p = check_shape(where, "hash_b", s.hash_b, {s.num_rows})) return p;
  return check_shape(where, "count", s.count, {s.num_rows, s.num_buckets});
}

/// The size members both sketches of a pair must share.
auto sizes(const RecordSketch& s) {
  return std::array{s.num_rows, s.num_buckets, s.numeric_dim, s.categorical_dim};
}
// The arrays differ in length between kinds, but each comparison is made within one kind.
auto sizes(const NumericSketch& s) { return std::array{s.num_buckets}; }
auto sizes(const CategoricalSketch& s) { return std::array{s.num_rows, s.num_buckets}; }

template <class Sketch>
Problem check_pair(const std::string& where, const SketchCounts<Sketch>& pair,
                   const MStreamConfig& c) {
  // Problems are labelled with the pair's place and the side, as in "numeric_counts[2] total
  // num_buckets is 0"; the first failing check is the one returned.
  if (auto p = check_sketch(where + " current", pair.current, c)) return p;
  if (auto p = check_sketch(where + " total", pair.total, c)) return p;
  if (sizes(pair.current) != sizes(pair.total)) {
    return say(where, " current and total differ in shape");
  }
  return std::nullopt;
}

template <class Sketch>
Problem check_list(const char* name, const std::vector<SketchCounts<Sketch>>& list,
                   std::uint64_t expected, const char* dim_name, const MStreamConfig& c) {
  // One pair is expected for each field of the configuration; the length is checked before any
  // pair is looked at.
  if (list.size() != expected) {
    return say(name, " has ", list.size(), " entries, expected ", dim_name, " ", expected);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto p = check_pair(std::string(name) + "[" + std::to_string(i) + "]", list[i], c)) {
      return p;
    }
  }
  return std::nullopt;
}

Problem check_normalizer(const NumericRangeNormalizer& n, std::uint64_t numeric_dim) {
  // Only too few values fail; extra values beyond numeric_dim are accepted.
  if (n.min_numeric.size() < numeric_dim) {
    return say("numeric_normalizer min_numeric has ", n.min_numeric.size(),
               " values, expected numeric_dim ", numeric_dim);
  }
  if (n.max_numeric.size() < numeric_dim) {
    return say("numeric_normalizer max_numeric has ", n.max_numeric.size(),
               " values, expected numeric_dim ", numeric_dim);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_mstream(const MStream& d) {
  const MStreamConfig& c = d.config;
  // Outside (0, 1) the current counts grow every tick until they are infinite and the state
  // written afterwards no longer reads.
  if (!alpha_in_range(c.alpha)) return say(kAlphaRange);
  // Nothing later divides by these, but unpickling builds MStream(numeric_dim, categorical_dim)
  // before it sets the state, and the constructor refuses two zeros.
  if (c.numeric_dim == 0 && c.categorical_dim == 0) return say(kFieldsRequired);
  // The checks run in a fixed order: configuration, record pair, numeric list, categorical list,
  // normalizer. Only the first problem is reported.
  if (auto p = check_pair("record_counts", d.record_counts, c)) return p;
  if (auto p = check_list("numeric_counts", d.numeric_counts, c.numeric_dim, "numeric_dim", c)) {
    return p;
  }
  if (auto p = check_list("categorical_counts", d.categorical_counts, c.categorical_dim,
                          "categorical_dim", c)) {
    return p;
  }
  return check_normalizer(d.numeric_normalizer, c.numeric_dim);
}

}  // namespace ondrel::mstream
