// tavro blob put|get|stat|ls|rm
#include <cstdio>
#include <fstream>
#include <iostream>

#include "common/strings.h"
#include "tavro/blob/storage.h"
#include "tavro/cli/command.h"
#include "tavro/cli/storage_flags.h"

namespace tavro::cli {

namespace {

using velmora::Context;
using velmora::Error;
using velmora::gather::WriteBuffer;

// The text is built on each call by appending the shared storage-flag and exit-status texts to the
// subcommand list.
std::string BlobUsage() {
  return std::string(
             "usage: tavro blob SUBCOMMAND [ARGS] STORAGE-FLAGS\n\n"
             "subcommands:\n"
             "  put ID FILE|-                        write a blob from a file or standard input\n"
             "  get ID [--offset N --length N]       write a blob (or a range of it) to standard "
             "output\n"
             "  stat ID                              print identifier, length and time\n"
             "  ls [PREFIX]                          list blobs: identifier, length, time\n"
             "  rm ID                                delete a blob\n\n"
             "put and get hold the whole blob in memory.\n\n") +
         kStorageFlagsUsage + kExitStatusUsage;
}

// "-" reads standard input; any other text is a file path, opened in binary mode. The whole input
// ends up in `out`.
Error ReadInput(const std::string& source, WriteBuffer* out) {
  std::istream* in = &std::cin;
  std::ifstream file;
  if (source != "-") {
    file.open(source, std::ios::binary);
    if (!file) return Error::New("cannot open " + velmora::Quote(source));
    in = &file;
  }
  // Reads in 1 MiB pieces, and gcount covers the final short read. After that read the stream is
  // no longer good, so the loop ends. bad() then tells a read error apart from the end of input.
  std::string buf(1 << 20, '\0');
  while (*in) {
    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    out->Write(buf.data(), static_cast<size_t>(in->gcount()));
  }
  if (in->bad()) return Error::New("error reading " + velmora::Quote(source));
  return Error();
}

// Gives identifier, length and time (UTC, RFC 3339) separated by spaces; stat and ls both print
// this line.
std::string Line(const blob::Metadata& m) {
  return velmora::StrCat(m.blob_id, " ", m.length, " ", m.timestamp.Rfc3339Utc());
}

}  // namespace

int RunBlobCommand(const std::vector<std::string>& raw) {
  if (WantsHelp(raw)) {
    std::fputs(BlobUsage().c_str(), stdout);
    return kExitOk;
  }
  std::vector<std::string> known = StorageFlagNames();
  known.push_back("offset");
  known.push_back("length");
  auto parsed = ParseArgs(raw, known, StorageSwitchNames());
  if (parsed.failed()) return UsageError(parsed.error().text(), BlobUsage());
  const auto& pos = parsed->positional;
  if (pos.empty()) return UsageError("missing subcommand", BlobUsage());
  const std::string& sub = pos[0];
  // The counts include the subcommand itself: "put ID FILE" is 3 and "get/stat/rm ID" is 2. The 0
  // for ls is never compared, because ls has its own rule below that allows 1 or 2.
  size_t want_args = sub == "put" ? 3 : (sub == "ls" ? 0 : 2);
  if (sub != "put" && sub != "get" && sub != "stat" && sub != "ls" && sub != "rm") {
    return UsageError("unknown subcommand \"" + sub + "\"", BlobUsage());
  }
  if ((sub == "ls" && pos.size() > 2) || (sub != "ls" && pos.size() != want_args)) {
    return UsageError("wrong number of arguments for \"" + sub + "\"", BlobUsage());
  }
  // Without --length, -1 is passed to GetBlob; with --length alone, the range starts at offset 0.
  int64_t offset = 0, length = -1;
  bool has_offset = parsed->flags.count("offset") > 0,
       has_length = parsed->flags.count("length") > 0;
  if ((has_offset || has_length) && sub != "get") {
    return UsageError("--offset and --length belong to \"get\"", BlobUsage());
  }
  if (has_offset && (!ParseInt(parsed->flags["offset"], &offset) || offset < 0)) {
    return UsageError("--offset needs a whole number from 0 to 2^63-1", BlobUsage());
  }
  if (has_length && (!ParseInt(parsed->flags["length"], &length) || length < 0)) {
    return UsageError("--length needs a whole number from 0 to 2^63-1", BlobUsage());
  }
  // --length without --offset is allowed, but --offset alone is refused.
  if (has_offset && !has_length) return UsageError("--offset needs --length", BlobUsage());

  Context ctx = Context::Background();
  // Writing a blob is the one use here that may make the store's folder;
  // reading, listing and removing report a missing one.
  auto storage = OpenStorage(ctx, *parsed, /*create=*/sub == "put");
  // Storage is opened only after every argument check, so a usage error returns before the store
  // is opened.
  if (storage.failed()) return Report(storage.error(), BlobUsage());
  blob::Storage& st = **storage;

  if (sub == "put") {
    WriteBuffer data;
    Error err = ReadInput(pos[2], &data);
    if (err.ok()) err = st.PutBlob(ctx, pos[1], data.View(), {});
    if (err.failed())
      return Fail(velmora::StrCat("put ", velmora::Quote(pos[1]), ": ", err.text()));
    return kExitOk;
  }
  if (sub == "get") {
    WriteBuffer out;
    Error err = st.GetBlob(ctx, pos[1], offset, length, &out);
    if (err.failed())
      return Fail(velmora::StrCat("get ", velmora::Quote(pos[1]), ": ", err.text()));
    velmora::gather::Bytes bytes = out.View();
    // The buffer may hold several chunks and each is written as it is. A short write or a failed
    // flush ends the command with an error.
    for (auto chunk : bytes.Chunks()) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size())
        return Fail("cannot write output");
    }
    if (std::fflush(stdout) != 0) return Fail("cannot write output");
    return kExitOk;
  }
  if (sub == "stat") {
    auto m = st.GetMetadata(ctx, pos[1]);
    if (m.failed())
      return Fail(velmora::StrCat("stat ", velmora::Quote(pos[1]), ": ", m.error().text()));
    std::printf("%s\n", Line(*m).c_str());
    return kExitOk;
  }
  if (sub == "ls") {
    std::string prefix = pos.size() > 1 ? pos[1] : "";
    // Entries are printed from the callback, one line each, in the order ListBlobs reports them;
    // nothing is sorted here.
    Error err = st.ListBlobs(ctx, prefix, [](const blob::Metadata& m) {
      std::printf("%s\n", Line(m).c_str());
      return Error();
    });
    if (err.failed()) return Fail(velmora::StrCat("ls: ", err.text()));
    return kExitOk;
  }
  // Only "rm" reaches this point, since every other accepted subcommand has already returned.
  Error err = st.DeleteBlob(ctx, pos[1]);
  if (err.failed()) return Fail(velmora::StrCat("rm ", velmora::Quote(pos[1]), ": ", err.text()));
  return kExitOk;
}

}  // namespace tavro::cli
