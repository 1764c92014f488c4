// The set of compressors known by header ID and by name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/compression/compressor.h"

namespace tavro::compression {

// Not safe for concurrent Register; lookups on a fully built registry are
// safe from any thread.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `c`. A second compressor with the same header ID or name is refused
  // with kDuplicateCompressor and leaves the registry unchanged.
  Error Register(std::unique_ptr<Compressor> c);

  // Null when unknown.
  const Compressor* ByHeaderID(HeaderID id) const;
  const Compressor* ByName(std::string_view name) const;

  // Every compressor, in header ID order.
  std::vector<const Compressor*> All() const;

 private:
  std::map<HeaderID, std::unique_ptr<Compressor>> by_id_;
  std::map<std::string, const Compressor*, std::less<>> by_name_;
};

// The built-in compressors. Built on first use; a duplicate among them is a
// programming error that stops the process.
const Registry& Compressors();

// Lookups that fail with "unsupported compressor <id in lower-case hex>" /
// "unsupported compressor \"<name>\"" (kUnsupportedCompressor).
Result<const Compressor*> CompressorByHeaderID(HeaderID id);
Result<const Compressor*> CompressorByName(std::string_view name);

// Decodes content that starts with a compression header, whichever compressor
// wrote it. Errors: "error reading compression header", "unsupported
// compressor <id in lower-case hex>", "error decompressing: <cause>".
Error DecompressByHeader(gather::WriteBuffer& output, const gather::Bytes& input);

}  // namespace tavro::compression
