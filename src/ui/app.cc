/*
 * Dispatches the page's JSON calls. Handle bounds and parses the message, finds the method in a
 * fixed table, checks each positional argument against its declared type and builds a request
 * object keyed by parameter names. Forwarded methods post that object to their route through the
 * AgentLink and return the agent's data or JSON null. Local methods run here, and some of them
 * call the agent first. All calls share one context, so Shutdown cancels every one of them.
 */
#include "ui/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/json.h"
#include "common/time.h"
#include "platform/desktop.h"
#include "platform/files.h"

namespace velmora::ui {

namespace {

// The argument types that HasType can check and that TypeText can name in an error.
enum class Arg { kInt, kString, kBool, kStringList };

struct Param {
  const char* name;
  Arg type;
};

enum class Kind {
  kForward,        // posts to the route; the page gets `data`
  kForwardNoData,  // posts to the route; the page gets nothing
  kLocal,          // acts in this process
};

// One row of the dispatch table: params gives both the exact argument count and the request key
// for each position.
struct Method {
  const char* name;
  Kind kind;
  // Handle never reads route for kLocal rows, because their handlers pass their own routes to
  // Call.
  const char* route;  // null: nothing is posted
  std::vector<Param> params;
};

constexpr Param kId{"id", Arg::kInt};

// Built once on first use. Every name is distinct, and this order is the one AppMethodNames hands
// the page.
const std::vector<Method>& Methods() {
  static const std::vector<Method> methods = {
      {"State", Kind::kForward, "/state", {}},
      {"Login", Kind::kForward, "/login", {{"email", Arg::kString}, {"password", Arg::kString}}},
      {"Login2FA", Kind::kForwardNoData, "/login2fa", {{"code", Arg::kString}}},
      {"Logout", Kind::kForwardNoData, "/logout", {}},
      {"RemoteServices", Kind::kForward, "/remote", {}},
      {"SetupService", Kind::kForward, "/setup", {kId}},
      {"SetPassword",
       Kind::kForwardNoData,
       "/password",
       {kId, {"password", Arg::kString}, {"create", Arg::kBool}}},
      {"ChangePassword",
       Kind::kForwardNoData,
       "/chpass",
       {kId, {"password", Arg::kString}, {"managed", Arg::kBool}}},
      {"SetupManaged", Kind::kForwardNoData, "/setup-managed", {kId}},
      {"RemoveService", Kind::kForwardNoData, "/remove", {kId}},
      {"SetFolders", Kind::kForwardNoData, "/folders", {kId, {"folders", Arg::kStringList}}},
      {"SetSchedule",
       Kind::kForwardNoData,
       "/schedule",
       {kId,
        {"mode", Arg::kString},
        {"hour", Arg::kInt},
        {"minute", Arg::kInt},
        {"weekday", Arg::kInt}}},
      {"SetRealtime", Kind::kForwardNoData, "/realtime", {kId, {"on", Arg::kBool}}},
      {"SetSettings",
       Kind::kForwardNoData,
       "/settings",
       {{"pauseOnBattery", Arg::kBool},
        {"pauseOnMetered", Arg::kBool},
        {"uploadLimitMbps", Arg::kInt},
        {"lang", Arg::kString}}},
      {"StartBackup", Kind::kForwardNoData, "/backup", {kId}},
      {"Cancel", Kind::kForwardNoData, "/cancel", {}},
      {"Snapshots", Kind::kForward, "/snapshots", {kId}},
      {"Browse", Kind::kForward, "/browse", {kId, {"snap", Arg::kString}, {"path", Arg::kString}}},
      {"Restore",
       Kind::kForwardNoData,
       "/restore",
       {kId,
        {"snap", Arg::kString},
        {"path", Arg::kString},
        {"target", Arg::kString},
        {"overwrite", Arg::kBool}}},
      {"SetAutostart", Kind::kForwardNoData, "/autostart", {{"on", Arg::kBool}}},
      {"ApplyUpdate", Kind::kLocal, "/update", {}},
      {"QuitAgent", Kind::kLocal, "/quit", {}},
      {"SaveRecoveryKit", Kind::kLocal, "/kit", {kId}},
      {"PickFolder", Kind::kLocal, nullptr, {{"title", Arg::kString}}},
      {"SuggestedFolders", Kind::kLocal, nullptr, {}},
      {"ShowInFolder", Kind::kLocal, nullptr, {{"path", Arg::kString}}},
      {"OpenURL", Kind::kLocal, nullptr, {{"url", Arg::kString}}},
      {"Platform", Kind::kLocal, nullptr, {}},
  };
  return methods;
}

const char* TypeText(Arg type) {
  switch (type) {
    case Arg::kInt:
      return "bir tam sayı";
    case Arg::kString:
      return "bir metin";
    case Arg::kBool:
      return "true ya da false";
    case Arg::kStringList:
      return "bir metin listesi";
  }
  // Not reached for the four enumerators; it keeps every path returning a value.
  return "";
}

bool HasType(const Json& v, Arg type) {
  switch (type) {
    case Arg::kInt:
      // An unsigned number above INT64_MAX, such as 18446744073709551615, is refused so that a
      // later get<int64_t> never sees it. A float such as 3.5 fails is_number_integer below.
      if (v.is_number_unsigned()) {
        return v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max());
      }
      return v.is_number_integer();
    case Arg::kString:
      return v.is_string();
    case Arg::kBool:
      return v.is_boolean();
    case Arg::kStringList:
      // Every element must be a string, and an empty array passes.
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
  }
  return false;
}

Error BadCall(const std::string& what) { return Error::New("Geçersiz çağrı: " + what); }

// Writes the kit where the user chose: a new owner-only file moved over the
// old one only once complete, so an existing kit is never left truncated
// nor readable by others.
Error WriteKit(const std::string& path, const std::string& kit) {
  // The UTF-8 byte order mark, written ahead of the kit text.
  std::string bytes = "\xEF\xBB\xBF";  // so that simple editors read the Turkish letters right
  bytes += kit;
  return platform::WriteFileAtomic(path, bytes);
}

// Pads to two digits: 7 gives "07" and 12 stays "12".
std::string Pad2(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

// Computed once from Methods(), keeping its order.
const std::vector<std::string>& AppMethodNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& m : Methods()) out.push_back(m.name);
    return out;
  }();
  return names;
}

