// Ensemble sketches: construction, the decay table, score and update.
#include "featuresketch/sketch.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "common/checked_size.hpp"
#include "common/error.hpp"
#include "common/math/correctly_rounded.hpp"
#include "common/thread_buffers.hpp"
#include "common/validation.hpp"

namespace ondrel::fs {

namespace {

/// The floor of a mass, a volume ratio and a share: an empty bin scores -ln(1e-12), about 27.6.
constexpr double kFloor = 1e-12;
/// Shares within this ratio of the smallest of their chain have their term computed.
constexpr double kTieRatio = 1.0 + 1e-6;

/// The larger of a and b, b when a is NaN (b is never NaN here).
double max_of(double a, double b) { return a > b ? a : b; }

/// The plan and the ensemble agree as validation makes them; anything else is a bug.
void check_matches(const ChainPlan& plan, const EnsembleSketch& sketch) {
  ONDREL_CHECK(sketch.levels.size() == plan.levels.size() &&
                   sketch.reference_masses.size() == plan.levels.size(),
               "ensemble sketch does not match its layout");
  ONDREL_CHECK(plan.chain_depth != 0, "chain layout with chain_depth 0");
}

void check_dimensions(const ChainPlan& plan, std::span<const double> x) {
  ONDREL_CHECK(plan.levels.empty() || plan.max_dimension < x.size(),
               "chain level dimension outside the projection");
}

/// 1 / d when d and 1 / d are both normal powers of two, so that dividing by d and multiplying
/// by 1 / d round the same real number and give the same bits; 0 otherwise.
double exact_inverse(double d) {
  if (!std::isnormal(d)) return 0.0;
  int exponent = 0;
  const double mantissa = std::frexp(d, &exponent);
  if (mantissa != 0.5 && mantissa != -0.5) return 0.0;
  const double inverse = 1.0 / d;
  return std::isnormal(inverse) ? inverse : 0.0;
}

/// The sum over the chains of depth levels each, in level order, of the chain's highest term
/// -ln(q[k]) (0.0 for a chain whose q are all 1).
double sum_of_chain_terms(const double* q, std::uint64_t count, std::uint64_t depth) {
  double total = 0.0;
  for (std::uint64_t start = 0; start < count;) {
    // A last, shorter group (only in a state read from a document) counts as a chain too.
    const std::uint64_t end = count - start > depth ? start + depth : count;
    // The chain's term is the largest -ln(q). A q more than kTieRatio times the chain's smallest
    // cannot give it: -ln of the two differ by more than ln(kTieRatio), far beyond the error of
    // ln, so only the smallest q and those within that ratio of it have their logarithm taken,
    // and the maximum is the same, bit for bit, as over every level. A NaN q is ignored, and
    // when the smallest is 1 every term is -0.0, which never raises the chain's 0.0.
    double least = 1.0;
    for (std::uint64_t k = start; k < end; ++k) least = q[k] < least ? q[k] : least;
    double chain = 0.0;
    if (least < 1.0) {
      chain = max_of(-math::log(least), chain);
      const double near = least * kTieRatio;
      for (std::uint64_t k = start; k < end; ++k) {
        if (q[k] > least && q[k] <= near) [[unlikely]]
          chain = max_of(-math::log(q[k]), chain);
      }
    }
    total += chain;
    start = end;
  }
  return total;
}

/// Each thread's shares of the levels of one ensemble, kept between calls.
std::vector<double>& thread_shares() {
  thread_local std::vector<double> shares;
  return shares;
}
const ThreadBufferListing thread_shares_listing([] { thread_shares(); });

}  // namespace

DecayTable::DecayTable(std::uint64_t half_life) : half_life_(half_life), entries_(kEntries) {
  table_.resize(kEntries);
  for (std::uint64_t d = 0; d < kEntries; ++d) table_[d] = compute(d, half_life);
}

double DecayTable::compute(std::uint64_t elapsed, std::uint64_t half_life) {
  return math::exp2(-static_cast<double>(elapsed) / static_cast<double>(half_life));
}

EnsembleSketch EnsembleSketch::zeroed(std::uint64_t rows, std::uint64_t buckets,
                                      std::uint64_t level_count) {
  EnsembleSketch sketch;
  detail::ensure_allocatable(sketch.levels, level_count);
  detail::ensure_allocatable(sketch.reference_masses, level_count);
  const std::uint64_t cells = detail::alloc_product(rows, buckets);
  sketch.levels.reserve(level_count);
  sketch.reference_masses.resize(level_count);
  for (std::uint64_t k = 0; k < level_count; ++k) {
    LevelSketch& level = sketch.levels.emplace_back();
    level.rows = rows;
    level.buckets = buckets;
    detail::ensure_allocatable(level.row_hash_seeds.seeds, rows);
    detail::ensure_allocatable(level.cells, cells);
    level.row_hash_seeds.seeds.resize(rows);
    level.cells.resize(cells);
    level.row_keys.reserve(rows);
  }
  return sketch;
}

void EnsembleSketch::draw_row_seeds(Xoshiro256PlusPlus& g) {
  for (LevelSketch& level : levels) {
    for (Seed4& seed : level.row_hash_seeds.seeds) seed = Seed4::draw(g);
  }
  prepare_keys();
}

void LevelSketch::prepare_keys() {
  row_keys.clear();
  row_keys.reserve(row_hash_seeds.seeds.size());
  for (std::uint64_t r = 0; r < row_hash_seeds.seeds.size(); ++r) {
    row_keys.push_back(row_hash_seeds.seeds[r].prepared().absorbed(r));
  }
}

void EnsembleSketch::prepare_keys() {
  located_cells = 0;
  bool uniform = true;
  for (LevelSketch& level : levels) {
    level.prepare_keys();
    located_cells += level.rows;  // validation bounds every level's cells, so no overflow here
    const auto cells = checked_product(level.rows, level.buckets);
    uniform = uniform && level.rows == levels.front().rows &&
              level.buckets == levels.front().buckets && level.buckets != 0 && cells &&
              level.cells.size() == *cells && level.row_keys.size() == level.rows;
  }
  uniform_rows = uniform && !levels.empty() ? levels.front().rows : 0;
  uniform_masses = !reference_masses.empty() && reference_masses.size() == levels.size();
  for (const DecayedValue& mass : reference_masses) {
    uniform_masses = uniform_masses &&
                     std::bit_cast<std::uint64_t>(mass.value) ==
                         std::bit_cast<std::uint64_t>(reference_masses.front().value) &&
                     mass.epoch == reference_masses.front().epoch;
  }
  uniform_buckets = uniform && !levels.empty() ? levels.front().buckets : 0;
}

ChainPlan ChainPlan::of(const ChainLayout& layout) {
  ChainPlan plan;
  plan.chain_depth = layout.chain_depth;
  plan.levels.reserve(layout.levels.size());
  for (const ChainLevel& level : layout.levels) {
    LevelPlan& step = plan.levels.emplace_back();
    step.dimension = level.dimension;
    step.offset = level.offset;
    step.width = level.width;
    step.inverse_width = exact_inverse(level.width);
    step.volume = max_of(level.bin_volume_ratio, kFloor);
    step.inverse_volume = exact_inverse(step.volume);
    if (level.dimension > plan.max_dimension) plan.max_dimension = level.dimension;
    plan.exact = plan.exact && step.inverse_width != 0.0 && step.inverse_volume != 0.0;
  }
  return plan;
}

void EnsembleSketch::locate(const ChainPlan& plan, std::span<const double> x,
                            std::vector<std::uint64_t>& cells) const {
  check_matches(plan, *this);
  check_dimensions(plan, x);
  cells.resize(located_cells);
  std::uint64_t* out = cells.data();
  const std::uint64_t count = plan.levels.size();
  const std::uint64_t buckets = uniform_buckets;
  if (plan.exact && uniform_rows == 2 && (buckets & (buckets - 1)) == 0) {
    // The default shape: exact inverse widths, two rows of a power-of-two bucket count in
    // every level, whose keys and cells prepare_keys has checked; the bucket masks the hash,
    // the same remainder.
    // The cells are asked for with a low locality hint (into the second-level cache): an
    // event reaches hundreds, far more than the first level's fill buffers track at once.
    const std::uint64_t mask = buckets - 1;
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t b = static_cast<std::uint64_t>(plan.levels[k].bin_exact(x));
      const LevelSketch& sketch = levels[k];
      const KeyedHash::PreparedKey* keys = sketch.row_keys.data();
      const DecayedValue* base = sketch.cells.data();
      const std::uint64_t first = keys[0].hash(b) & mask;
      const std::uint64_t second = buckets + (keys[1].hash(b) & mask);
      __builtin_prefetch(base + first, 0, 1);
      __builtin_prefetch(base + second, 0, 1);
      out[0] = first;
      out[1] = second;
      out += 2;
    }
    return;
  }
  const std::uint64_t* const end = out + cells.size();
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::int64_t b = plan.levels[k].bin(x);
    const LevelSketch& sketch = levels[k];
    const std::uint64_t rows = sketch.rows;
    ONDREL_CHECK(sketch.row_keys.size() == rows && static_cast<std::uint64_t>(end - out) >= rows,
                 "level sketch keys not prepared");
    const DecayedValue* base = sketch.cells.data();
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t cell = sketch.cell_index(r, b);
      __builtin_prefetch(base + cell, 0, 1);
      *out++ = cell;
    }
  }
}

