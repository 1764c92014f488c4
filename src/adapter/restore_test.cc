#include "adapter/restore.h"

#include <gtest/gtest.h>

namespace velmora::adapter {
namespace {

TEST(RestoreTargetTest, Table) {
  constexpr char kId[] = "k0123456789abcdef0123456789abcdef";
  struct Case {
    const char* path;
    const char* target;
    const char* source;
    bool this_device;
    const char* entry;
    const char* want;  // a target, or the start of an error text
    bool fails;
  } cases[] = {
      // The whole snapshot goes into a folder named like the backed-up one,
      // never into the chosen folder itself or above it.
      {"", "/geri", "/home/ayse/Belgeler", true, "", "/geri/Belgeler", false},
      {"/", "/geri", "C:\\Users\\ayse\\Belgeler\\", false, "", "/geri/Belgeler", false},
      {"", "/geri", "/", false, "", "/geri/k0123456789abcdef0123456789abcdef", false},
      {"", "/geri", "C:\\", false, "", "/geri/k0123456789abcdef0123456789abcdef", false},
      {"", "/geri", "D:", false, "", "/geri/k0123456789abcdef0123456789abcdef", false},
      {"", "/geri", "C:\\x\\..", false, "", "/geri/k0123456789abcdef0123456789abcdef", false},
      {"", "/geri", "/a/.", false, "", "/geri/k0123456789abcdef0123456789abcdef", false},
      // A file or folder inside keeps its own name.
      {"sub\\b.txt", "/geri", "/home/ayse/Belgeler", false, "b.txt", "/geri/b.txt", false},
      {"a/..", "/geri", "/home/ayse/Belgeler", true, "", "geçersiz yol", true},
      {"sub", "göreli", "/home/ayse/Belgeler", true, "sub", "Hedef klasör tam bir yol olmalı",
       true},
      // In place: joined with this system's separator, only for this device.
      {"sub\\deeper\\c.bin", "", "/home/ayse/Belgeler", true, "c.bin",
       "/home/ayse/Belgeler/sub/deeper/c.bin", false},
      {"", "", "/home/ayse/Belgeler", true, "", "/home/ayse/Belgeler", false},
      {"a.txt", "", "/home/ayse/Belgeler", false, "a.txt", "Bu sürüm başka bir cihazdan alınmış",
       true},
      {"a.txt", "", "C:\\Users\\ayse", true, "a.txt", "Sürümün alındığı klasör bu cihazda", true},
  };
  for (const Case& c : cases) {
    RestoreRequest r;
    r.snapshot_id = kId;
    r.path = c.path;
    r.target_folder = c.target;
    auto got = RestoreTarget(r, c.source, c.this_device, c.entry);
    if (c.fails) {
      ASSERT_TRUE(got.failed()) << c.path << " " << c.source << ": " << *got;
      EXPECT_EQ(got.error().text().rfind(c.want, 0), 0u) << got.error().text();
    } else {
      ASSERT_TRUE(got.ok()) << c.path << " " << c.source << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.path << " " << c.source;
    }
  }
}

}  // namespace
}  // namespace velmora::adapter
