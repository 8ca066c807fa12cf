// Forest: the Python class of the random cut forest, its method table, docstrings and bodies.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/rng.hpp"
#include "forest/detector.hpp"
#include "forest/state.hpp"
#include "python/binding/binding.hpp"
#include "python/binding/point_body.hpp"
#include "python/binding/state_methods.hpp"
#include "python/classes.hpp"

// JSON state, state files, copies and pickling.
template <>
struct ondrel::binding::StateTraits<ondrel::rcf::Forest> {
  // The state methods' four docstrings. Unlike FeatureSketch's traits, these also give new_args,
  // because input_dim has no default.
  static constexpr StateDocs docs{
      .to_json = "Serialize the entire forest state to a JSON string.",
      .from_json = "Deserialize a forest from a JSON string previously written by `to_json()`.",
      .save_json = "Serialize the entire forest state to a JSON file.",
      .load_json = "Deserialize a forest from a JSON file previously written by `save_json()`."};
  /// (input_dim,): unpickling builds Forest(input_dim), then __setstate__ replaces it whole.
  static Object new_args(const rcf::Forest& forest) {
    // A one-item tuple, for example (3,) for input_dim 3. Forest(3) then builds with every other
    // parameter at its default before __setstate__ runs.
    return new_tuple(new_u64(forest.config.input_dim));
  }
};