// dirs_ is declared before link_, so it is copied from dirs before link_ moves dirs away.
App::App(store::Dirs dirs, AgentLauncher launcher, AppShell shell)
    : dirs_(dirs), link_(std::move(dirs), std::move(launcher)), shell_(std::move(shell)) {
  // Every call runs under ctx_, so cancel_ ends both agent waits and dialogs.
  std::tie(ctx_, cancel_) = Context::Background().WithCancel();
}

void App::Shutdown() { cancel_(); }

Result<std::string> App::Handle(const std::string& message) {
  // Checked before parsing, so text that is too large is never parsed.
  if (message.size() > kMaxMessage) return BadCall("istek çok büyük");
  auto parsed = ParseJson(message, JsonLimits{kMaxMessage, 32});
  if (parsed.failed() || !parsed->is_object()) return BadCall("istek okunamadı");
  const Json& msg = *parsed;
  auto name_it = msg.find("method");
  if (name_it == msg.end() || !name_it->is_string()) return BadCall("işlem adı yok");
  std::string name = name_it->get<std::string>();
  const Method* method = nullptr;
  for (const auto& m : Methods()) {
    // A linear search; since the names are unique, at most one row matches.
    if (name == m.name) method = &m;
  }
  if (method == nullptr) return BadCall("bilinmeyen işlem " + Json(name).dump());
  // A missing args field counts as an empty array, so zero-parameter methods may leave it out.
  Json args = msg.contains("args") ? msg["args"] : Json::array();
  // The count must match exactly: SetFolders with [3] fails with "2 değer bekler".
  if (!args.is_array() || args.size() != method->params.size()) {
    return BadCall("App." + name + " " + std::to_string(method->params.size()) + " değer bekler");
  }
  Json request = Json::object();
  for (size_t i = 0; i < args.size(); ++i) {
    const Param& p = method->params[i];
    if (!HasType(args[i], p.type)) {
      return BadCall("App." + name + " için " + p.name + " " + TypeText(p.type) + " olmalı");
    }
    // Arguments are positional, so the first SetFolders argument becomes request["id"].
    request[p.name] = args[i];
  }
  std::string body = DumpJson(request);
  // Checked again because the request is serialized anew from the parsed values, and its size can
  // differ from the message's.
  if (body.size() > kMaxMessage) return BadCall("istek çok büyük");

  switch (method->kind) {
    case Kind::kForward:
      return link_.Call(ctx_, method->route, body);
    case Kind::kForwardNoData: {
      // Only the error is kept, and on success the page gets null.
      RETURN_IF_ERROR(link_.Call(ctx_, method->route, body).error());
      return std::string("null");
    }
    case Kind::kLocal:
      break;
  }
  // Only kLocal rows get here, and each is matched by name.
  if (name == "ApplyUpdate") return ApplyUpdate();
  if (name == "QuitAgent") return QuitAgent();
  // HasType has already limited id to the int64 range.
  if (name == "SaveRecoveryKit") return SaveRecoveryKit(request["id"].get<int64_t>());
  if (name == "SuggestedFolders") return SuggestedFolders();
  if (name == "Platform") return DumpJson(Json(platform::PlatformName()));
  if (name == "PickFolder") {
    ASSIGN_OR_RETURN(std::string path,
                     platform::PickFolder(ctx_, shell_.window ? shell_.window() : nullptr,
                                          request["title"].get<std::string>()));
    return DumpJson(Json(path));
  }
  if (name == "ShowInFolder") {
    std::string path = request["path"].get<std::string>();
    struct stat st;
    // Stat runs first so that a missing path reports its errno text, such as "stat /nonexistent/x:
    // No such file or directory".
    if (::stat(path.c_str(), &st) != 0) {
      return Error::New("stat " + path + ": " + std::strerror(errno));
    }
    RETURN_IF_ERROR(platform::ShowInFileManager(path));
    return std::string("null");
  }
  if (name == "OpenURL") {
    // Only encrypted web addresses leave the program; anything else the
    // page may have been given is dropped without a word.
    std::string url = request["url"].get<std::string>();
    if (url.starts_with("https://")) {
      platform::OpenInBrowser(url).Ignore("the page has nothing to show for it");
    }
    return std::string("null");
  }
  return BadCall("bilinmeyen işlem " + Json(name).dump());
}

