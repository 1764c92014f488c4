/*
 * Gives the commands on a connected repository one way to run: open the connection, build a
 * snapshot session for reading or inside a write session, run the callback, then close the
 * repository. The callback's error takes precedence over the close error. Helpers format times and
 * names for listings and split a snapshot reference into an ID and a path.
 */
#include "tavro/cli/session.h"

#include <cstdio>

#include "common/strings.h"
#include "common/time.h"
#include "tavro/cli/connection.h"

namespace tavro::cli {

using velmora::Context;
using velmora::Error;

std::string LocalTimeText(velmora::FileTime t) {
  // Clamping first keeps times beyond the 64-bit nanosecond range printable as the nearest
  // representable time rather than overflowing.
  auto c = velmora::Time::FromUnixNanos(t.UnixNanosClamped()).ToLocalCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string ScriptQuoted(const std::string& name) {
  // Iterating as unsigned char keeps bytes of 0x80 and above from reading as negative, so UTF-8
  // names stay unquoted. Only C0 controls, DEL, the double quote and the backslash force quoting.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return velmora::Quote(name);
  }
  return name;
}

Error WithReadSession(const Context& ctx, const ParsedArgs& args, const SessionFn& fn) {
  ASSIGN_OR_RETURN(auto repo, OpenConnected(ctx, args));
  // The lambda scope destroys the session before Close runs. A close error is reported only when
  // the callback itself succeeded.
  Error err = [&]() -> Error {
    ASSIGN_OR_RETURN(auto session, snapshot::Session::ForReading(ctx, *repo));
    return fn(ctx, *repo, *session);
  }();
  Error closed = repo->Close(ctx);
  return err.failed() ? err : closed;
}

Error WithWriteSession(const Context& ctx, const ParsedArgs& args, const std::string& purpose,
                       const SessionFn& fn) {
  ASSIGN_OR_RETURN(auto repo, OpenConnected(ctx, args));
  if (repo->client_options().read_only) {
    return Error::New("the connection is read-only (repo connect --readonly)");
  }
  repo::WriteSessionOptions options;
  options.purpose = purpose;
  Error err =
      repo::WriteSession(ctx, *repo, options, [&](const Context& c, repo::Writer& w) -> Error {
        ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(c, w));
        return fn(c, *repo, *session);
      });
  Error closed = repo->Close(ctx);
  return err.failed() ? err : closed;
}

// Splits at the first slash only: "k1/a/b" gives {"k1", "a/b"}, "k1" gives {"k1", ""}, and "k1/"
// also gives an empty path.
SnapshotPath SplitSnapshotPath(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return {text, ""};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace tavro::cli
