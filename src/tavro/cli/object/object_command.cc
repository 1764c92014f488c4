// tavro object put|get: byte streams stored as objects of the connected
// repository, named by object IDs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/compression/registry.h"
#include "tavro/object/content_store.h"
#include "tavro/object/manager.h"
#include "tavro/splitter/splitter.h"

namespace tavro::cli {
namespace {

using velmora::Context;
using velmora::Error;
using velmora::Result;

// A 1 MiB buffer, used both by put to read input and by get to write output.
constexpr size_t kPieceSize = 1 << 20;

std::string ObjectUsage() {
  return "usage: tavro object SUBCOMMAND [FLAGS] ARGS\n\n"
         "subcommands:\n"
         "  put [--compression NAME] [--splitter NAME] FILE|-\n"
         "                     store a file (or standard input) and print its object ID;\n"
         "                     stored uncompressed unless --compression names a compressor,\n"
         "                     cut by the repository's splitter unless --splitter names one\n"
         "  get OBJECT-ID      write the object to standard output\n\n" +
         ConnectionUsage() + kExitStatusUsage;
}

// The object manager over one writer's contents.
struct Objects {
  // Declared before manager, so it is destroyed after the manager that was created over it.
  std::unique_ptr<object::WriteManagerStore> store;
  std::unique_ptr<object::ObjectManager> manager;
};

repo::WriteSessionOptions Purpose(std::string purpose) {
  repo::WriteSessionOptions o;
  o.purpose = std::move(purpose);
  return o;
}

// The store wraps the writer's contents with the repository's index version, and the manager
// splits with the repository's splitter. The result must not outlive `w`.
Result<Objects> ObjectsOf(const Context& ctx, repo::Writer& w) {
  format::Manager& format = w.repository().FormatManager();
  ASSIGN_OR_RETURN(format::MutableParameters params, format.GetMutableParameters(ctx));
  ASSIGN_OR_RETURN(format::ObjectFormat object_format, format.ObjectFormat(ctx));
  Objects o;
  o.store = std::make_unique<object::WriteManagerStore>(&w.Contents(), params.index_version);
  ASSIGN_OR_RETURN(o.manager, object::ObjectManager::Create(o.store.get(), object_format.splitter));
  return o;
}

// Closes the file on every path; standard input stays open.
struct Input {
  // owned stays false for standard input, so the destructor never closes stdin.
  std::FILE* file = nullptr;
  bool owned = false;
  ~Input() {
    if (owned && file != nullptr) std::fclose(file);
  }
};

Error Put(const Context& ctx, const ParsedArgs& args, const std::string& source, object::ID* id) {
  Input in;
  if (source == "-") {
    in.file = stdin;
  } else {
    // The file is opened before the repository, so a missing file fails without connecting.
    in.file = std::fopen(source.c_str(), "rb");
    if (in.file == nullptr) {
      return Error::New("cannot open " + velmora::Quote(source) + ": " + std::strerror(errno));
    }
    in.owned = true;
  }
  ASSIGN_OR_RETURN(auto repo, OpenConnected(ctx, args));
  // A read-only connection is refused before any write session starts.
  if (repo->client_options().read_only) {
    return Error::New("the connection is read-only (repo connect --readonly)");
  }
  object::WriterOptions options;
  options.description = "object put " + source;
  // Empty when the flag is absent, which gives no compression and the repository's splitter.
  // CheckNames has already refused names that are not known.
  options.compressor = FlagValue(args, "compression");
  options.splitter = FlagValue(args, "splitter");
  // Reading the next piece overlaps with storing the last ones.
  options.async_writes = 2;
  Error err = repo::WriteSession(
      ctx, *repo, Purpose("object put"), [&](const Context& c, repo::Writer& w) -> Error {
        ASSIGN_OR_RETURN(Objects objects, ObjectsOf(c, w));
        object::Writer writer = objects.manager->NewWriter(options);
        std::string piece(kPieceSize, '\0');
        // Only full pieces continue the loop. A short read, whether from end of input or an error,
        // ends it, and ferror below tells the two apart. Empty input breaks at once, and Finish
        // runs on zero bytes.
        for (;;) {
          size_t n = std::fread(piece.data(), 1, piece.size(), in.file);
          if (n > 0) RETURN_IF_ERROR(writer.Write(c, std::string_view(piece.data(), n)));
          if (n < piece.size()) break;
        }
        if (std::ferror(in.file)) return Error::New("error reading " + velmora::Quote(source));
        ASSIGN_OR_RETURN(*id, writer.Finish(c));
        return Error();
      });
  // The repository is closed even when the session failed. The session's error wins, and a close
  // error is returned only when the session succeeded.
  Error closed = repo->Close(ctx);
  return err.failed() ? err : closed;
}

Error Get(const Context& ctx, const ParsedArgs& args, const object::ID& id) {
  ASSIGN_OR_RETURN(auto repo, OpenConnected(ctx, args));
  // A writer is opened only because ObjectsOf builds the manager over a writer's contents.
  ASSIGN_OR_RETURN(auto writer, repo->NewWriter(ctx, Purpose("object get")));
  ASSIGN_OR_RETURN(Objects objects, ObjectsOf(ctx, *writer));
  ASSIGN_OR_RETURN(auto reader, objects.manager->Open(ctx, id));
  std::string piece(kPieceSize, '\0');
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, reader->Read(piece.data(), piece.size()));
    // A read of 0 bytes ends the object.
    if (n == 0) break;
    if (std::fwrite(piece.data(), 1, n, stdout) != n) return Error::New("cannot write output");
  }
  // Flushing here reports a failed write as an error instead of a success.
  if (std::fflush(stdout) != 0) return Error::New("cannot write output");
  // The reader, then the manager and store, are released before the writer is closed, because they
  // were built over its contents.
  reader.reset();
  objects = {};
  RETURN_IF_ERROR(writer->Close(ctx));
  return repo->Close(ctx);
}

