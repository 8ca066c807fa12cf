// FeatureSketch construction (the fixed order of its allocations and draws), scores and updates.
#include "featuresketch/detector.hpp"

#include <limits>
#include <utility>

#include "common/checked_size.hpp"
#include "common/rng.hpp"
#include "common/thread_buffers.hpp"

namespace ondrel::fs {

Result<FeatureSketch> FeatureSketch::create(const FeatureSketchConfig& config,
                                            std::uint64_t seed) {
  // An invalid configuration returns before anything is allocated.
  ONDREL_TRY(check_config(config));
  FeatureSketch sketch;
  sketch.config = config;
  const std::uint64_t levels = config.levels();
  // Both layouts have the same number of levels and are reserved up front, so draw only appends.
  detail::ensure_allocatable(sketch.value_layout.levels, levels);
  sketch.value_layout.levels.reserve(levels);
  sketch.presence_layout.levels.reserve(levels);
  // Both ensembles are zeroed before the generator is seeded, so a size too large for memory fails
  // before any draw.
  sketch.value_sketch = EnsembleSketch::zeroed(config.sketch_rows, config.sketch_buckets, levels);
  sketch.presence_sketch =
      EnsembleSketch::zeroed(config.sketch_rows, config.sketch_buckets, levels);

  // The draws follow a fixed order: four keys, the value layout, the presence layout, then the row
  // seeds of each ensemble. Reordering them changes every detector built from a given seed.
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
  ProjectionSeeds& seeds = sketch.projection_seeds;
  seeds.value = Seed4::draw(g);
  seeds.presence = Seed4::draw(g);
  seeds.feature_lo = Seed4::draw(g);
  seeds.feature_hi = Seed4::draw(g);
  sketch.value_layout.draw(config.chains_per_ensemble, config.chain_depth,
                           config.value_projection_dims, false, g);
  // Passing true adds the feature-count coordinate at index presence_projection_dims to the
  // presence layout.
  sketch.presence_layout.draw(config.chains_per_ensemble, config.chain_depth,
                              config.presence_projection_dims, true, g);
  sketch.value_sketch.draw_row_seeds(g);
  sketch.presence_sketch.draw_row_seeds(g);
  // Builds the decay table, both plans and the prepared keys, which scoring needs and the fields
  // above do not hold.
  sketch.restore_scratch();
  return sketch;
}

Status FeatureSketch::project(const KeyValueLike& event, Scratch& scratch) const {
  ONDREL_TRY(prepare(event, scratch.prepare));
  // The hashed presence length is passed; project appends the count coordinate itself.
  fs::project(scratch.prepare.prepared, config.value_projection_dims,
              config.presence_projection_dims, projection_seeds, scratch.projection);
  return {};
}

void FeatureSketch::locate(const Projection& projection, Located& located) const {
  value_sketch.locate(value_plan, projection.value, located.value);
  presence_sketch.locate(presence_plan, projection.presence, located.presence);
}

double FeatureSketch::score_located(const Located& located) const {
  const double v = value_sketch.score(value_plan, located.value, current_epoch, decay);
  const double p = presence_sketch.score(presence_plan, located.presence, current_epoch, decay);
  // The mean of the two ensemble scores, each taken at current_epoch.
  return (v + p) * 0.5;
}

Status FeatureSketch::check_counters() const {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // Both counters are checked before either advances, so neither wraps and a failure changes
  // nothing.
  if (current_epoch == kLast) return fail(DetectorError::overflow("FeatureSketch epoch overflow"));
  if (entries_seen == kLast) {
    return fail(DetectorError::overflow("FeatureSketch entries_seen overflow"));
  }
  return {};
}

Status FeatureSketch::update_located(const Located& located) {
  ONDREL_TRY(check_counters());
  // Counts go in at the next epoch, and current_epoch moves only after both ensembles are updated.
  const std::uint64_t e = current_epoch + 1;
  value_sketch.update(located.value, e, decay);
  presence_sketch.update(located.presence, e, decay);
  current_epoch = e;
  entries_seen += 1;
  return {};
}

namespace {

/// Lists beyond this many entries are given back after the event, so that one very large event
/// does not keep its memory in the thread.
constexpr std::size_t kKeptEntries = 4096;

/// This thread's working lists, emptied of a large event's memory when the call ends.
class ThreadScratch {
 public:
  // Binds to the thread's one Scratch; the destructor runs when the call ends, on success and on
  // error alike.
  ThreadScratch() : scratch_(get()) {}
  static FeatureSketch::Scratch& get() {
    thread_local FeatureSketch::Scratch scratch;
    return scratch;
  }
  ~ThreadScratch() {
    // Only the order list's capacity is checked, but assigning {} gives back both preparation
    // lists; the projection and located lists are kept.
    if (scratch_.prepare.order.capacity() > kKeptEntries) scratch_.prepare = {};
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  FeatureSketch::Scratch& operator*() const { return scratch_; }

 private:
  FeatureSketch::Scratch& scratch_;
};
// Listed so that a thread makes its scratch on its first call, through prepare_thread_buffers.
const ThreadBufferListing thread_scratch_listing([] { ThreadScratch::get(); });

}  // namespace

Result<double> FeatureSketch::score(const KeyValueLike& event) const {
  const ThreadScratch held;
  FeatureSketch::Scratch& scratch = *held;
  ONDREL_TRY(project(event, scratch));
  locate(scratch.projection, scratch.located);
  return score_located(scratch.located);
}

Status FeatureSketch::update(const KeyValueLike& event) {
  const ThreadScratch held;
  FeatureSketch::Scratch& scratch = *held;
  ONDREL_TRY(project(event, scratch));
  // Checked before locating, so an overflow fails without that work.
  ONDREL_TRY(check_counters());
  locate(scratch.projection, scratch.located);
  return update_located(scratch.located);
}

// The cells are located once for both steps: they depend only on the event, the layouts and
// the keys, none of which the update changes.
Result<double> FeatureSketch::update_and_score(const KeyValueLike& event) {
  const ThreadScratch held;
  FeatureSketch::Scratch& scratch = *held;
  ONDREL_TRY(project(event, scratch));
  // Checked here so an overflow fails before any score is computed.
  ONDREL_TRY(check_counters());
  locate(scratch.projection, scratch.located);
  const double score = score_located(scratch.located);
  // update_located checks the counters again; nothing since the last check has changed them.
  ONDREL_TRY(update_located(scratch.located));
  return score;
}

}  // namespace ondrel::fs
