#include "tavro/content/info.h"

#include "common/json.h"

namespace tavro::content {

std::string InfoToJson(const Info& info) {
  velmora::Json j = {
      {"packFile", info.PackBlobID},           {"time", info.TimestampSeconds},
      {"originalLength", info.OriginalLength}, {"length", info.PackedLength},
      {"packOffset", info.PackOffset},         {"compression", info.CompressionHeaderID},
      {"contentID", info.ContentID.String()},  {"deleted", info.Deleted},
      {"formatVersion", info.FormatVersion},   {"encryptionKeyID", info.EncryptionKeyID},
  };
  return velmora::DumpJson(j);
}

}  // namespace tavro::content