// Names the compressor or splitter must be known: an unknown one would
// silently mean none or the default.
Error CheckNames(const ParsedArgs& args) {
  if (args.flags.count("compression")) {
    const std::string name = FlagValue(args, "compression");
    // An unknown name is refused and the known names are listed, so a typo cannot quietly mean
    // none or the default.
    if (compression::Compressors().ByName(name) == nullptr) {
      std::string known;
      for (const auto* c : compression::Compressors().All()) known += " " + c->name();
      return Error::New(kBadUsage,
                        "unknown compressor " + velmora::Quote(name) + "; known:" + known);
    }
  }
  if (args.flags.count("splitter")) {
    const std::string name = FlagValue(args, "splitter");
    if (splitter::FindFactory(name) == nullptr) {
      std::string known;
      for (const auto& s : splitter::SupportedAlgorithms()) known += " " + s;
      return Error::New(kBadUsage, "unknown splitter " + velmora::Quote(name) + "; known:" + known);
    }
  }
  return Error();
}

}  // namespace

int RunObjectCommand(const std::vector<std::string>& raw) {
  if (WantsHelp(raw)) {
    std::fputs(ObjectUsage().c_str(), stdout);
    return kExitOk;
  }
  auto parsed = ParseArgs(raw, {kConfigFileFlag, "compression", "splitter"}, {});
  if (parsed.failed()) return UsageError(parsed.error().text(), ObjectUsage());
  const auto& pos = parsed->positional;
  if (pos.empty()) return UsageError("missing subcommand", ObjectUsage());
  const std::string& sub = pos[0];
  if (sub != "put" && sub != "get") {
    return UsageError("unknown subcommand " + velmora::Quote(sub), ObjectUsage());
  }
  // put and get each take exactly one argument after the subcommand.
  if (pos.size() != 2) {
    return UsageError("wrong number of arguments for " + velmora::Quote(sub), ObjectUsage());
  }
  Context ctx = Context::Background();
  if (sub == "put") {
    // Names are checked before the file is opened or the repository connected.
    if (Error err = CheckNames(*parsed); err.failed()) return Report(err, ObjectUsage());
    object::ID id;
    Error err = Put(ctx, *parsed, pos[1], &id);
    if (err.failed()) return Fail("put " + velmora::Quote(pos[1]) + ": " + err.text());
    std::printf("%s\n", id.String().c_str());
    return kExitOk;
  }
  // For get these flags are a usage error, not ignored.
  if (parsed->flags.count("compression") || parsed->flags.count("splitter")) {
    return UsageError("--compression and --splitter belong to \"put\"", ObjectUsage());
  }
  auto id = object::ID::Parse(pos[1]);
  if (id.failed()) return UsageError(id.error().text(), ObjectUsage());
  // Parsing can succeed with an empty ID, which is refused here as a usage error.
  if (id->empty()) return UsageError("missing object ID", ObjectUsage());
  Error err = Get(ctx, *parsed, *id);
  if (err.failed()) return Fail("get " + pos[1] + ": " + err.text());
  return kExitOk;
}

}  // namespace tavro::cli