Result<std::string> App::QuitAgent() {
  // Quitting never starts an agent, nor does anything after it.
  link_.StopStarting();
  // After StopStarting, Current only dials, so an absent agent yields kAgentUnreachable rather
  // than a launch.
  auto quit = link_.Call(ctx_, "/quit");
  // The window closes whatever the quit's outcome.
  if (shell_.close_window) shell_.close_window();
  // No agent to reach is an agent that has quit.
  if (quit.failed() && !quit.error().Is(control::kAgentUnreachable)) return quit.error();
  return std::string("null");
}

Result<std::string> App::ApplyUpdate() {
  // The agent quits once the installer runs; a new one comes from the
  // installer, not from this window.
  link_.StopStarting();
  auto done = link_.Call(ctx_, "/update");
  if (done.failed() && !done.error().Is(control::kAgentUnreachable)) {
    link_.AllowStarting();  // the agent said no and is still there
    return done.error();
  }
  // At this point done is either ok or unreachable. Unreachable returns as an error with starting
  // still off and the window left open.
  RETURN_IF_ERROR(done.error());
  // The installer replaces this program; a window left open would only show
  // an agent that is gone.
  if (shell_.close_window) shell_.close_window();
  return std::string("null");
}

Result<std::string> App::SaveRecoveryKit(int64_t id) {
  // The /kit data must itself be a JSON string that holds the kit text.
  ASSIGN_OR_RETURN(std::string data, link_.Call(ctx_, "/kit", DumpJson(Json{{"id", id}})));
  auto kit = ParseJson(data);
  if (kit.failed() || !kit->is_string()) return Error::New("Kurtarma bilgileri okunamadı.");
  Time::Civil today = Time::Now().ToLocalCivil();
  platform::SaveDialogOptions o;
  o.title = "Kurtarma bilgilerini kaydet";
  o.folder = platform::KnownFolderPath(platform::KnownFolder::kDocuments);
  if (o.folder.empty()) o.folder = platform::HomeFolder();
  // Month 3 and day 9 become "-03-09" in the file name.
  o.name = "Velmora-Yedekleme-Kurtarma-" + std::to_string(today.year) + "-" + Pad2(today.month) +
           "-" + Pad2(today.day) + ".txt";
  o.filter_label = "Metin dosyası";
  o.filter_glob = "*.txt";
  ASSIGN_OR_RETURN(std::string path,
                   platform::AskSavePath(ctx_, shell_.window ? shell_.window() : nullptr, o));
  // An empty path writes nothing and gives the page the JSON string "".
  if (path.empty()) return DumpJson(Json(""));
  RETURN_IF_ERROR(WriteKit(path, kit->get<std::string>()));
  return DumpJson(Json(path));
}

Result<std::string> App::SuggestedFolders() {
  struct Pair {
    const char* label;
    platform::KnownFolder folder;
  };
  static const Pair kPairs[] = {
      {"Belgeler", platform::KnownFolder::kDocuments},
      {"Masaüstü", platform::KnownFolder::kDesktop},
      {"Resimler", platform::KnownFolder::kPictures},
      {"Müzik", platform::KnownFolder::kMusic},
      {"Videolar", platform::KnownFolder::kVideos},
      {"İndirilenler", platform::KnownFolder::kDownloads},
  };
  // If is_directory fails, the entry counts as not a folder and is skipped. If equivalent fails,
  // the entry counts as not the home folder and is kept.
  std::error_code ec;
  std::filesystem::path home = platform::HomeFolder();
  Json out = Json::array();
  // The output keeps kPairs' order and leaves out paths that are empty, are not directories or are
  // the home folder itself.
  for (const Pair& p : kPairs) {
    std::string path = platform::KnownFolderPath(p.folder);
    if (path.empty() || !std::filesystem::is_directory(path, ec)) continue;
    // A desktop that turned a folder off points it at the home folder.
    if (!home.empty() && std::filesystem::equivalent(path, home, ec)) continue;
    out.push_back(Json{{"label", p.label}, {"path", path}});
  }
  return DumpJson(out);
}

}  // namespace velmora::ui
