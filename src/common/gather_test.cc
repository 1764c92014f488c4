/*
 * Tests the gathered buffers. WriteBuffer tests cover round trips at sizes around the 4096-byte
 * chunk minimum and past 1 MiB, reuse after Reset beside a shared snapshot, Reserve, and Adopt
 * between writes. Bytes tests cover reader seeks across chunks, Slice clamping and WriteTo
 * stopping early.
 */
#include "common/gather.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>

namespace velmora::gather {
namespace {

// A repeating alphabet, so a misplaced or dropped byte changes the text.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(WriteBufferTest, ManySizesRoundTripAcrossChunks) {
  // Zero writes nothing, and 3u << 20 is 3 MiB, beyond the largest chunk.
  for (size_t total : {0u, 1u, 4095u, 4096u, 4097u, 3u << 20}) {
    std::string want = Pattern(total);
    WriteBuffer buf;
    // Uneven write sizes so pieces straddle chunk borders.
    size_t pos = 0, step = 1;
    while (pos < want.size()) {
      size_t n = std::min(step, want.size() - pos);
      buf.Write(std::string_view(want).substr(pos, n));
      pos += n;
      // Steps of 1, 4, 13, 40 and onward mix writes far smaller and far larger than a chunk.
      step = step * 3 + 1;
    }
    EXPECT_EQ(buf.Length(), static_cast<int64_t>(total));
    EXPECT_EQ(buf.ToString(), want) << total;
    Bytes view = buf.View();
    int64_t sum = 0;
    // Checks that no chunk is empty and that the lengths add up.
    for (auto c : view.Chunks()) {
      EXPECT_FALSE(c.empty());
      sum += static_cast<int64_t>(c.size());
    }
    EXPECT_EQ(sum, view.Length());
  }
}

TEST(WriteBufferTest, ResetReusesAndSharedSnapshotSurvivesChanges) {
  WriteBuffer buf;
  buf.Write("first contents");
  // The snapshot taken before Reset keeps its text after the buffer is rewritten.
  Bytes shared = buf.Share();
  buf.Reset();
  buf.Write("second");
  EXPECT_EQ(shared.ToString(), "first contents");
  EXPECT_EQ(buf.ToString(), "second");
  buf.Reset();
  EXPECT_EQ(buf.Length(), 0);
  EXPECT_EQ(buf.ToString(), "");
}

TEST(WriteBufferTest, ReserveKeepsKnownSizeInOneChunk) {
  WriteBuffer buf;
  // 3 MiB exceeds kMaxChunk, yet the reservation keeps all the 1000-byte writes in a single chunk.
  buf.Reserve(3 << 20);
  std::string data = Pattern(3 << 20);
  for (size_t i = 0; i < data.size(); i += 1000) buf.Write(std::string_view(data).substr(i, 1000));
  EXPECT_EQ(buf.View().Chunks().size(), 1u);
  EXPECT_EQ(buf.ToString(), data);
}

TEST(WriteBufferTest, AdoptedBytesKeepTheirPlaceBetweenWrites) {
  WriteBuffer b;
  b.Write("head-");
  // Taken before Adopt, so it must still read only "head-".
  Bytes before = b.Share();
  Block owned = NewBlock(6);
  std::memcpy(owned.get(), "middle", 6);
  b.Adopt(std::move(owned), 6);
  b.Write("-tail");
  // The total is 5 + 6 + 5 bytes.
  EXPECT_EQ(b.Length(), 16);
  EXPECT_EQ(b.ToString(), "head-middle-tail");
  EXPECT_EQ(before.ToString(), "head-");
  b.Reset();
  b.Write("again");
  EXPECT_EQ(b.ToString(), "again");
}

TEST(BytesTest, ReaderSeeksAndReadsAcrossChunks) {
  std::string a = "hello ", b = "gathered ", c = "world";
  // The empty piece is dropped, leaving 3 chunks of 6 + 9 + 5 bytes.
  Bytes bytes = Bytes::FromViews({a, "", b, c});
  EXPECT_EQ(bytes.Length(), 20);
  EXPECT_EQ(bytes.Chunks().size(), 3u);
  BytesReader r = bytes.Reader();
  char out[32];
  // The starts cover a chunk border (6), inner offsets, the end (20), and 25, which clamps to 20
  // and reads nothing.
  for (int64_t start : {0, 3, 6, 14, 19, 20, 25}) {
    r.Seek(start);
    size_t n = r.Read(out, sizeof(out));
    std::string want = std::string("hello gathered world").substr(std::min<int64_t>(start, 20));
    EXPECT_EQ(std::string(out, n), want) << start;
    EXPECT_EQ(r.Remaining(), 0);
  }
  r.Seek(4);
  ASSERT_EQ(r.Read(out, 5), 5u);
  EXPECT_EQ(std::string(out, 5), "o gat");
  EXPECT_EQ(r.Position(), 9);
}

TEST(BytesTest, SliceAndWriteTo) {
  Bytes bytes = Bytes::FromString("0123456789");
  EXPECT_EQ(bytes.Slice(2, 5).ToString(), "23456");
  EXPECT_EQ(bytes.Slice(8, 100).ToString(), "89");
  EXPECT_EQ(bytes.Slice(20, 1).Length(), 0);
  std::string got;
  Error err = bytes.WriteTo([&](std::string_view p) {
    got.append(p);
    // FromString makes one chunk, so the sink fails on the only piece after taking all ten bytes,
    // and that error is returned.
    return got.size() >= 10 ? Error::New("stop") : Error();
  });
  EXPECT_EQ(err.text(), "stop");
  EXPECT_EQ(got, "0123456789");
  WriteBuffer buf;
  // The slice's three bytes are copied into the buffer.
  buf.Append(bytes.Slice(1, 3));
  EXPECT_EQ(buf.ToString(), "123");
}

}  // namespace
}  // namespace velmora::gather