double EnsembleSketch::score(const ChainPlan& plan, std::span<const std::uint64_t> cells,
                             std::uint64_t e, const DecayTable& decay) const {
  check_matches(plan, *this);
  ONDREL_CHECK(cells.size() == located_cells, "located cells of another ensemble");
  const std::uint64_t depth = plan.chain_depth;
  const std::uint64_t count = plan.levels.size();

  // First every level's q, the bin's decayed share of the level's mass relative to its
  // volume, clamped to [kFloor, 1]: independent of each other, so their divisions overlap.
  std::vector<double>& shares = thread_shares();
  shares.resize(count);
  double* q = shares.data();
  const std::uint64_t* next = cells.data();
  const auto share = [&](double c, std::uint64_t k, double mass) {
    const LevelPlan& step = plan.levels[k];
    double s = c / mass;
    s = step.inverse_volume != 0.0 ? s * step.inverse_volume : s / step.volume;
    // Clamped as maxsd and minsd do it: a NaN share stays NaN.
    s = kFloor > s ? kFloor : s;
    return 1.0 < s ? 1.0 : s;
  };
  const auto floored_mass = [&](std::uint64_t k) {
    return max_of(reference_masses[k].decayed(e, decay), kFloor);
  };
  if (plan.exact && uniform_rows == 2 && uniform_masses) {
    // Every level's mass is the same count, so its decayed value is read once.
    const double mass = floored_mass(0);
    // Every volume has its exact inverse: the division by it is that multiplication.
    const auto exact_share = [&](double c, std::uint64_t k) {
      double s = c / mass * plan.levels[k].inverse_volume;
      s = kFloor > s ? kFloor : s;
      return 1.0 < s ? 1.0 : s;
    };
    for (std::uint64_t k = 0; k < count; ++k, next += 2) {
      const DecayedValue* base = levels[k].cells.data();
      const double first = base[next[0]].decayed(e, decay);
      const double second = base[next[1]].decayed(e, decay);
      // The minimum from +infinity row after row, as below.
      double c = std::numeric_limits<double>::infinity();
      if (first < c) c = first;
      if (second < c) c = second;
      q[k] = exact_share(c, k);
    }
  } else {
    for (std::uint64_t k = 0; k < count; ++k) {
      const LevelSketch& sketch = levels[k];
      const DecayedValue* base = sketch.cells.data();
      double c = std::numeric_limits<double>::infinity();
      for (std::uint64_t r = 0; r < sketch.rows; ++r) {
        const double v = base[*next++].decayed(e, decay);
        if (v < c) c = v;
      }
      q[k] = share(c, k, floored_mass(k));
    }
  }

  // Then each chain's highest term -ln(q).
  return sum_of_chain_terms(q, count, depth) / static_cast<double>(count / depth);
}

