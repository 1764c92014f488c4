// Several indexes presented as one. An identifier held by more than one
// gives the entry that wins the tie-break (later write, then live over
// deleted, then greater pack blob identifier).
//
// Immutable and safe for concurrent use, like its parts.
#pragma once

#include <memory>
#include <vector>

#include "tavro/content/index/index.h"

namespace tavro::content::index {

// Which identifiers an index may hold, in two bytes per entry: it never
// denies one the index holds, and wrongly admits about one in a thousand
// others. A merged view of many indexes searches only the parts whose
// filter admits the identifier, instead of every part. Immutable.
class KeyFilter {
 public:
  // The filter of every entry of `idx`; null when `idx` cannot be walked
  // whole (damaged bytes), so that it is always searched.
  static std::shared_ptr<const KeyFilter> Of(const Index& idx);

  // What MayContain takes; computed once per lookup for all parts.
  static uint64_t Hash(const ID& id);
  bool MayContain(uint64_t hash) const { return Probe{blocks_.data(), blocks_.size()}(hash); }

  // One cache line; a key sets one bit in each word.
  struct alignas(64) Block {
    uint64_t words[8] = {};
  };
  // The filter as two plain words, so that a merged view holds the filters
  // of all its parts side by side and reaches a block in one load. Valid
  // while the filter lives; no blocks: admits everything.
  struct Probe {
    const Block* blocks = nullptr;
    uint64_t count = 0;
    bool operator()(uint64_t hash) const {
      if (count == 0) return true;
      const Block& b = blocks[((hash >> 32) * count) >> 32];
      uint64_t all = 1;
      for (int i = 0; i < 8; ++i) all &= b.words[i] >> Bit(hash, i);
      return all != 0;
    }
  };
  Probe probe() const { return {blocks_.data(), blocks_.size()}; }

 private:
  static unsigned Bit(uint64_t hash, int i) {
    static constexpr uint32_t kSalt[8] = {0x47b6137b, 0x44974d91, 0x8824ad5b, 0xa2b7289d,
                                          0x705495c7, 0x2df1424b, 0x9efc4947, 0x5c6bfb31};
    return (uint32_t(hash) * kSalt[i]) >> 26;
  }
  void Add(uint64_t hash);

  std::vector<Block> blocks_;
};

class Merged final : public Index {
 public:
  explicit Merged(std::vector<std::shared_ptr<const Index>> parts) : parts_(std::move(parts)) {}
  // With the parts' filters (filters[i] for parts[i]; null: always search).
  Merged(std::vector<std::shared_ptr<const Index>> parts,
         std::vector<std::shared_ptr<const KeyFilter>> filters);

  // The sum over the parts, duplicates counted each time.
  uint64_t ApproximateCount() const override;
  // Asks every part that may hold `id` and keeps the winner; a part's
  // failure is wrapped "error getting id <id> from index shard".
  Result<bool> Find(const ID& id, InfoRef* out) const override;
  // Walks all parts side by side; each identifier comes once, as its winner.
  std::unique_ptr<Cursor> Scan(const IDRange& range) const override;

  const std::vector<std::shared_ptr<const Index>>& parts() const { return parts_; }

 private:
  Result<bool> FindIn(size_t part, const ID& id, bool found, InfoRef* candidate,
                      InfoRef* out) const;

  std::vector<std::shared_ptr<const Index>> parts_;
  // Empty, or one per part (null: no filter), and their probes.
  std::vector<std::shared_ptr<const KeyFilter>> filters_;
  std::vector<KeyFilter::Probe> probes_;
};

}  // namespace tavro::content::index
