// libFuzzer target for the index reader: any bytes must open as an index or
// give an error, and an opened index must answer every lookup and walk
// without a crash or a read outside the bytes (build with AddressSanitizer
// and UBSan). A merged view of the index with itself answers as the index.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavro/content/index/index.h"
#include "tavro/content/index/merged.h"

namespace ci = tavro::content::index;
using tavro::content::ID;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // A copy of exactly `size` bytes, so that ASan sees any read past them.
  auto idx = ci::OpenBytes(std::string(reinterpret_cast<const char*>(bytes), size), 28);
  if (idx.failed()) return 0;
  std::vector<ID> seen;
  velmora::Error err = (*idx)->Iterate(ci::IDRange::All(), [&](const ci::InfoRef& r) {
    if (seen.size() < 256) seen.push_back(r.content_id);
    return velmora::Error();
  });
  err.Ignore("damaged entries may stop the walk; only crashes matter");
  ci::Merged merged({*idx, *idx});
  ci::InfoRef ref;
  for (const ID& id : seen) {
    // Damaged bytes may be unsorted or hold one key twice, so a lookup may
    // miss what the walk saw or land on another, broken copy; the merged
    // view must still agree with its parts.
    auto found = (*idx)->Find(id, &ref);
    auto again = merged.Find(id, &ref);
    if (found.failed() != again.failed()) std::abort();
    if (found.ok() && *found != *again) std::abort();
  }
  return 0;
}
