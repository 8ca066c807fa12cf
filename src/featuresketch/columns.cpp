// The per-thread cache of projection columns.
#include "featuresketch/columns.hpp"

#include <new>

#include "featuresketch/signs.hpp"
#include "keyed_hash.hpp"

namespace ondrel::fs {

// Returns null for over-long projections before the thread_local cache is ever touched, so no
// thread makes a cache it could not use.
ColumnCache* ColumnCache::for_thread(const ProjectionSeeds& seeds, std::uint64_t value_dims,
                                     std::uint64_t presence_dims) {
  if (value_dims > kMaxColumn || presence_dims > kMaxColumn) return nullptr;
  thread_local ColumnCache cache;
  // The kept columns were computed under both keys and both lengths, so a change in any of them
  // must empty the cache. A cache left unready by an earlier failed reset is rebuilt here too.
  if (!cache.ready_ || !(cache.value_key_ == seeds.value) ||
      !(cache.presence_key_ == seeds.presence) || cache.value_dims_ != value_dims ||
      cache.presence_dims_ != presence_dims) {
    try {
      // If an assign throws, ready_ stays false and the next call tries again, so columns of the
      // wrong length are never handed out.
      cache.reset(seeds, value_dims, presence_dims);
    } catch (const std::bad_alloc&) {
      return nullptr;  // the cache is only a shortcut: without one, every column is hashed
    }
  }
  return &cache;
}

void ColumnCache::reset(const ProjectionSeeds& seeds, std::uint64_t value_dims,
                        std::uint64_t presence_dims) {
  // Cleared first, so a reset interrupted by std::bad_alloc leaves a cache that is never used.
  ready_ = false;
  value_key_ = seeds.value;
  presence_key_ = seeds.presence;
  value_dims_ = value_dims;
  presence_dims_ = presence_dims;
  // Every tag unfilled, so no column of the old keys can be found.
  tags_.assign(kSets * kWays, Tag{});
  next_way_.assign(kSets, 0);
  // One column per slot: at 32 value and 32 presence coordinates that is 512 * 64 doubles, 256
  // KiB.
  columns_.assign(kSets * kWays * (value_dims + presence_dims), 0.0);
  ready_ = true;
}

void ColumnCache::fill(std::uint64_t h_lo, std::uint64_t h_hi, double* out) const {
  // The name hashes are absorbed as projection absorbs them, h_lo then h_hi, so a kept column
  // holds the same signs a fresh hash would give.
  const KeyedHash::PreparedKey v_key = value_key_.prepared().absorbed(h_lo).absorbed(h_hi);
  for (std::uint64_t i = 0; i < value_dims_; ++i) out[i] = sign_of(v_key.hash(i));
  const KeyedHash::PreparedKey p_key = presence_key_.prepared().absorbed(h_lo).absorbed(h_hi);
  double* presence = out + value_dims_;
  for (std::uint64_t j = 0; j < presence_dims_; ++j) presence[j] = sign_of(p_key.hash(j));
}

const double* ColumnCache::column(std::uint64_t h_lo, std::uint64_t h_hi) {
  // kSets is a power of two, so the mask keeps the low 7 bits: h_lo 5 and h_hi 3 give 6, set 6.
  const std::uint64_t set = (h_lo ^ h_hi) & (kSets - 1);
  const std::uint64_t length = value_dims_ + presence_dims_;
  const Tag* const tags = tags_.data() + set * kWays;
  for (std::uint64_t way = 0; way < kWays; ++way) {
    // A hit needs the filled flag as well, so the zeroed tags of a fresh cache never match a
    // feature whose hashes are both 0.
    if (tags[way].filled && tags[way].h_lo == h_lo && tags[way].h_hi == h_hi) {
      return columns_.data() + (set * kWays + way) * length;
    }
  }
  const std::uint64_t way = next_way_[set];
  // Ways are replaced in turn: after way 3 comes way 0.
  next_way_[set] = static_cast<std::uint8_t>((way + 1) % kWays);
  const std::uint64_t slot = set * kWays + way;
  double* const column = columns_.data() + slot * length;
  fill(h_lo, h_hi, column);
  // The tag is written only after the column is filled.
  tags_[slot] = {h_lo, h_hi, true};
  return column;
}

}  // namespace ondrel::fs
