// Decaying count-min sketches: DecayedValue, LevelSketch (one per chain level), EnsembleSketch
// (the sketches of one layout with their reference masses), and the score and update of an
// ensemble.
//
// Count-min sketches after Cormode and Muthukrishnan, "An improved data stream summary: the
// count-min sketch and its applications" (J. Algorithms, 2005); counts decay with a half-life,
// lazily: each carries the epoch it was last brought up to date at.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "common/checked_arithmetic.hpp"
#include "common/keyed_hash.hpp"
#include "common/rng.hpp"
#include "featuresketch/chain.hpp"
#include "featuresketch/seeds.hpp"

namespace ondrel::fs {

/// The decay factors 2^(-elapsed / half_life), from a table for the short gaps that dominate a
/// stream and computed with the very same expression beyond it, so both give identical bits.
class DecayTable {
 public:
  /// Gaps below this many epochs come from the table (32 KiB).
  static constexpr std::uint64_t kEntries = 4096;

  /// The factors of a half-life of 1, all computed but the table's first entry, 1.0.
  DecayTable() : entries_(1), table_{1.0} {}
  explicit DecayTable(std::uint64_t half_life);

  /// 2^(-elapsed / half_life).
  double factor(std::uint64_t elapsed) const {
    if (elapsed < entries_) [[likely]]
      return table_[elapsed];
    return compute(elapsed, half_life_);
  }

  /// value * factor(elapsed), without a branch on the common paths: an elapsed 0 reads the
  /// factor 1.0 (so the value comes back unchanged), and a zero value times any factor stays the
  /// same zero, so only a nonzero value beyond the table computes its factor.
  double apply(double value, std::uint64_t elapsed) const {
    const bool far = elapsed >= entries_;
    double out = value * table_[far ? 0 : elapsed];
    if (far & (value != 0.0)) [[unlikely]]
      out = value * compute(elapsed, half_life_);
    return out;
  }

  /// A count of `value` at `epoch` read at epoch e: apply(value, e > epoch ? e - epoch : 0),
  /// the subtraction's overflow telling an epoch later than e.
  double read(double value, std::uint64_t epoch, std::uint64_t e) const {
    std::uint64_t elapsed = 0;
    const bool later = difference_wraps(e, epoch, elapsed);
    if (!later && elapsed < entries_) [[likely]]
      return value * table_[elapsed];
    return apply(value, later ? 0 : elapsed);
  }

  static double compute(std::uint64_t elapsed, std::uint64_t half_life);

 private:
  std::uint64_t half_life_ = 1;
  /// table_.size(), kept beside it for the hot path.
  std::uint64_t entries_ = 0;
  std::vector<double> table_;
};

/// A count as it stood at `epoch`; its decay to a later epoch is applied when it is read.
struct DecayedValue {
  /// The count at `epoch`.
  double value = 0.0;
  /// The epoch at which `value` was last brought up to date.
  std::uint64_t epoch = 0;

  /// The count read at epoch e: decayed when e is later than `epoch`, unchanged otherwise.
  double decayed(std::uint64_t e, const DecayTable& decay) const {
    return decay.read(value, epoch, e);
  }

  /// The count brought up to epoch e, plus one.
  void increment(std::uint64_t e, const DecayTable& decay) {
    value = decayed(e, decay) + 1.0;
    epoch = e;
  }

  friend bool operator==(const DecayedValue&, const DecayedValue&) = default;
};

/// The hash keys of a level sketch's rows.
struct RowHashSeeds {
  /// One key per row, in row order.
  std::vector<Seed4> seeds;

  friend bool operator==(const RowHashSeeds&, const RowHashSeeds&) = default;
};

/// The count-min sketch of one chain level: `rows` rows of `buckets` cells, row after row.
struct LevelSketch {
  /// Rows of the sketch.
  std::uint64_t rows = 0;
  /// Cells per row.
  std::uint64_t buckets = 0;
  /// The key of each row.
  RowHashSeeds row_hash_seeds;
  /// rows * buckets cells: cell (r, b) at r * buckets + b.
  std::vector<DecayedValue> cells;
  /// Not persisted: each row's key with the row number already absorbed (prepare_keys).
  std::vector<KeyedHash::PreparedKey> row_keys;

  /// Builds row_keys from the seeds.
  void prepare_keys();

