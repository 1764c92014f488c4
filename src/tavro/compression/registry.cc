/*
 * Keeps each registered compressor under its header ID and its name and answers lookups by either
 * key. by_id_ owns every compressor, while by_name_ holds plain pointers to the same objects, so a
 * pointer returned by either lookup lives as long as the registry. Compressors() builds one
 * process-wide registry of the built-ins on first use. The free functions wrap those lookups in
 * Result errors, and DecompressByHeader reads the header ID, finds its compressor and decodes the
 * bytes that follow the header.
 */
#include "tavro/compression/registry.h"

#include <cstdio>
#include <cstdlib>

#include "common/strings.h"
#include "tavro/compression/builtin.h"
#include "tavro/compression/errors.h"

namespace tavro::compression {

Error Registry::Register(std::unique_ptr<Compressor> c) {
  // Both duplicate checks run before any insert, so a refused compressor leaves both maps
  // untouched.
  if (by_id_.count(c->header_id())) {
    return Error::New(kDuplicateCompressor,
                      velmora::StrCat("compressor with HeaderID ", HeaderIDText(c->header_id()),
                                      " already registered"));
  }
  if (by_name_.count(c->name())) {
    return Error::New(
        kDuplicateCompressor,
        velmora::StrCat("compressor with name ", velmora::Quote(c->name()), " already registered"));
  }
  // The pointer is taken before the move below, which leaves `c` empty.
  const Compressor* raw = c.get();
  by_name_.emplace(c->name(), raw);
  by_id_.emplace(c->header_id(), std::move(c));
  return Error();
}

const Compressor* Registry::ByHeaderID(HeaderID id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second.get();
}

const Compressor* Registry::ByName(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<const Compressor*> Registry::All() const {
  std::vector<const Compressor*> all;
  all.reserve(by_id_.size());
  // Iterating by_id_, a std::map, gives header ID order.
  for (const auto& [id, c] : by_id_) all.push_back(c.get());
  return all;
}

const Registry& Compressors() {
  // A function-local static is initialized once, even under concurrent first calls; the registry
  // is never deleted, so its pointers stay valid until the process exits.
  static const Registry* registry = [] {
    auto* r = new Registry();
    Error err = RegisterBuiltinCompressors(*r);
    if (err.failed()) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      std::abort();
    }
    return r;
  }();
  return *registry;
}

Result<const Compressor*> CompressorByHeaderID(HeaderID id) {
  if (const Compressor* c = Compressors().ByHeaderID(id)) return c;
  return Error::New(kUnsupportedCompressor,
                    velmora::StrCat("unsupported compressor ", HeaderIDText(id)));
}

Result<const Compressor*> CompressorByName(std::string_view name) {
  if (const Compressor* c = Compressors().ByName(name)) return c;
  return Error::New(kUnsupportedCompressor,
                    velmora::StrCat("unsupported compressor ", velmora::Quote(name)));
}

Error DecompressByHeader(gather::WriteBuffer& output, const gather::Bytes& input) {
  ASSIGN_OR_RETURN(HeaderID id, ReadHeaderID(input));
  ASSIGN_OR_RETURN(const Compressor* c, CompressorByHeaderID(id));
  // The compressor sees only the bytes after the kHeaderSize-byte header.
  Error err = c->Decompress(output, input.Slice(kHeaderSize, input.Length()), false);
  if (err.failed()) return Error::WithCause(kDecompressionFailed, err);
  return Error();
}

}  // namespace tavro::compression
