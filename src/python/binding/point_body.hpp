// The body of a method whose one parameter is a point and whose computation is one member of the
// detector (Forest's and OnlineIForest's update, score and their siblings), and the detector such
// a member runs on, which the bodies of other argument lists read too.
#pragma once

#include <span>

#include "common/point_vector.hpp"
#include "python/binding/call.hpp"
#include "python/binding/conversions.hpp"

namespace ondrel::binding {

namespace detail {

/// The detector a member computation runs on, const for a query.
template <class M>
struct MemberDetector;
template <class R, class T, class... Arguments>
struct MemberDetector<R (T::*)(Arguments...)> {
  using Type = T;
};
template <class R, class T, class... Arguments>
struct MemberDetector<R (T::*)(Arguments...) const> {
  using Type = const T;
};

}  // namespace detail

/// The body of the methods whose one parameter is `point`: the point converted while attached,
/// then detector.*Compute(point) run as the method's description says (Call::run), its value or
/// error returned:
///   method<kScore, on_point<&Forest::score>>()
template <auto Compute>
struct PointBody {
  using Detector = typename detail::MemberDetector<decltype(Compute)>::Type;

  template <class C>
  auto operator()(Detector& detector, C& call) const {
    const PointVector point = call.convert("point", extract_point);
    return call.run([&] { return (detector.*Compute)(point); });
  }
};

template <auto Compute>
inline constexpr PointBody<Compute> on_point{};

}  // namespace ondrel::binding
