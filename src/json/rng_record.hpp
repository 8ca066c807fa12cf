// The JSON record of the generator state: {"s":[s0,s1,s2,s3]}.
#pragma once

#include "common/rng.hpp"
#include "json/record.hpp"

namespace ondrel {

/// "struct Xoshiro256PlusPlus" with its one field `s`, four unsigned 64-bit words in order.
constexpr auto json_record(json::tag<Xoshiro256PlusPlus>) {
  return json::record_of<Xoshiro256PlusPlus>(
      "Xoshiro256PlusPlus",
      json::field("s", &Xoshiro256PlusPlus::s, json::fixed<4>(json::counter)));
}

}  // namespace ondrel
