// FeatureSketch: the Python class of the feature-event sketch detector, its method table,
// docstrings, bodies, and the extraction of the `feature` argument.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/rng.hpp"
#include "featuresketch/detector.hpp"
#include "featuresketch/state.hpp"
#include "python/binding/binding.hpp"
#include "python/binding/state_methods.hpp"
#include "python/classes.hpp"

// JSON state, state files, copies and pickling (no __getnewargs__: every parameter is optional).
template <>
struct ondrel::binding::StateTraits<ondrel::fs::FeatureSketch> {
  static constexpr StateDocs docs{
      .to_json = "Serialize the detector state to JSON.",
      .from_json =
          "Deserialize detector state from a JSON string previously written by `to_json()`.",
      .save_json = "Serialize the detector state to a JSON file.",
      .load_json =
          "Deserialize detector state from a JSON file previously written by `save_json()`."};
};

namespace ondrel::fs {
namespace {

using namespace binding;

// The `feature` argument.

/// A (name, value) pair: a tuple of exactly two items, a str and a floating value.
FeatureEntry extract_pair(PyObject* item) {
  if (!PyTuple_Check(item)) type_check_error(item, "tuple");
  const Py_ssize_t length = PyTuple_GET_SIZE(item);
  if (length != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                 length);
    throw PyErrorPending{};
  }
  FeatureEntry entry;
  entry.name = extract_text(PyTuple_GET_ITEM(item, 0));
  entry.value = extract_f64(PyTuple_GET_ITEM(item, 1));
  return entry;
}

std::vector<FeatureEntry> extract_dict_entries(PyObject* object) {
  if (!PyDict_Check(object)) type_check_error(object, "dict");
  std::vector<FeatureEntry> entries;
  entries.reserve(static_cast<std::size_t>(PyDict_Size(object)));
  for_each_dict_item(object, [&](PyObject* key, PyObject* value) {
    FeatureEntry& entry = entries.emplace_back();
    entry.name = extract_text(key);
    entry.value = extract_f64(value);
  });
  return entries;
}

KeyValueLike extract_pairs(PyObject* object) {
  return {KeyValueLike::Kind::Pairs, extract_sequence<FeatureEntry>(object, extract_pair)};
}

[[noreturn]] void raise_feature_error(Object pairs_error, Object dict_error) {
  const VariantFailure failures[] = {{"Pairs", std::move(pairs_error)},
                                     {"Dict", std::move(dict_error)}};
  raise_enum_error("KeyValueLike", failures);
}

/// A sequence of pairs (tried first) or a dict; otherwise TypeError "failed to extract enum
/// KeyValueLike ('Pairs | Dict')" telling why each variant failed. A dict that changes while it is
/// read is its RuntimeError alone; an interrupt or a MemoryError is itself (wrap_field_error).
KeyValueLike extract_feature(PyObject* object) {
  const auto dict = [object] {
    return KeyValueLike{KeyValueLike::Kind::Dict, extract_dict_entries(object)};
  };
  const auto pairs = [object] { return extract_pairs(object); };
  if (PyDict_Check(object)) {
    // A dict is never a sequence: its pairs form fails at once, without running any Python code,
    // so the dict form is tried first and the pairs form's error is made only when needed.
    if (auto value = try_variant(dict)) return std::move(*value);
    Object dict_error = wrap_field_error("KeyValueLike::Dict");
    if (auto value = try_variant(pairs)) return std::move(*value);
    raise_feature_error(wrap_field_error("KeyValueLike::Pairs"), std::move(dict_error));
  }
  if (auto value = try_variant(pairs)) return std::move(*value);
  Object pairs_error = wrap_field_error("KeyValueLike::Pairs");
  if (auto value = try_variant(dict)) return std::move(*value);
  raise_feature_error(std::move(pairs_error), wrap_field_error("KeyValueLike::Dict"));
}

// Construction.

constexpr FeatureSketchConfig kDefaults{};

constexpr MethodDescription kNew{
    .name = "__new__",
    .parameters = {{"value_projection_dims", kDefaults.value_projection_dims},
                   {"presence_projection_dims", kDefaults.presence_projection_dims},
                   {"chains_per_ensemble", kDefaults.chains_per_ensemble},
                   {"chain_depth", kDefaults.chain_depth},
                   {"sketch_rows", kDefaults.sketch_rows},
                   {"sketch_buckets", kDefaults.sketch_buckets},
                   {"decay_half_life", kDefaults.decay_half_life},
                   {"seed", std::nullopt}},
    .kind = MethodKind::Constructor,
    .guard = Guard::None,
    .doc =
        "FeatureSketch detector for sparse, schema-evolving feature streams.\n"
        "\n"
        "Feature events can be passed as either a mapping from feature name to value\n"
        "or as a sequence of `(name, value)` pairs. Duplicate names are combined\n"
        "before scoring, and values must be finite.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "value_projection_dims : int, optional\n"
        "    Number of random projection dimensions for feature values (default 32).\n"
        "presence_projection_dims : int, optional\n"
        "    Number of random projection dimensions for feature presence (default 32).\n"
        "chains_per_ensemble : int, optional\n"
        "    Number of chains in each sketch ensemble (default 16).\n"
        "chain_depth : int, optional\n"
        "    Number of bins traversed by each chain (default 8).\n"
        "sketch_rows : int, optional\n"
        "    Number of hash rows in each count-min sketch (default 2).\n"
        "sketch_buckets : int, optional\n"
        "    Number of buckets per sketch row (default 2048).\n"
        "decay_half_life : int, optional\n"
        "    Event-count half-life used for temporal decay (default 2048).\n"
        "seed : int, optional\n"
        "    Random seed for deterministic projections, chains, and sketches."};

// The parameters are converted in their Python order, and the seed is resolved before
// validation, so a bad configuration without a seed still reads the entropy.
Result<FeatureSketch> make_feature_sketch(MethodCall<kNew>& call) {
  FeatureSketchConfig config;
  config.value_projection_dims = call.convert("value_projection_dims", extract_u64);
  config.presence_projection_dims = call.convert("presence_projection_dims", extract_u64);
  config.chains_per_ensemble = call.convert("chains_per_ensemble", extract_u64);
  config.chain_depth = call.convert("chain_depth", extract_u64);
  config.sketch_rows = call.convert("sketch_rows", extract_u64);
  config.sketch_buckets = call.convert("sketch_buckets", extract_u64);
  config.decay_half_life = call.convert("decay_half_life", extract_u64);
  const std::optional<std::uint64_t> seed = call.convert("seed", extract_optional_u64);
  return FeatureSketch::create(config, resolve_seed(seed));
}

std::string feature_sketch_repr(const FeatureSketch& sketch) {
  const FeatureSketchConfig& c = sketch.config;
  return "FeatureSketch(value_projection_dims=" + std::to_string(c.value_projection_dims) +
         ", presence_projection_dims=" + std::to_string(c.presence_projection_dims) +
         ", chains_per_ensemble=" + std::to_string(c.chains_per_ensemble) +
         ", chain_depth=" + std::to_string(c.chain_depth) +
         ", sketch_rows=" + std::to_string(c.sketch_rows) +
         ", sketch_buckets=" + std::to_string(c.sketch_buckets) +
         ", decay_half_life=" + std::to_string(c.decay_half_life) +
         ", entries_seen=" + std::to_string(sketch.entries_seen) + ")";
}

// The expected length of the computations, which decides where they leave the interpreter:
// nanoseconds on a current x86 core, fitted to timed calls on events of 10 features and
// sketches of 4 to 16 chains, depths 2 to 8 and 16 to 64 projection dimensions.
// bench/work_estimates.py times those calls again and prints the constants it fits beside these.

/// One event's scores: its projection, then a bin per level of every chain in both ensembles.
double event_work(const FeatureSketch& sketch) {
  const FeatureSketchConfig& c = sketch.config;
  return 90.0 * static_cast<double>(c.chains_per_ensemble) * static_cast<double>(c.chain_depth) +
         30.0 * (static_cast<double>(c.value_projection_dims) +
                 static_cast<double>(c.presence_projection_dims));
}

// Learning and scoring: `feature` is copied out of the interpreter before the thread detaches.

constexpr MethodDescription kUpdate{.name = "update",
                                    .parameters = {"feature"},
                                    .guard = Guard::Exclusive,
                                    .detach = Detach::Long,
                                    .work = work_of<&event_work>(),
                                    .doc = "Ingest a feature event without returning its score."};
void update(FeatureSketch& sketch, MethodCall<kUpdate>& call) {
  const KeyValueLike event = call.convert("feature", extract_feature);
  call.run([&] { return sketch.update(event); });
}

constexpr MethodDescription kScore{
    .name = "score",
    .parameters = {"feature"},
    .guard = Guard::Shared,
    .detach = Detach::Long,
    .work = work_of<&event_work>(),
    .doc =
        "Preview the current anomaly score for a feature event without mutating state.\n"
        "\n"
        "This is the same pre-ingest score that `update_and_score()` would return\n"
        "if called next. It is computed against the current sketches and does not\n"
        "advance the decay epoch or `entries_seen()`."};
double score(const FeatureSketch& sketch, MethodCall<kScore>& call) {
  const KeyValueLike event = call.convert("feature", extract_feature);
  return call.run([&] { return sketch.score(event); });
}

constexpr MethodDescription kUpdateAndScore{
    .name = "update_and_score",
    .parameters = {"feature"},
    .guard = Guard::Exclusive,
    .detach = Detach::Long,
    .work = work_of<&event_work>(),
    .doc =
        "Ingest a feature event and return its anomaly score.\n"
        "\n"
        "This has the same behavior as calling `score(feature)` first and then\n"
        "`update(feature)` with the same event. Unlike a literal two-call\n"
        "sequence, this method normalizes and projects the input once."};
double update_and_score(FeatureSketch& sketch, MethodCall<kUpdateAndScore>& call) {
  const KeyValueLike event = call.convert("feature", extract_feature);
  return call.run([&] { return sketch.update_and_score(event); });
}

// Accessors.

constexpr MethodDescription kIsReady{
    .name = "is_ready", .doc = "Return True once the detector has processed at least one event."};
bool is_ready(const FeatureSketch& sketch) { return sketch.is_ready(); }

constexpr MethodDescription kEntriesSeen{.name = "entries_seen",
                                         .doc = "Return the number of processed events."};
std::uint64_t entries_seen(const FeatureSketch& sketch) { return sketch.entries_seen; }

}  // namespace
}  // namespace ondrel::fs

ondrel::binding::TypeDescription
ondrel::binding::ClassTraits<ondrel::fs::FeatureSketch>::description() {
  using namespace fs;
  return {.methods = class_methods<FeatureSketch>({
              method<kUpdate, &update>(),
              method<kScore, &score>(),
              method<kUpdateAndScore, &update_and_score>(),
              method<kIsReady, &is_ready>(),
              method<kEntriesSeen, &entries_seen>(),
          }),
          .construct = constructor<kNew, &make_feature_sketch>(),
          .repr = repr<&feature_sketch_repr>()};
}
