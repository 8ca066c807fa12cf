// MStream: the Python class of the mixed-record stream detector, its method table, docstrings
// and bodies.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/rng.hpp"
#include "mstream/detector.hpp"
#include "mstream/state.hpp"
#include "python/binding/binding.hpp"
#include "python/binding/point_body.hpp"
#include "python/binding/state_methods.hpp"
#include "python/classes.hpp"

// JSON state, state files, copies and pickling.
template <>
struct ondrel::binding::StateTraits<ondrel::mstream::MStream> {
  static constexpr StateDocs docs{
      .to_json = "Serialize the detector state to JSON.",
      .from_json =
          "Deserialize detector state from a JSON string previously written by `to_json()`.",
      .save_json = "Serialize the detector state to a JSON file.",
      .load_json =
          "Deserialize detector state from a JSON file previously written by `save_json()`."};
  /// (numeric_dim, categorical_dim): unpickling builds MStream(numeric_dim, categorical_dim)
  /// with every other parameter at its default, then __setstate__ replaces it whole.
  static Object new_args(const mstream::MStream& d) {
    return new_tuple(new_u64(d.config.numeric_dim), new_u64(d.config.categorical_dim));
  }
};

namespace ondrel::mstream {
namespace {

using namespace binding;

// Construction.

constexpr MStreamConfig kDefaults{};

constexpr MethodDescription kNew{
    .name = "__new__",
    .parameters = {"numeric_dim",
                   "categorical_dim",
                   {"num_rows", kDefaults.num_rows},
                   {"num_buckets", kDefaults.num_buckets},
                   {"alpha", kDefaults.alpha},
                   {"seed", std::nullopt}},
    .kind = MethodKind::Constructor,
    .guard = Guard::None,
    .doc =
        "mStream detector for mixed numerical/categorical records.\n"
        "\n"
        "`timestamp` is interpreted as a logical time tick, not as wall-clock time.\n"
        "Scores are invariant to adding a constant offset to all timestamps, while a\n"
        "gap of `k` ticks applies the temporal decay factor `alpha` exactly `k`\n"
        "times.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "numeric_dim : int\n"
        "    Number of numerical features in each record.\n"
        "categorical_dim : int\n"
        "    Number of categorical features in each record.\n"
        "num_rows : int, optional\n"
        "    Number of hash rows (default 2).\n"
        "num_buckets : int, optional\n"
        "    Number of buckets per hash row (default 1024).\n"
        "alpha : float, optional\n"
        "    Temporal decay factor in `(0, 1)` (default 0.8).\n"
        "seed : int, optional\n"
        "    Random seed for deterministic hashing."};

// The parameters are converted one after the other in their Python order, and the seed is
// resolved before the checks, so a bad configuration without a seed still reads the entropy.
Result<MStream> make_mstream(MethodCall<kNew>& call) {
  MStreamConfig config;
  config.numeric_dim = call.convert("numeric_dim", extract_u64);
  config.categorical_dim = call.convert("categorical_dim", extract_u64);
  config.num_rows = call.convert("num_rows", extract_u64);
  config.num_buckets = call.convert("num_buckets", extract_u64);
  config.alpha = call.convert("alpha", extract_f64);
  const std::optional<std::uint64_t> seed = call.convert("seed", extract_optional_u64);
  return MStream::create(config, resolve_seed(seed));
}

/// Room for any double in positional notation: at most 309 integer digits, or "0." and 324
/// fraction digits, and a sign.
constexpr std::size_t kPositionalRoom = 400;

/// The shortest digits that read back to `v`, in positional notation, with no fraction part for
/// a whole number.
std::string positional(double v) {
  char buf[kPositionalRoom];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

std::string mstream_repr(const MStream& d) {
  const MStreamConfig& c = d.config;
  return "MStream(numeric_dim=" + std::to_string(c.numeric_dim) +
         ", categorical_dim=" + std::to_string(c.categorical_dim) +
         ", num_rows=" + std::to_string(c.num_rows) +
         ", num_buckets=" + std::to_string(c.num_buckets) + ", alpha=" + positional(c.alpha) +
         ", entries_seen=" + std::to_string(d.entries_seen) + ")";
}

// Records.

/// A record's three arguments, converted in parameter order.
struct Record {
  std::vector<double> numeric;
  std::vector<std::int64_t> categorical;
  std::uint64_t timestamp;

  template <class C>
  explicit Record(C& call)
      : numeric(call.convert("numeric", extract_f64_items)),
        categorical(call.convert("categorical", extract_i64_items)),
        timestamp(call.convert("timestamp", extract_u64)) {}
};

/// The body of the record methods: the record converted while attached, then
/// d.*Compute(numeric, categorical, timestamp) run as the method's description says
/// (Call::run), its value or error returned.
template <auto Compute>
struct RecordBody {
  using Detector = typename binding::detail::MemberDetector<decltype(Compute)>::Type;

  template <class C>
  auto operator()(Detector& d, C& call) const {
    const Record rec(call);
    return call.run([&] { return (d.*Compute)(rec.numeric, rec.categorical, rec.timestamp); });
  }
};

template <auto Compute>
constexpr RecordBody<Compute> on_record{};

// The expected length of the computations, which decides where they leave the interpreter:
// nanoseconds on a current x86 core, fitted to timed calls on detectors of 2 to 8 rows, 1024 to
// 65536 buckets and 8 to 64 fields. bench/work_estimates.py times those calls again and prints
// the constants it fits beside these.

/// One record's scores: a cell per row for the record and for each categorical field, and one
/// for each numeric field.
double record_work(const MStream& d) {
  const MStreamConfig& c = d.config;
  return 400.0 +
         40.0 * static_cast<double>(c.num_rows) *
             (static_cast<double>(c.numeric_dim) + static_cast<double>(c.categorical_dim) + 1.0);
}

/// A record learned: its scores, and the decay of every current count (about a nanosecond a
/// cell, more once cells reach the subnormal range) whenever it opens a new tick, which the
/// stream has done so far on as many of its records as it has had ticks.
double learn_work(const MStream& d) {
  const MStreamConfig& c = d.config;
  const double cells =
      static_cast<double>(c.num_buckets) *
      (static_cast<double>(c.num_rows) * (static_cast<double>(c.categorical_dim) + 1.0) +
       static_cast<double>(c.numeric_dim));
  const double records = std::max(static_cast<double>(d.entries_seen), 1.0);
  const double new_ticks = std::min(static_cast<double>(d.clock.current_tick) / records, 1.0);
  return record_work(d) + cells * new_ticks;
}

constexpr MethodDescription record_method(const char* name, Guard guard, WorkEstimate work,
                                          const char* doc) {
  return {.name = name,
          .parameters = {"numeric", "categorical", "timestamp"},
          .guard = guard,
          .detach = Detach::Long,
          .work = work,
          .doc = doc};
}

/// The breakdown's Python form: a new dict with its keys in this order.
Object detail_dict(const MStreamScoreDetail& detail) {
  Object dict = new_dict();
  dict_set(dict.get(), "total", new_float(detail.total));
  dict_set(dict.get(), "record", new_float(detail.record));
  dict_set(dict.get(), "numeric_features", new_float_list(detail.numeric_features));
  dict_set(dict.get(), "categorical_features", new_float_list(detail.categorical_features));
  return dict;
}

constexpr MethodDescription kUpdate =
    record_method("update", Guard::Exclusive, work_of<&learn_work>(),
                  "Ingest a record without returning its score.");

constexpr MethodDescription kScore =
    record_method("score", Guard::Shared, work_of<&record_work>(),
                  "Preview the anomaly score for a record without mutating detector state.\n"
                  "\n"
                  "The preview answers what this record would score if it were ingested\n"
                  "next, using the same timestamp semantics as `update_and_score()`.");

constexpr MethodDescription kUpdateAndScore =
    record_method("update_and_score", Guard::Exclusive, work_of<&learn_work>(),
                  "Ingest a record and return its anomaly score.\n"
                  "\n"
                  "This has the same behavior as calling `score(numeric, categorical,\n"
                  "timestamp)` first and then `update(numeric, categorical, timestamp)`\n"
                  "with the same record and timestamp.\n"
                  "\n"
                  "`timestamp` must be a monotonically non-decreasing tick index. Only tick\n"
                  "differences matter: shifting all timestamps by the same constant does\n"
                  "not change the scores.");

constexpr MethodDescription kScoreDetailed =
    record_method("score_detailed", Guard::Shared, work_of<&record_work>(),
                  "Preview the decomposed anomaly score without mutating detector state.");
Object score_detailed(const MStream& d, MethodCall<kScoreDetailed>& call) {
  return detail_dict(on_record<&MStream::score_detailed>(d, call));
}

constexpr MethodDescription kUpdateAndScoreDetailed = record_method(
    "update_and_score_detailed", Guard::Exclusive, work_of<&learn_work>(),
    "Ingest a record and return the decomposed score used to form the final anomaly score.\n"
    "\n"
    "This has the same score-then-update behavior as `update_and_score()`,\n"
    "but returns the decomposed score instead of only the total.");
Object update_and_score_detailed(MStream& d, MethodCall<kUpdateAndScoreDetailed>& call) {
  return detail_dict(on_record<&MStream::update_and_score_detailed>(d, call));
}

// Accessors.

constexpr MethodDescription kIsReady{
    .name = "is_ready", .doc = "Return True once the detector has processed at least one record."};
bool is_ready(const MStream& d) { return d.is_ready(); }

constexpr MethodDescription kEntriesSeen{.name = "entries_seen",
                                         .doc = "Return the number of processed records."};
std::uint64_t entries_seen(const MStream& d) { return d.entries_seen; }

constexpr MethodDescription kCurrentTime{
    .name = "current_time", .doc = "Return the last timestamp observed by the detector."};
Object current_time(const MStream& d) {
  return d.clock.current_time ? new_u64(*d.clock.current_time) : new_none();
}

}  // namespace
}  // namespace ondrel::mstream

ondrel::binding::TypeDescription
ondrel::binding::ClassTraits<ondrel::mstream::MStream>::description() {
  using namespace mstream;
  return {.methods = class_methods<MStream>({
              method<kUpdate, on_record<&MStream::update>>(),
              method<kScore, on_record<&MStream::score>>(),
              method<kUpdateAndScore, on_record<&MStream::update_and_score>>(),
              method<kScoreDetailed, &score_detailed>(),
              method<kUpdateAndScoreDetailed, &update_and_score_detailed>(),
              method<kIsReady, &is_ready>(),
              method<kEntriesSeen, &entries_seen>(),
              method<kCurrentTime, &current_time>(),
          }),
          .construct = constructor<kNew, &make_mstream>(),
          .repr = repr<&mstream_repr>()};
}
