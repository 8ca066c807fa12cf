// The module's classes as the binding layer knows them: each one's detector value and the name
// its type and its binding messages carry. The rest of each class (its description, methods
// and docstrings) is in its binding file, python/<class>.cpp.
#pragma once

#include "featuresketch/detector.hpp"
#include "forest/detector.hpp"
#include "mstream/detector.hpp"
#include "onlineiforest/detector.hpp"
#include "python/binding/instance.hpp"
#include "python/binding/type_builder.hpp"

namespace ondrel::binding {

template <>
struct ClassTraits<fs::FeatureSketch> {
  static constexpr bool is_class = true;
  static constexpr const char* name = "FeatureSketch";
  static TypeDescription description();
};

template <>
struct ClassTraits<mstream::MStream> {
  static constexpr bool is_class = true;
  static constexpr const char* name = "MStream";
  static TypeDescription description();
};

template <>
struct ClassTraits<oif::OnlineIForest> {
  static constexpr bool is_class = true;
  static constexpr const char* name = "OnlineIForest";
  static TypeDescription description();
};

template <>
struct ClassTraits<rcf::Forest> {
  static constexpr bool is_class = true;
  static constexpr const char* name = "Forest";
  static TypeDescription description();
};

}  // namespace ondrel::binding
