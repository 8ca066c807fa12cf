// Ensemble sketches: construction, the decay table, score and update.
#include "featuresketch/sketch.hpp"

#include <cmath>
#include <limits>

#include "checked_size.hpp"
#include "error.hpp"

namespace ondrel::fs {

namespace {

/// The floor of a mass, a volume ratio and a share: an empty bin scores -ln(1e-12), about 27.6.
constexpr double kFloor = 1e-12;
/// Shares closer than this ratio to the smallest of their chain still have their term computed.
constexpr double kTieRatio = 1.0 + 1e-6;

/// The larger of a and b, b when a is NaN (b is never NaN here).
double max_of(double a, double b) { return a > b ? a : b; }

/// The layout and the ensemble agree as validation makes them; anything else is a bug.
void check_matches(const ChainLayout& layout, const EnsembleSketch& sketch) {
  ONDREL_CHECK(sketch.levels.size() == layout.levels.size() &&
                   sketch.reference_masses.size() == layout.levels.size(),
               "ensemble sketch does not match its layout");
  ONDREL_CHECK(layout.chain_depth != 0, "chain layout with chain_depth 0");
}

void check_dimension(const ChainLevel& level, std::span<const double> x) {
  ONDREL_CHECK(level.dimension < x.size(), "chain level dimension outside the projection");
}

}  // namespace

DecayTable::DecayTable(std::uint64_t half_life) : half_life_(half_life), entries_(kEntries) {
  table_.resize(kEntries);
  for (std::uint64_t d = 0; d < kEntries; ++d) table_[d] = compute(d, half_life);
}

double DecayTable::compute(std::uint64_t elapsed, std::uint64_t half_life) {
  return std::exp2(-static_cast<double>(elapsed) / static_cast<double>(half_life));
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
  for (LevelSketch& level : levels) {
    level.prepare_keys();
    located_cells += level.rows;  // validation bounds every level's cells, so no overflow here
  }
}

void EnsembleSketch::locate(const ChainLayout& layout, std::span<const double> x,
                            std::vector<std::uint64_t>& cells) const {
  check_matches(layout, *this);
  cells.resize(located_cells);
  std::uint64_t* out = cells.data();
  const std::uint64_t* const end = out + cells.size();
  for (std::uint64_t k = 0; k < layout.levels.size(); ++k) {
    const ChainLevel& level = layout.levels[k];
    check_dimension(level, x);
    const std::uint64_t b = static_cast<std::uint64_t>(level.bin(x));
    const LevelSketch& sketch = levels[k];
    const std::uint64_t rows = sketch.rows;
    ONDREL_CHECK(sketch.row_keys.size() == rows && static_cast<std::uint64_t>(end - out) >= rows,
                 "level sketch keys not prepared");
    const KeyedHash::PreparedKey* keys = sketch.row_keys.data();
    const DecayedValue* base = sketch.cells.data();
    const std::uint64_t buckets = sketch.buckets;
    // A power-of-two bucket count (the default 2048) masks instead of dividing: same remainder.
    if ((buckets & (buckets - 1)) == 0) {
      const std::uint64_t mask = buckets - 1;
      for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t cell = r * buckets + (keys[r].hash(b) & mask);
        __builtin_prefetch(base + cell);
        *out++ = cell;
      }
    } else {
      for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t cell = r * buckets + keys[r].hash(b) % buckets;
        __builtin_prefetch(base + cell);
        *out++ = cell;
      }
    }
  }
}

double EnsembleSketch::score(const ChainLayout& layout, std::span<const std::uint64_t> cells,
                             std::uint64_t e, const DecayTable& decay) const {
  check_matches(layout, *this);
  ONDREL_CHECK(cells.size() == located_cells, "located cells of another ensemble");
  const std::uint64_t depth = layout.chain_depth;
  const std::uint64_t count = layout.levels.size();
  const std::uint64_t* next = cells.data();
  double total = 0.0;
  for (std::uint64_t start = 0; start < count;) {
    // A last, shorter group (only in a state read from a document) counts as a chain too.
    const std::uint64_t end = count - start > depth ? start + depth : count;
    double chain = 0.0;
    // The smallest q of the chain so far. A q more than kTieRatio times it cannot give the
    // chain's largest term: -ln of the two differ by more than ln(kTieRatio), far beyond the
    // error of ln, so its logarithm is skipped and the maximum stays the same, bit for bit.
    double least = 1.0;
    for (std::uint64_t k = start; k < end; ++k) {
      const LevelSketch& sketch = levels[k];
      const DecayedValue* base = sketch.cells.data();
      double c = std::numeric_limits<double>::infinity();
      for (std::uint64_t r = 0; r < sketch.rows; ++r) {
        const double v = base[*next++].decayed(e, decay);
        if (v < c) c = v;
      }
      const double m = reference_masses[k].decayed(e, decay);
      double q = c / max_of(m, kFloor) / max_of(layout.levels[k].bin_volume_ratio, kFloor);
      // Clamped as maxsd and minsd do it: a NaN q stays NaN.
      q = kFloor > q ? kFloor : q;
      q = 1.0 < q ? 1.0 : q;
      // At q = 1 the term is -0.0, which never raises a chain that starts at 0.0; an equal q
      // gives the same term again; a NaN q is ignored by the maximum.
      if (q < least) {
        least = q;
        chain = max_of(-std::log(q), chain);
      } else if (q != least && q <= least * kTieRatio) {
        chain = max_of(-std::log(q), chain);
      }
    }
    total += chain;
    start = end;
  }
  return total / static_cast<double>(count / depth);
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
  std::vector<std::uint64_t> cells;
  locate(layout, x, cells);
  return score(layout, cells, e, decay);
}

void EnsembleSketch::update(const ChainLayout& layout, std::span<const double> x,
                            std::uint64_t e, const DecayTable& decay) {
  std::vector<std::uint64_t> cells;
  locate(layout, x, cells);
  update(cells, e, decay);
}

}  // namespace ondrel::fs
