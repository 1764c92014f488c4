// Test support of the cache tests: recognisable bytes and damage done to
// the files of a cache folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/gather.h"
#include "testing/temp_dir.h"

namespace tavro::content::cache::testing {

namespace fs = std::filesystem;
using velmora::gather::WriteBuffer;
using velmora::testing::ReadAll;

inline const velmora::Context kCtx = velmora::Context::Background();

// `n` bytes that differ per seed and rarely repeat within a few hundred.
inline std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13 + i / 251);
  return s;
}

inline void Overwrite(const std::string& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

inline void FlipByte(const std::string& path, size_t at) {
  std::string s = ReadAll(path);
  ASSERT_LT(at, s.size()) << path;
  s[at] ^= 0x20;
  Overwrite(path, s);
}

}  // namespace tavro::content::cache::testing
