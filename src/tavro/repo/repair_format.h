// Writing a lost format blob back from a connection's cached copy. The
// format blob names the keys every pack, index blob and snapshot needs;
// when it is deleted from the storage (a lifecycle rule, half a copy of a
// bucket), a client that still holds the copy in its cache can put it back.
#pragma once

#include <string>

#include "common/context.h"
#include "common/result.h"
#include "tavro/repo/local_config.h"

namespace tavro::repo {

using velmora::Context;
using velmora::Error;
using velmora::Result;

struct RepairFormatResult {
  bool format_blob_written = false;
  bool blob_config_written = false;  // also missing, and cached
};

// Checks that the cached copy of the format blob of the connection in
// `config_file` opens with `password` (kInvalidPassword otherwise) and
// writes it back when the storage has none; a blob configuration missing
// from the storage is put back from the cache too. A storage that still
// holds a format blob is left alone ("the format blob is present").
Result<RepairFormatResult> RepairFormatBlob(const Context& ctx, const std::string& config_file,
                                            const std::string& password,
                                            const Environment& env = ProcessEnvironment());

}  // namespace tavro::repo
