// OnlineIForest: the Python class of the online isolation forest, its method table, docstrings
// and bodies.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/rng.hpp"
#include "onlineiforest/detector.hpp"
#include "onlineiforest/state.hpp"
#include "python/binding/binding.hpp"
#include "python/binding/point_body.hpp"
#include "python/binding/state_methods.hpp"
#include "python/classes.hpp"

// JSON state, state files, copies and pickling.
template <>
struct ondrel::binding::StateTraits<ondrel::oif::OnlineIForest> {
  static constexpr StateDocs docs{
      .to_json = "Serialize detector state to JSON.",
      .from_json = "Deserialize detector state from JSON previously written by `to_json()`.",
      .save_json = "Serialize detector state to a JSON file.",
      .load_json =
          "Deserialize detector state from a JSON file previously written by `save_json()`."};
  /// (input_dim,): unpickling builds OnlineIForest(input_dim), then __setstate__ replaces it.
  static Object new_args(const oif::OnlineIForest& forest) {
    return new_tuple(new_u64(forest.config.input_dim));
  }
};

namespace ondrel::oif {
namespace {

using namespace binding;

// Construction.

constexpr OnlineIForestConfig kDefaults{};

constexpr MethodDescription kNew{
    .name = "__new__",
    .parameters = {"input_dim",
                   {"num_trees", kDefaults.num_trees},
                   {"window_size", kDefaults.window_size},
                   {"max_leaf_samples", kDefaults.max_leaf_samples},
                   {"seed", std::nullopt}},
    .kind = MethodKind::Constructor,
    .guard = Guard::None,
    .doc =
        "Online Isolation Forest detector for numerical streams.\n"
        "\n"
        "Use `update()` or `update_and_score()` to ingest observations. Use\n"
        "`score()` to preview the current anomaly score for a point without mutating\n"
        "detector state.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "input_dim : int\n"
        "    Number of numerical features in each point.\n"
        "num_trees : int, optional\n"
        "    Number of trees in the ensemble (default 32).\n"
        "window_size : int, optional\n"
        "    Number of recent points retained by the sliding window (default 2048).\n"
        "max_leaf_samples : int, optional\n"
        "    Base leaf-splitting threshold (default 32).\n"
        "seed : int, optional\n"
        "    Random seed for deterministic trees."};

// The parameters are converted one after the other in their Python order, and the seed is
// resolved before the checks, so a bad configuration without a seed still reads the entropy.
Result<OnlineIForest> make_online_iforest(MethodCall<kNew>& call) {
  OnlineIForestConfig config;
  config.input_dim = call.convert("input_dim", extract_u64);
  config.num_trees = call.convert("num_trees", extract_u64);
  config.window_size = call.convert("window_size", extract_u64);
  config.max_leaf_samples = call.convert("max_leaf_samples", extract_u64);
  const std::optional<std::uint64_t> seed = call.convert("seed", extract_optional_u64);
  return OnlineIForest::create(config, resolve_seed(seed));
}

std::string online_iforest_repr(const OnlineIForest& forest) {
  const OnlineIForestConfig& c = forest.config;
  return "OnlineIForest(input_dim=" + std::to_string(c.input_dim) +
         ", num_trees=" + std::to_string(c.num_trees) +
         ", window_size=" + std::to_string(c.window_size) +
         ", max_leaf_samples=" + std::to_string(c.max_leaf_samples) +
         ", entries_seen=" + std::to_string(forest.entries_seen) + ")";
}

// The expected length of the computations, which decides where they leave the interpreter:
// nanoseconds on a current x86 core, fitted to timed calls on detectors of 8 to 128 trees,
// windows of 256 to 16384 points and leaves of 4 to 32 samples. bench/work_estimates.py times
// those calls again and prints the constants and the methods' scales it fits beside these.

/// One score: each tree walks from its root to a leaf, about as deep as the bits of the number
/// of leaves that the window's points fill.
double score_work(const OnlineIForest& forest) {
  const std::uint64_t leaf = std::max<std::uint64_t>(forest.config.max_leaf_samples, 1);
  const double depth = std::bit_width(forest.config.window_size / leaf);
  return static_cast<double>(forest.trees.size()) * 6.0 * (depth + 1.0);
}

// Learning and scoring.

constexpr MethodDescription kUpdate{.name = "update",
                                    .parameters = {"point"},
                                    .guard = Guard::Exclusive,
                                    .detach = Detach::Long,
                                    .work = work_of<&score_work>(3.75),
                                    .doc = "Ingest a point without returning its score."};
constexpr MethodDescription kScore{
    .name = "score",
    .parameters = {"point"},
    .guard = Guard::Shared,
    .detach = Detach::Long,
    .work = work_of<&score_work>(),
    .doc =
        "Preview the current anomaly score for `point` without mutating state.\n"
        "\n"
        "This can differ from `update_and_score()` because the preview is\n"
        "computed before `point` is learned by the forest, unlike the\n"
        "preview-style scoring semantics used by the other detectors. By\n"
        "contrast, `update_and_score(point)` returns the same value as calling\n"
        "`update(point)` and then `score(point)`.\n"
        "\n"
        "Calling this before `is_ready()` is allowed, but the value is not a\n"
        "stable anomaly estimate yet."};
// Both steps under one guard and in one computation, so no call sees the state between them.
constexpr MethodDescription kUpdateAndScore{
    .name = "update_and_score",
    .parameters = {"point"},
    .guard = Guard::Exclusive,
    .detach = Detach::Long,
    .work = work_of<&score_work>(4.7),
    .doc =
        "Ingest a point and return its anomaly score under the updated forest.\n"
        "\n"
        "This has the same behavior as calling `update(point)` first and then\n"
        "`score(point)` with the same point. This update-then-score order is\n"
        "specific to Online Isolation Forest."};
// Accessors.

constexpr MethodDescription kIsReady{
    .name = "is_ready", .doc = "Return True once at least one point has been processed."};
bool is_ready(const OnlineIForest& forest) { return forest.is_ready(); }

constexpr MethodDescription kEntriesSeen{.name = "entries_seen",
                                         .doc = "Number of points processed so far."};
std::uint64_t entries_seen(const OnlineIForest& forest) { return forest.entries_seen; }

constexpr MethodDescription kNumTrees{.name = "num_trees",
                                      .doc = "Number of trees in the ensemble."};
// The trees actually held: a state read from JSON may hold another count than its config says.
std::uint64_t num_trees(const OnlineIForest& forest) { return forest.trees.size(); }

}  // namespace
}  // namespace ondrel::oif

ondrel::binding::TypeDescription
ondrel::binding::ClassTraits<ondrel::oif::OnlineIForest>::description() {
  using namespace oif;
  return {.methods = class_methods<OnlineIForest>({
              method<kUpdate, on_point<&OnlineIForest::update>>(),
              method<kScore, on_point<&OnlineIForest::score>>(),
              method<kUpdateAndScore, on_point<&OnlineIForest::update_and_score>>(),
              method<kIsReady, &is_ready>(),
              method<kEntriesSeen, &entries_seen>(),
              method<kNumTrees, &num_trees>(),
          }),
          .construct = constructor<kNew, &make_online_iforest>(),
          .repr = repr<&online_iforest_repr>()};
}
