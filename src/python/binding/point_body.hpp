// The body of a method whose one parameter is a point and whose computation is one member of the
// detector: Forest's and OnlineIForest's update, score and their siblings.
#pragma once

#include <span>

#include "common/point_vector.hpp"
#include "python/binding/call.hpp"
#include "python/binding/conversions.hpp"

namespace ondrel::binding {

namespace detail {

/// The detector a member computation runs on, const for a query.
template <class M>
struct PointMember;
template <class R, class T>
struct PointMember<R (T::*)(std::span<const float>)> {
  using Detector = T;
};
template <class R, class T>
struct PointMember<R (T::*)(std::span<const float>) const> {
  using Detector = const T;
};

}  // namespace detail

/// `point` converted while attached, then detector.*Compute(point) run as the method's
/// description says (Call::run), its value or error returned:
///   method<kScore, &on_point<&Forest::score>>()
template <auto Compute>
auto on_point(typename detail::PointMember<decltype(Compute)>::Detector& detector, Call& call) {
  const PointVector point = call.convert(0, extract_point);
  return call.run([&] { return (detector.*Compute)(point); });
}

}  // namespace ondrel::binding
