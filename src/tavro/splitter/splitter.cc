#include "tavro/splitter/splitter.h"

#include <map>

#include "common/object_pool.h"
#include "common/strings.h"
#include "tavro/splitter/errors.h"

namespace tavro::splitter {
namespace {

using Pool = velmora::ObjectPool<Splitter>;

// Borrows a splitter from a pool; Close resets it and gives it back, so a
// backup of many small files makes no splitter per file.
class RecycledSplitter final : public Splitter {
 public:
  explicit RecycledSplitter(Pool::Lease lease) : lease_(std::move(lease)) {}
  ~RecycledSplitter() override { Close(); }

  int64_t NextSplitPoint(std::string_view data) override { return lease_->NextSplitPoint(data); }
  int64_t MaxSegmentSize() const override { return lease_->MaxSegmentSize(); }
  void Reset() override { lease_->Reset(); }
  void Close() override {
    if (!lease_) return;
    lease_->Reset();
    lease_->Close();
    lease_ = Pool::Lease();  // returns the splitter to its pool
  }

 private:
  Pool::Lease lease_;
};

struct Registry {
  std::map<std::string, Factory, std::less<>> factories;

  // One pool per recycled name, never destroyed: splitters may return to it
  // until the process ends.
  void AddRecycled(std::string name, Factory inner) {
    auto* pool = new Pool([inner] { return inner(); });
    factories.emplace(std::move(name),
                      [pool] { return std::make_unique<RecycledSplitter>(pool->Take()); });
  }
};

constexpr int64_t K = 1024;
constexpr int64_t M = 1024 * 1024;

const Registry& TheRegistry() {
  static const Registry* registry = [] {
    auto* r = new Registry;
    const std::pair<const char*, int64_t> fixed[] = {
        {"FIXED-128K", 128 * K}, {"FIXED-256K", 256 * K}, {"FIXED-512K", 512 * K},
        {"FIXED-1M", 1 * M},     {"FIXED-2M", 2 * M},     {"FIXED-4M", 4 * M},
        {"FIXED-8M", 8 * M},
    };
    for (const auto& [name, size] : fixed) {
      r->AddRecycled(name, [size] { return NewFixed(size); });
    }
    // Content-defined: average chunk A, mask A - 1, chunks of A/2 .. 2A.
    const std::pair<const char*, int64_t> dynamic[] = {
        {"128K", 128 * K}, {"256K", 256 * K}, {"512K", 512 * K}, {"1M", 1 * M},
        {"2M", 2 * M},     {"4M", 4 * M},     {"8M", 8 * M},
    };
    for (const auto& [size_name, a] : dynamic) {
      r->AddRecycled(velmora::StrCat("DYNAMIC-", size_name, "-BUZHASH"),
                     [a] { return NewBuzHash32(static_cast<uint32_t>(a - 1), a / 2, 2 * a); });
      r->AddRecycled(velmora::StrCat("DYNAMIC-", size_name, "-RABINKARP"),
                     [a] { return NewRabinKarp64(static_cast<uint64_t>(a - 1), a / 2, 2 * a); });
    }
    // Older names: the same cuts, a new instance every time.
    r->factories.emplace("FIXED", [] { return NewFixed(4 * M); });
    r->factories.emplace("DYNAMIC", [] { return NewBuzHash32(4 * M - 1, 2 * M, 8 * M); });
    return r;
  }();
  return *registry;
}

}  // namespace

const Factory* FindFactory(std::string_view name) {
  const auto& f = TheRegistry().factories;
  auto it = f.find(name);
  return it == f.end() ? nullptr : &it->second;
}

Result<Factory> GetFactory(std::string_view name) {
  const Factory* f = FindFactory(name);
  if (!f) {
    return Error::New(kUnsupportedSplitter,
                      velmora::StrCat(kUnsupportedSplitter.text, " ", velmora::Quote(name)));
  }
  return *f;
}

std::vector<std::string> SupportedAlgorithms() {
  std::vector<std::string> names;
  for (const auto& [name, f] : TheRegistry().factories) names.push_back(name);
  return names;
}

}  // namespace tavro::splitter
