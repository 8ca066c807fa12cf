// The JSON record descriptors of MStream's state document, from the configuration to the sketches.
#pragma once

#include <limits>

#include "json/codecs.hpp"
#include "json/ndarray.hpp"
#include "json/record.hpp"
#include "mstream/detector.hpp"

namespace ondrel::mstream {

// The JSON keys repeat the member names. The four dimensions go through the size codec and alpha
// as a plain double.
constexpr auto json_record(json::tag<MStreamConfig>) {
  using namespace json;
  return record_of<MStreamConfig>("MStreamConfig",
                                  field("numeric_dim", &MStreamConfig::numeric_dim, size),
                                  field("categorical_dim", &MStreamConfig::categorical_dim, size),
                                  field("num_rows", &MStreamConfig::num_rows, size),
                                  field("num_buckets", &MStreamConfig::num_buckets, size),
                                  field("alpha", &MStreamConfig::alpha, f64));
}

/// A missing `current_time` is an absent one; `current_tick` is required.
constexpr auto json_record(json::tag<StreamClock>) {
  using namespace json;
  // current_tick uses the counter codec. Only current_time takes a default when its key is
  // missing.
  return record_of<StreamClock>(
      "StreamClock",
      field("current_time", &StreamClock::current_time, optional(counter)).with_default(),
      field("current_tick", &StreamClock::current_tick, counter));
}

// fresh() fills the extremes with infinities, which plain JSON numbers cannot hold. f64_null_as
// ties them to null, +infinity for the minima and -infinity for the maxima, so an untouched
// normalizer survives a round trip.
constexpr auto json_record(json::tag<NumericRangeNormalizer>) {
  using namespace json;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return record_of<NumericRangeNormalizer>(
      "NumericRangeNormalizer",
      field("min_numeric", &NumericRangeNormalizer::min_numeric, list(f64_null_as(kInf))),
      field("max_numeric", &NumericRangeNormalizer::max_numeric, list(f64_null_as(-kInf))));
}

// The dimensions are stored beside the arrays they size. numeric_planes is three-dimensional,
// categorical_coeffs is a two-dimensional integer array and count is a two-dimensional array of
// doubles.
constexpr auto json_record(json::tag<RecordSketch>) {
  using namespace json;
  return record_of<RecordSketch>(
      "RecordSketch", field("num_rows", &RecordSketch::num_rows, size),
      field("num_buckets", &RecordSketch::num_buckets, size),
      field("numeric_dim", &RecordSketch::numeric_dim, size),
      field("categorical_dim", &RecordSketch::categorical_dim, size),
      field("numeric_planes", &RecordSketch::numeric_planes, ndarray<3>(f64)),
      field("categorical_coeffs", &RecordSketch::categorical_coeffs, ndarray<2>(i64)),
      field("count", &RecordSketch::count, ndarray<2>(f64)));
}

// One count per bucket, kept as a one-dimensional array.
constexpr auto json_record(json::tag<NumericSketch>) {
  using namespace json;
  return record_of<NumericSketch>("NumericSketch",
                                  field("num_buckets", &NumericSketch::num_buckets, size),
                                  field("count", &NumericSketch::count, ndarray<1>(f64)));
}

// hash_a and hash_b are one-dimensional integer arrays. count is two-dimensional, indexed by row
// and bucket as cell(r, bucket) reads it.
constexpr auto json_record(json::tag<CategoricalSketch>) {
  using namespace json;
  return record_of<CategoricalSketch>("CategoricalSketch",
                                      field("num_rows", &CategoricalSketch::num_rows, size),
                                      field("num_buckets", &CategoricalSketch::num_buckets, size),
                                      field("hash_a", &CategoricalSketch::hash_a, ndarray<1>(i64)),
                                      field("hash_b", &CategoricalSketch::hash_b, ndarray<1>(i64)),
                                      field("count", &CategoricalSketch::count, ndarray<2>(f64)));
}

// Every sketch type shares the record name "SketchCounts". Its current and total halves are both
// written with the sketch's own record.
template <class Sketch>
constexpr auto json_record(json::tag<SketchCounts<Sketch>>) {
  using namespace json;
  return record_of<SketchCounts<Sketch>>(
      "SketchCounts", field("current", &SketchCounts<Sketch>::current, record<Sketch>()),
      field("total", &SketchCounts<Sketch>::total, record<Sketch>()));
}

// The numeric and categorical counts are lists with one SketchCounts per field. Scoring looks up
// only as many fields as both a record and its list have. decay_path, which ingest passes to every
// decay, is not among these fields.
constexpr auto json_record(json::tag<MStream>) {
  using namespace json;
  return record_of<MStream>(
      "MStream", field("config", &MStream::config, record<MStreamConfig>()),
      field("clock", &MStream::clock, record<StreamClock>()),
      field("entries_seen", &MStream::entries_seen, counter),
      field("record_counts", &MStream::record_counts, record<SketchCounts<RecordSketch>>()),
      field("numeric_counts", &MStream::numeric_counts,
            list(record<SketchCounts<NumericSketch>>())),
      field("categorical_counts", &MStream::categorical_counts,
            list(record<SketchCounts<CategoricalSketch>>())),
      field("numeric_normalizer", &MStream::numeric_normalizer, record<NumericRangeNormalizer>()));
}

}  // namespace ondrel::mstream
