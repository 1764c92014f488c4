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

class Merged final : public Index {
 public:
  explicit Merged(std::vector<std::shared_ptr<const Index>> parts) : parts_(std::move(parts)) {}

  // The sum over the parts, duplicates counted each time.
  uint64_t ApproximateCount() const override;
  // Asks every part and keeps the winner; a part's failure is wrapped
  // "error getting id <id> from index shard".
  Result<bool> Find(const ID& id, InfoRef* out) const override;
  // Walks all parts side by side; each identifier comes once, as its winner.
  std::unique_ptr<Cursor> Scan(const IDRange& range) const override;

  const std::vector<std::shared_ptr<const Index>>& parts() const { return parts_; }

 private:
  std::vector<std::shared_ptr<const Index>> parts_;
};

}  // namespace tavro::content::index
