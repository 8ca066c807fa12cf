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

namespace ondrel::binding {
template <>
struct ClassTraits<fs::FeatureSketch> {
  static constexpr bool is_class = true;
  static constexpr const char* name = "FeatureSketch";
  static TypeDescription description();
};
}  // namespace ondrel::binding

// JSON state, state files, copies and pickling (no __getnewargs__: every parameter is optional).
template <>
struct ondrel::binding::StateTraits<ondrel::fs::FeatureSketch> {
  static constexpr StateDocs docs{
      .to_json = "to_json($self)\n--\n\nSerialize the detector state to JSON.",
      .from_json = "from_json(json)\n--\n\n"
                   "Deserialize detector state from a JSON string previously written by "
                   "`to_json()`.",
      .save_json = "save_json($self, path)\n--\n\nSerialize the detector state to a JSON file.",
      .load_json = "load_json(path)\n--\n\n"
                   "Deserialize detector state from a JSON file previously written by "
                   "`save_json()`."};
};

namespace ondrel::fs {

PyTypeObject* feature_sketch_type_object();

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
/// read is its RuntimeError alone.
KeyValueLike extract_feature(PyObject* object) {
  if (PyDict_Check(object)) {
    // A dict is never a sequence: its pairs form fails at once, without running any Python code,
    // so the dict form is tried first and the pairs form's error is made only when needed.
    try {
      return {KeyValueLike::Kind::Dict, extract_dict_entries(object)};
    } catch (const DictChangedDuringIteration&) {
      throw;
    } catch (const PyErrorPending&) {
      Object dict_error = wrap_field_error("KeyValueLike::Dict");
      try {
        return extract_pairs(object);
      } catch (const PyErrorPending&) {
        raise_feature_error(wrap_field_error("KeyValueLike::Pairs"), std::move(dict_error));
      }
    }
  }
  Object pairs_error;
  try {
    return extract_pairs(object);
  } catch (const PyErrorPending&) {
    pairs_error = wrap_field_error("KeyValueLike::Pairs");
  }
  try {
    return {KeyValueLike::Kind::Dict, extract_dict_entries(object)};
  } catch (const DictChangedDuringIteration&) {
    throw;
  } catch (const PyErrorPending&) {
    raise_feature_error(std::move(pairs_error), wrap_field_error("KeyValueLike::Dict"));
  }
}

// Construction.

constexpr MethodDescription kNew{
    .name = "__new__",
    .parameters = {"value_projection_dims", "presence_projection_dims", "chains_per_ensemble",
                   "chain_depth", "sketch_rows", "sketch_buckets", "decay_half_life", "seed"},
    .kind = MethodKind::Constructor,
    .guard = Guard::None};

// The parameters are converted in their Python order, and the seed is resolved before
// validation, so a bad configuration without a seed still reads the entropy.
Result<FeatureSketch> make_feature_sketch(Call& call) {
  const FeatureSketchConfig defaults;
  FeatureSketchConfig config;
  config.value_projection_dims = call.convert_or(0, extract_u64, defaults.value_projection_dims);
  config.presence_projection_dims =
      call.convert_or(1, extract_u64, defaults.presence_projection_dims);
  config.chains_per_ensemble = call.convert_or(2, extract_u64, defaults.chains_per_ensemble);
  config.chain_depth = call.convert_or(3, extract_u64, defaults.chain_depth);
  config.sketch_rows = call.convert_or(4, extract_u64, defaults.sketch_rows);
  config.sketch_buckets = call.convert_or(5, extract_u64, defaults.sketch_buckets);
  config.decay_half_life = call.convert_or(6, extract_u64, defaults.decay_half_life);
  const std::optional<std::uint64_t> seed =
      call.convert_or(7, extract_optional_u64, std::optional<std::uint64_t>{});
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

constexpr const char* kFeatureSketchDoc =
    "FeatureSketch(value_projection_dims=32, presence_projection_dims=32, "
    "chains_per_ensemble=16, chain_depth=8, sketch_rows=2, sketch_buckets=2048, "
    "decay_half_life=2048, seed=None)\n"
    "--\n"
    "\n"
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
    "    Random seed for deterministic projections, chains, and sketches.";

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

constexpr MethodDescription kUpdate{
    .name = "update",
    .parameters = {"feature"},
    .required = 1,
    .guard = Guard::Exclusive,
    .detach = Detach::Long,
    .work = work_of<&event_work>(),
    .doc = "update($self, feature)\n--\n\nIngest a feature event without returning its score."};
void update(FeatureSketch& sketch, Call& call) {
  const KeyValueLike event = call.convert(0, extract_feature);
  call.run([&] { return sketch.update(event); });
}

constexpr MethodDescription kScore{
    .name = "score",
    .parameters = {"feature"},
    .required = 1,
    .guard = Guard::Shared,
    .detach = Detach::Long,
    .work = work_of<&event_work>(),
    .doc =
        "score($self, feature)\n--\n\n"
        "Preview the current anomaly score for a feature event without mutating state.\n"
        "\n"
        "This is the same pre-ingest score that `update_and_score()` would return\n"
        "if called next. It is computed against the current sketches and does not\n"
        "advance the decay epoch or `entries_seen()`."};
double score(const FeatureSketch& sketch, Call& call) {
  const KeyValueLike event = call.convert(0, extract_feature);
  return call.run([&] { return sketch.score(event); });
}

constexpr MethodDescription kUpdateAndScore{
    .name = "update_and_score",
    .parameters = {"feature"},
    .required = 1,
    .guard = Guard::Exclusive,
    .detach = Detach::Long,
    .work = work_of<&event_work>(),
    .doc =
        "update_and_score($self, feature)\n--\n\n"
        "Ingest a feature event and return its anomaly score.\n"
        "\n"
        "This has the same behavior as calling `score(feature)` first and then\n"
        "`update(feature)` with the same event. Unlike a literal two-call\n"
        "sequence, this method normalizes and projects the input once."};
double update_and_score(FeatureSketch& sketch, Call& call) {
  const KeyValueLike event = call.convert(0, extract_feature);
  return call.run([&] { return sketch.update_and_score(event); });
}

// Accessors.

constexpr MethodDescription kIsReady{
    .name = "is_ready",
    .doc = "is_ready($self)\n--\n\n"
           "Return True once the detector has processed at least one event."};
bool is_ready(const FeatureSketch& sketch) { return sketch.is_ready(); }

constexpr MethodDescription kEntriesSeen{
    .name = "entries_seen",
    .doc = "entries_seen($self)\n--\n\nReturn the number of processed events."};
std::uint64_t entries_seen(const FeatureSketch& sketch) { return sketch.entries_seen; }

PyMethodDef* methods() {
  return class_methods<FeatureSketch>({
      method<kUpdate, &update>(),
      method<kScore, &score>(),
      method<kUpdateAndScore, &update_and_score>(),
      method<kIsReady, &is_ready>(),
      method<kEntriesSeen, &entries_seen>(),
  });
}

}  // namespace

PyTypeObject* feature_sketch_type_object() { return binding::type_object<FeatureSketch>(); }

}  // namespace ondrel::fs

ondrel::binding::TypeDescription
ondrel::binding::ClassTraits<ondrel::fs::FeatureSketch>::description() {
  return {.doc = fs::kFeatureSketchDoc,
          .methods = fs::methods(),
          .construct = constructor<fs::kNew, &fs::make_feature_sketch>(),
          .repr = repr<&fs::feature_sketch_repr>()};
}
