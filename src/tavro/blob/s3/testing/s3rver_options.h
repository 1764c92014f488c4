// The S3 back end's options for the s3rver test server (src/testing).
#pragma once

#include <string>

#include "tavro/blob/s3/options.h"
#include "testing/s3rver.h"

namespace tavro::blob::s3::testing {

using velmora::testing::S3rver;

// Plain HTTP to the server's bucket with its fixed credentials.
Options S3rverOptions(const S3rver& server, const std::string& prefix = "");

}  // namespace tavro::blob::s3::testing
