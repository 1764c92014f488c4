/*
 * Returns n random bytes from velmora::RandomBytes, or, if that reports failure, from
 * std::random_device, one char per call.
 */
#include "tavro/content/pack/random.h"

#include <random>

#include "common/random.h"

namespace tavro::content::pack::internal {

std::string Random(size_t n) {
  auto r = velmora::RandomBytes(n);
  if (r.ok()) return std::move(*r);
  std::random_device device;
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(device());
  return out;
}

}  // namespace tavro::content::pack::internal
