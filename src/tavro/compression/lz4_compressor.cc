// LZ4 is known by its header so that old contents are recognised, but this
// version can neither write nor read it.
#include "tavro/compression/builtin.h"
#include "tavro/compression/errors.h"

namespace tavro::compression {
namespace {

class UnsupportedLZ4Compressor final : public Compressor {
 public:
  UnsupportedLZ4Compressor(HeaderID id, std::string name) : Compressor(id, std::move(name)) {}

 protected:
  Error Encode(gather::WriteBuffer&, const gather::Bytes&) const override {
    return Error::New(kLZ4NotSupported);
  }
  Error Decode(gather::WriteBuffer&, const gather::Bytes&) const override {
    return Error::New(kLZ4NotSupported);
  }
};

}  // namespace

std::unique_ptr<Compressor> NewUnsupportedLZ4Compressor(HeaderID id, std::string name) {
  return std::make_unique<UnsupportedLZ4Compressor>(id, std::move(name));
}

}  // namespace tavro::compression
