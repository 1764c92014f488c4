/*
 * Renders a content's index entry as one JSON object for printing and logs, each Info field under
 * a fixed key, with the content identifier in its string form.
 */
#include "tavro/content/info.h"

#include "common/json.h"

namespace tavro::content {

std::string InfoToJson(const Info& info) {
  velmora::Json j = {
      {"packFile", info.pack_blob_id},          {"time", info.timestamp_seconds},
      {"originalLength", info.original_length}, {"length", info.packed_length},
      {"packOffset", info.pack_offset},         {"compression", info.compression_header_id},
      {"contentID", info.content_id.String()},  {"deleted", info.deleted},
      {"formatVersion", info.format_version},   {"encryptionKeyID", info.encryption_key_id},
  };
  return velmora::DumpJson(j);
}

}  // namespace tavro::content