void EnsembleSketch::update(std::span<const std::uint64_t> cells, std::uint64_t e,
                            const DecayTable& decay) {
  ONDREL_CHECK(reference_masses.size() == levels.size(), "ensemble sketch without its masses");
  ONDREL_CHECK(cells.size() == located_cells, "located cells of another ensemble");
  const std::uint64_t* next = cells.data();
  for (std::uint64_t k = 0; k < levels.size(); ++k) {
    LevelSketch& sketch = levels[k];
    DecayedValue* base = sketch.cells.data();
    for (std::uint64_t r = 0; r < sketch.rows; ++r) base[*next++].increment(e, decay);
    reference_masses[k].increment(e, decay);
  }
}

double EnsembleSketch::score(const ChainLayout& layout, std::span<const double> x,
                             std::uint64_t e, const DecayTable& decay) const {
  const ChainPlan plan = ChainPlan::of(layout);
  std::vector<std::uint64_t> cells;
  locate(plan, x, cells);
  return score(plan, cells, e, decay);
}

void EnsembleSketch::update(const ChainLayout& layout, std::span<const double> x,
                            std::uint64_t e, const DecayTable& decay) {
  std::vector<std::uint64_t> cells;
  locate(ChainPlan::of(layout), x, cells);
  update(cells, e, decay);
}

}  // namespace ondrel::fs