namespace ondrel::rcf {
namespace {

using namespace binding;

// Construction.

constexpr RcfConfig kDefaults{};

// input_dim is the only parameter without a default, so Python callers must pass it. The rest
// default to RcfConfig's values and seed to None. The names here are the ones make_forest passes
// to convert.
constexpr MethodDescription kNew{
    .name = "__new__",
    .parameters = {"input_dim",
                   {"shingle_size", kDefaults.shingle_size},
                   {"num_trees", kDefaults.num_trees},
                   {"capacity", kDefaults.capacity},
                   {"time_decay", kDefaults.time_decay},
                   {"output_after", kDefaults.output_after},
                   {"internal_shingling", kDefaults.internal_shingling},
                   {"initial_accept_fraction", kDefaults.initial_accept_fraction},
                   {"seed", std::nullopt}},
    .kind = MethodKind::Constructor,
    .guard = Guard::None,
    .doc =
        "A Random Cut Forest: an ensemble of Random Cut Trees sharing point storage.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "input_dim : int\n"
        "    Number of features per observation (before shingling).\n"
        "shingle_size : int, optional\n"
        "    Temporal window size (default 1, no shingling).\n"
        "num_trees : int, optional\n"
        "    Number of trees in the ensemble (default 50).\n"
        "capacity : int, optional\n"
        "    Maximum samples per tree (default 256).\n"
        "time_decay : float, optional\n"
        "    Finite non-negative exponential decay for sample weights\n"
        "    (default 0 = auto).\n"
        "output_after : int, optional\n"
        "    Minimum observations before scoring starts (default 0 = auto).\n"
        "internal_shingling : bool, optional\n"
        "    When True, pass one base observation at a time and the forest\n"
        "    maintains the rolling shingle buffer (default True).\n"
        "initial_accept_fraction : float, optional\n"
        "    Finite value in [0.0, 1.0] controlling warm-up sampler acceptance\n"
        "    before capacity (default 0.125).\n"
        "seed : int, optional\n"
        "    Random seed for deterministic forests."};

// The parameters are converted one after the other in their Python order, and the seed is
// resolved before validation, so a bad configuration without a seed still reads the entropy.
Result<Forest> make_forest(MethodCall<kNew>& call) {
  // Starts from the defaults, but every field exposed to Python is overwritten below, because each
  // parameter always has a value.
  RcfConfig config;
  // The counts are read as unsigned 64-bit integers, time_decay and initial_accept_fraction as
  // floats, and internal_shingling with extract_flag.
  config.input_dim = call.convert("input_dim", extract_u64);
  config.shingle_size = call.convert("shingle_size", extract_u64);
  config.num_trees = call.convert("num_trees", extract_u64);
  config.capacity = call.convert("capacity", extract_u64);
  config.time_decay = call.convert("time_decay", extract_f64);
  config.output_after = call.convert("output_after", extract_u64);
  config.internal_shingling = call.convert("internal_shingling", extract_flag);
  config.initial_accept_fraction = call.convert("initial_accept_fraction", extract_f64);
  // None becomes an empty optional, and resolve_seed then picks the seed. A given seed makes equal
  // arguments build equal forests.
  const std::optional<std::uint64_t> seed = call.convert("seed", extract_optional_u64);
  // Range checks belong to Forest::create, which reports them through its Result. This function
  // only gathers the values.
  return Forest::create(config, resolve_seed(seed));
}

// Shows only input_dim, shingle_size, num_trees and capacity of the configuration, plus
// entries_seen, for example "Forest(input_dim=3, shingle_size=1, num_trees=50, capacity=256,
// entries_seen=0)". It is not a call that rebuilds the same forest.
std::string forest_repr(const Forest& forest) {
  const RcfConfig& c = forest.config;
  return "Forest(input_dim=" + std::to_string(c.input_dim) +
         ", shingle_size=" + std::to_string(c.shingle_size) +
         ", num_trees=" + std::to_string(c.num_trees) + ", capacity=" + std::to_string(c.capacity) +
         ", entries_seen=" + std::to_string(forest.entries_seen) + ")";
}

// The expected length of the computations, which decides where they leave the interpreter:
// nanoseconds on a current x86 core, fitted to timed calls on forests of 10 to 100 trees,
// capacities 64 to 1024 and 1 to 32 dimensions. They read the forest only, not the arguments.
// bench/work_estimates.py times those calls again and prints the constants and the methods'
// scales it fits beside these.

/// One score: each tree walks from its root to a leaf, about as deep as the bits of its
/// capacity, weighing the point against a box of every dimension at each step.
double score_work(const Forest& forest) {
  // bit_width gives 9 for capacity 256 and 11 for 1024. A capacity of 0 gives 0, which makes the
  // whole estimate 0.
  const double depth = std::bit_width(forest.config.capacity);
  // The length of a shingled point, for example 3 × 4 = 12.
  const double dims = static_cast<double>(forest.config.input_dim) *
                      static_cast<double>(forest.config.shingle_size);
  // Uses the trees actually held rather than config.num_trees. Example: 50 trees, capacity 256 and
  // 12 dimensions give 50 × 9 × (14 + 12) = 11700 ns.
  return static_cast<double>(forest.trees.size()) * depth * (14.0 + dims);
}

// Learning.

constexpr MethodDescription kUpdate{
    .name = "update",
    .parameters = {"point"},
    .guard = Guard::Exclusive,
    .detach = Detach::Long,
    .work = work_of<&score_work>(),
    .doc =
        "Incorporate a new observation into the forest.\n"
        "\n"
        "When `internal_shingling` is True, pass one base observation of length\n"
        "`input_dim`. Otherwise pass the full shingled vector of length\n"
        "`input_dim * shingle_size`."};
// Both steps under one guard and in one computation, so no call sees the forest between them.
constexpr MethodDescription kUpdateAndScore{
    .name = "update_and_score",
    .parameters = {"point"},
    .guard = Guard::Exclusive,
    .detach = Detach::Long,
    .work = work_of<&score_work>(2.0),
    .doc =
        "Ingest an observation and return its anomaly score.\n"
        "\n"
        "This has the same behavior as calling `score(point)` first and then\n"
        "`update(point)` with the same observation."};
// Scores and queries.

constexpr MethodDescription kScore{
    .name = "score",
    .parameters = {"point"},
    .guard = Guard::Shared,
    .detach = Detach::Long,
    .work = work_of<&score_work>(),
    .doc = "Anomaly score for `point`. Higher means more anomalous."};
// Costed like score: one walk per tree.
constexpr MethodDescription kDisplacementScore{.name = "displacement_score",
                                               .parameters = {"point"},
                                               .guard = Guard::Shared,
                                               .detach = Detach::Long,
                                               .work = work_of<&score_work>(),
                                               .doc = "Displacement-based anomaly score."};
// 2.5 times score_work, which is 29250 ns in the 11700 ns example.
constexpr MethodDescription kAttribution{
    .name = "attribution",
    .parameters = {"point"},
    .guard = Guard::Shared,
    .detach = Detach::Long,
    .work = work_of<&score_work>(2.5),
    .doc =
        "Per-dimension attribution of the anomaly score.\n"
        "\n"
        "Returns a list of length `input_dim * shingle_size`."};
// The point is converted before run, so the computation works on a C++ copy. The Python list is
// built only after run returns.
Object attribution(const Forest& forest, MethodCall<kAttribution>& call) {
  const PointVector point = call.convert("point", extract_point);
  const std::vector<Attribution> pairs = call.run([&] { return forest.attribution(point); });
  // One dict {"below": float, "above": float} per dimension of the shingled point, in dimension
  // order.
  return new_list(pairs.size(), [&](std::size_t i) {
    Object pair = new_dict();
    dict_set(pair.get(), "below", new_float(pairs[i].below));
    dict_set(pair.get(), "above", new_float(pairs[i].above));
    return pair;
  });
}

// Same estimate as score.
constexpr MethodDescription kDensity{
    .name = "density",
    .parameters = {"point"},
    .guard = Guard::Shared,
    .detach = Detach::Long,
    .work = work_of<&score_work>(),
    .doc = "Density estimate at `point`. Higher means a denser neighbourhood."};
// Estimated at 0.4 times score_work (4680 ns in the example). top_k defaults to 10 and percentile
// to 50.
constexpr MethodDescription kNearNeighbors{
    .name = "near_neighbors",
    .parameters = {"point", {"top_k", 10}, {"percentile", 50}},
    .guard = Guard::Shared,
    .detach = Detach::Long,
    .work = work_of<&score_work>(0.4),
    .doc =
        "Find approximate near-neighbours of `point`.\n"
        "\n"
        "`percentile` controls per-tree traversal aggressiveness in `[0, 100]`;\n"
        "lower values visit more branches and usually return more candidates.\n"
        "Returns a list sorted by distance, with duplicate points across trees\n"
        "merged by point index. At most `top_k` results are returned."};
// Converts in parameter order: point, then top_k, then percentile. Both integers are passed to the
// forest unchanged.
Object near_neighbors(const Forest& forest, MethodCall<kNearNeighbors>& call) {
  const PointVector point = call.convert("point", extract_point);
  const std::uint64_t top_k = call.convert("top_k", extract_u64);
  const std::uint64_t percentile = call.convert("percentile", extract_u64);
  const std::vector<NearNeighbor> found =
      call.run([&] { return forest.near_neighbors(point, top_k, percentile); });
  // Each neighbour becomes a dict with "score", "point" (a list of floats) and "distance". The
  // list keeps the order that forest.near_neighbors returns.
  return new_list(found.size(), [&](std::size_t i) {
    Object neighbor = new_dict();
    dict_set(neighbor.get(), "score", new_float(found[i].score));
    dict_set(neighbor.get(), "point", new_float_list(found[i].point));
    dict_set(neighbor.get(), "distance", new_float(found[i].distance));
    return neighbor;
  });
}

constexpr MethodDescription kImpute{
    .name = "impute",
    .parameters = {"point", "missing", {"centrality", 1.0}},
    .guard = Guard::Shared,
    .detach = Detach::Long,
    .work = work_of<&score_work>(2.0),
    .doc =
        "Impute the `missing` positions of `point`.\n"
        "\n"
        "`point` must have the full dimensionality (`input_dim * shingle_size`).\n"
        "Values at `missing` indices are ignored; the returned list fills them\n"
        "with the median of the nearest-neighbour estimates across all trees.\n"
        "When `centrality = 1.0`, the nearest neighbour in each tree is selected\n"
        "deterministically; lower values introduce randomness."};
// `missing` is read as a list of unsigned indices and centrality as a float defaulting to 1.0. The
// filled point comes back as a float vector.
std::vector<float> impute(const Forest& forest, MethodCall<kImpute>& call) {
  const PointVector point = call.convert("point", extract_point);
  const std::vector<std::uint64_t> missing = call.convert("missing", extract_u64_items);
  const double centrality = call.convert("centrality", extract_f64);
  return call.run([&] { return forest.impute(point, missing, centrality); });
}

constexpr MethodDescription kExtrapolate{
    .name = "extrapolate",
    .parameters = {"look_ahead"},
    .guard = Guard::Shared,
    .detach = Detach::Long,
    .work = work_of<&score_work>(),
    .doc =
        "Predict the next `look_ahead` base observations beyond the current shingle buffer.\n"
        "\n"
        "Requires `internal_shingling = True`, `shingle_size > 1`, and\n"
        "`look_ahead <= shingle_size`. Returns a list of length\n"
        "`look_ahead * input_dim`."};
// Takes no point: the forest extrapolates from its own shingle buffer. The work estimate ignores
// look_ahead, so a long look_ahead is costed like one score.
std::vector<float> extrapolate(const Forest& forest, MethodCall<kExtrapolate>& call) {
  const std::uint64_t look_ahead = call.convert("look_ahead", extract_u64);
  return call.run([&] { return forest.extrapolate(look_ahead); });
}

// Accessors.

constexpr MethodDescription kIsReady{
    .name = "is_ready", .doc = "Return True once scoring functions return meaningful values."};
// Delegates to the forest, which decides when scores become meaningful.
bool is_ready(const Forest& forest) { return forest.is_ready(); }

constexpr MethodDescription kEntriesSeen{.name = "entries_seen",
                                         .doc = "Number of observations processed so far."};
// The count kept by the forest itself, not by the binding.
std::uint64_t entries_seen(const Forest& forest) { return forest.entries_seen; }

constexpr MethodDescription kNumTrees{.name = "num_trees",
                                      .doc = "Number of trees in the ensemble."};
// The trees actually held: a state read from JSON may hold another count than its config says.
std::uint64_t num_trees(const Forest& forest) { return forest.trees.size(); }

}  // namespace
}  // namespace ondrel::rcf

// Methods that take only `point` and return the member's result are bound through on_point around
// the Forest member itself. attribution and near_neighbors (whose results become lists of dicts),
// and impute and extrapolate (with other arguments), use the bodies above.
ondrel::binding::TypeDescription ondrel::binding::ClassTraits<ondrel::rcf::Forest>::description() {
  using namespace rcf;
  // Each work_of<&score_work> records Forest as its estimate's value type, which the method table
  // can check against this class.
  return {.methods = class_methods<Forest>({
              method<kUpdate, on_point<&Forest::update>>(),
              method<kUpdateAndScore, on_point<&Forest::update_and_score>>(),
              method<kScore, on_point<&Forest::score>>(),
              method<kDisplacementScore, on_point<&Forest::displacement_score>>(),
              method<kAttribution, &attribution>(),
              method<kDensity, on_point<&Forest::density>>(),
              method<kNearNeighbors, &near_neighbors>(),
              method<kImpute, &impute>(),
              method<kExtrapolate, &extrapolate>(),
              method<kIsReady, &is_ready>(),
              method<kEntriesSeen, &entries_seen>(),
              method<kNumTrees, &num_trees>(),
          }),
          .construct = constructor<kNew, &make_forest>(),
          .repr = repr<&forest_repr>()};
}