  /// The cell of bin b in row r: the row's keyed hash of (r, b) modulo buckets, within the
  /// row's own stretch. Valid once rows, seeds, cells and row_keys agree (a validated state).
  std::uint64_t cell_index(std::uint64_t r, std::int64_t b) const {
    const std::uint64_t h = row_keys[r].hash(static_cast<std::uint64_t>(b));
    // A power-of-two bucket count (the default 2048) masks instead of dividing: same remainder.
    const std::uint64_t bucket = (buckets & (buckets - 1)) == 0 ? h & (buckets - 1) : h % buckets;
    return r * buckets + bucket;
  }
};

/// What the hot loops need of one layout level, precomputed: a division by a power of two whose
/// reciprocal is a normal number gives the same bits as the multiplication by that reciprocal
/// (both round the same real number once), so such divisions become multiplications.
struct LevelPlan {
  /// The level's coordinate.
  std::uint64_t dimension = 0;
  /// The level's shift.
  double offset = 0.0;
  /// The level's width.
  double width = 0.0;
  /// 1 / width when that multiplication is exact in the sense above, 0 otherwise.
  double inverse_width = 0.0;
  /// The floored volume ratio that a level's share is divided by.
  double volume = 0.0;
  /// 1 / volume when that multiplication is exact, 0 otherwise.
  double inverse_volume = 0.0;

  /// The same bin as ChainLevel::bin. The caller has checked that dimension indexes x.
  std::int64_t bin(std::span<const double> x) const {
    const double shifted = x[dimension] + offset;
    return floor_bin(inverse_width != 0.0 ? shifted * inverse_width : shifted / width);
  }
  /// bin, for a level whose width has an exact inverse.
  std::int64_t bin_exact(std::span<const double> x) const {
    return floor_bin((x[dimension] + offset) * inverse_width);
  }

  /// ChainLevel::saturating_i64(floor(t)), in one step for the t of ordinary size: the
  /// truncation, one less when it rounded up (t < 0); both fit.
  static std::int64_t floor_bin(double t) {
    if (std::fabs(t) < 0x1p62) [[likely]] {
      const std::int64_t truncated = static_cast<std::int64_t>(t);
      return truncated - (static_cast<double>(truncated) > t ? 1 : 0);
    }
    return ChainLevel::saturating_i64(std::floor(t));
  }
};

/// A layout prepared for scoring: its levels as LevelPlans and its chain depth. Not persisted:
/// rebuilt from the layout after construction and after reading.
struct ChainPlan {
  /// One per layout level, at the same position.
  std::vector<LevelPlan> levels;
  /// Levels per chain.
  std::uint64_t chain_depth = 0;
  /// The largest dimension of any level (0 without levels): one check of x covers them all.
  std::uint64_t max_dimension = 0;
  /// Every width and every volume has an exact inverse (as in every layout built here).
  bool exact = true;

  static ChainPlan of(const ChainLayout& layout);
};

/// The sketches of one layout: one level sketch and one reference mass per layout level.
struct EnsembleSketch {
  /// One per layout level, at the same position.
  std::vector<LevelSketch> levels;
  /// The decayed number of updates each level has seen.
  std::vector<DecayedValue> reference_masses;
  /// Not persisted: the rows of all levels together, the cells an event reaches (prepare_keys).
  std::uint64_t located_cells = 0;
  /// Not persisted, set by prepare_keys when every level has the same rows and buckets, its
  /// keys and rows * buckets cells (as in every validated state): those rows and buckets.
  /// Otherwise 0, and the hot loops check each level.
  std::uint64_t uniform_rows = 0;
  std::uint64_t uniform_buckets = 0;
  /// Not persisted, set by prepare_keys: every reference mass holds the same value and epoch.
  /// Each update brings all of them to the same epoch and adds one, so once true it stays true.
  bool uniform_masses = false;

  /// `level_count` level sketches of `rows` x `buckets` empty cells with zero keys, and as many
  /// zero reference masses: every allocation of a new ensemble, made before anything is drawn.
  static EnsembleSketch zeroed(std::uint64_t rows, std::uint64_t buckets,
                               std::uint64_t level_count);
  /// Draws every row key, four outputs per row, level after level.
  void draw_row_seeds(Xoshiro256PlusPlus& g);

  /// Builds every level's row keys; after construction and after reading.
  void prepare_keys();

  /// The cells that x reaches: per layout level, one per row of its sketch, level after level,
  /// written to `cells` (and their memory asked for, so the reads that follow overlap).
  void locate(const ChainPlan& plan, std::span<const double> x,
              std::vector<std::uint64_t>& cells) const;

  /// The ensemble score at epoch e of the event whose cells `locate` gave: the mean over chains
  /// of each chain's highest level term -ln(q), q the bin's decayed share of the level's mass
  /// relative to its volume. Reads only.
  double score(const ChainPlan& plan, std::span<const std::uint64_t> cells, std::uint64_t e,
               const DecayTable& decay) const;
  /// Counts the event whose cells `locate` gave at epoch e: every cell and every reference mass.
  void update(std::span<const std::uint64_t> cells, std::uint64_t e, const DecayTable& decay);

  /// locate, then score or update: the forms for a single use.
  double score(const ChainLayout& layout, std::span<const double> x, std::uint64_t e,
               const DecayTable& decay) const;
  void update(const ChainLayout& layout, std::span<const double> x, std::uint64_t e,
              const DecayTable& decay);
};

}  // namespace ondrel::fs
