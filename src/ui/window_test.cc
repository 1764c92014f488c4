// The real window under Xvfb, in a private D-Bus session with an unlocked
// keyring: the embedded page, App's calls from page script to the real
// agent process, navigation refusal, dialogs through a fake portal and the
// C locale kept under a Turkish one. The outer tests run this binary again
// inside that session.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <locale.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/bytes_text.h"
#include "common/json.h"
#include "common/time.h"
#include "control/client.h"
#include "control/server.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/window.h"
#include "store/store.h"
#include "tavro/blob/s3/sigv4.h"
#include "testing/emulator_process.h"
#include "testing/fault_proxy.h"
#include "testing/s3rver.h"
#include "testing/temp_dir.h"
#include "ui/app_window.h"

namespace velmora::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set to "1" only for the inner run. Outer tests skip when it is set, and WindowInner tests skip
// when it is not, so neither side recurses.
constexpr const char* kMarker = "VELMORA_GUI_SESSION";
// The built program, used to spawn the agent ("--agent") and to run whole-process tests.
const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/velmora-yedekleme";

bool InGuiSession() {
  const char* v = std::getenv(kMarker);
  return v != nullptr && std::string(v) == "1";
}

// Runs this binary again with `filter` under a private X server and D-Bus
// session with an unlocked keyring, a throwaway HOME and a Turkish locale.
// "" when the inner run passed and ran tests.
std::string RunSelfInGuiSession(const std::string& filter) {
  // Re-runs this test binary, not the program, so the inner WindowInner tests execute inside the
  // private session.
  auto exe = platform::ExecutablePath();
  if (exe.failed()) return exe.error().text();
  testing::TempDir home;
  // The temporary folder is HOME and the XDG folders, and holds both scripts, the XML report and
  // the log. Xvfb writes its display number into "$HOME/display". The outer script waits up to 200
  // × 0.05 s ≈ 10 s for it (else exit 92). The inner script exits 90 if the keyring daemon fails
  // and 91 if the secrets name is not owned within about 10 s.
  const std::string& h = home.path();
  // The X server picks a free display itself (no race with other tests).
  std::ofstream(h + "/session.sh")
      << "Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>\"$HOME/display\" 2>/dev/null &\n"
         "xp=$!; n=0\n"
         "until [ -s \"$HOME/display\" ]; do n=$((n+1)); [ $n -gt 200 ] && { kill $xp; exit 92; }; "
         "sleep 0.05; done\n"
         "export DISPLAY=:$(cat \"$HOME/display\")\n"
         "dbus-run-session -- sh \"$HOME/inner.sh\" \"$@\"; st=$?\n"
         "kill $xp; wait $xp 2>/dev/null; exit $st\n";
  // The daemon claims its bus name after the command returns; a client that
  // came first would have the bus start a second, locked daemon.
  std::ofstream(h + "/inner.sh")
      << "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit "
         "90\n"
         "n=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus "
         "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
         "2>/dev/null | grep -q true; do n=$((n+1)); [ $n -gt 200 ] && exit 91; sleep 0.05; done\n"
         "exec \"$@\"\n";
  std::string report = h + "/report.xml";
  // `env -u` drops the caller's display, bus, runtime folder and the LANGUAGE, LC_ALL and
  // LC_MESSAGES overrides, so only LANG=tr_TR.UTF-8 sets the locale and only the private X server
  // and bus are reachable.
  std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u "
      "LANGUAGE -u LC_ALL -u LC_MESSAGES HOME='" +
      h + "' XDG_DATA_HOME='" + h + "/data' XDG_CONFIG_HOME='" + h + "/config' XDG_CACHE_HOME='" +
      h + "/cache' LANG=tr_TR.UTF-8 NO_AT_BRIDGE=1 " + kMarker + "=1 sh '" + h + "/session.sh' '" +
      exe.value() + "' --gtest_filter='" + filter + "' --gtest_output=xml:'" + report + "' >'" + h +
      "/log.txt' 2>&1";
  // The exit status is only reported, never judged. The XML report decides: no <testcase> means
  // nothing ran (no display, no keyring or a filter matching nothing); any <failure> means a
  // failed test; the log is attached in both cases.
  int status = std::system(command.c_str());
  std::string xml = testing::ReadAll(report);
  if (xml.find("<testcase") == std::string::npos) {
    return "inner run of " + filter + " ran no test (status " + std::to_string(status) + "):\n" +
           testing::ReadAll(h + "/log.txt");
  }
  if (xml.find("<failure") != std::string::npos) {
    return "inner run of " + filter + " failed:\n" + testing::ReadAll(h + "/log.txt");
  }
  return "";
}

TEST(WindowTest, RealWindowUnderXvfb) {
  if (InGuiSession()) GTEST_SKIP();
  EXPECT_EQ(RunSelfInGuiSession("WindowInner*"), "");
}

// Outside the session, with no DISPLAY or WAYLAND_DISPLAY, the program must exit 1 and print
// exactly one line on standard error.
TEST(WindowTest, NoDisplaySaysSoInOneSentence) {
  if (InGuiSession()) GTEST_SKIP();
  testing::TempDir home;
  std::string err = home.path() + "/err.txt";
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + home.path() + "' '" +
                        kProgram + "' 2>'" + err + "' >/dev/null";
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(testing::ReadAll(err), "Ekran bulunamadı; Velmora Yedekleme penceresi açılamıyor.\n");
}

class WindowInner : public ::testing::Test {
 protected:
  // Runs in the outer process too, where it returns at once. The locale is kept before InitGui so
  // the toolkit cannot switch machine formatting. The portal variable is forced (overwrite 1) so
  // dialogs reach the fake portal.
  static void SetUpTestSuite() {
    if (!InGuiSession()) return;
    platform::KeepProcessLocale();
    ::setenv("GTK_USE_PORTAL", "1", 1);
    ASSERT_FALSE(platform::InitGui().failed());
  }

  void SetUp() override {
    if (!InGuiSession()) GTEST_SKIP() << "runs inside the GUI session only";
    dirs_ = store::DefaultDirs();
  }

  // The window goes first and the main loop is pumped 20 times so work it posted can run. Then the
  // served fake agents stop, and finally the real agent recorded in ajan.json is killed, so the
  // next test starts from no agent.
  void TearDown() override {
    shown_.reset();
    for (int i = 0; i < 20; ++i) platform::PumpMainLoop();
    for (auto& stop : stops_) stop();
    KillAgent();
  }

  AgentLauncher RealAgent() {
    AgentLauncher launcher;
    // Each spawn bumps `starts_`, which tests compare with 1 or 2 to show how often App started an
    // agent.
    launcher.start = [this] {
      starts_++;
      return platform::SpawnDetached(kProgram, {"--agent"});
    };
    return launcher;
  }

  void OpenWindow(AgentLauncher launcher) {
    shown_ = std::make_unique<AppWindow>(dirs_, std::move(launcher));
    ASSERT_FALSE(shown_->Open([] {}).failed());
  }

  // Runs `body` as an async function in the page; its result as JSON.
  Result<std::string> Run(const std::string& body, std::chrono::seconds limit = 20s) {
    // `out` starts as a timeout error and is replaced only if the completion callback runs. That
    // callback arrives on the main loop, so the loop is pumped until it fires or `limit` passes.
    bool done = false;
    Result<std::string> out = Error::New("script timed out");
    shown_->window()->RunScript(body, [&](Result<std::string> r) {
      out = std::move(r);
      done = true;
    });
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) platform::PumpMainLoop();
    return out;
  }

  // Waits until `condition` (a page expression) holds.
  bool WaitInPage(const std::string& condition, std::chrono::seconds limit = 20s) {
    // Polls the page. Boolean() makes the result the JSON text "true" or "false", and a script
    // error counts as not yet. Ten pumps between tries let the page progress.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = Run("return Boolean(" + condition + ");");
      if (r.ok() && *r == "true") return true;
      for (int i = 0; i < 10; ++i) platform::PumpMainLoop();
    }
    return false;
  }

  int AgentPid() {
    // Reads the agent's pid from ajan.json in the data folder; 0 if the file is missing,
    // unreadable or has no "pid".
    auto ep = ParseJson(testing::ReadAll(fs::path(dirs_.data) / "ajan.json"));
    return ep.ok() && ep->contains("pid") ? (*ep)["pid"].get<int>() : 0;
  }

  // SIGKILL, then up to 200 × 10 ms = 2 s of polling kill(pid, 0) until the process is gone.
  void KillAgent() {
    if (int pid = AgentPid(); pid > 0) {
      ::kill(pid, SIGKILL);
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
  }

  // Keeps the main loop running for `d`, so a navigation the page asked for has time to take
  // effect or be refused.
  void Pump(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) platform::PumpMainLoop();
  }

  store::Dirs dirs_;
  std::unique_ptr<AppWindow> shown_;
  // Stop functions from control::Serve; TearDown calls each one.
  std::vector<control::StopFunc> stops_;
  int starts_ = 0;
};

TEST_F(WindowInner, PageShowsTheRealAgentsState) {
  OpenWindow(RealAgent());
  ASSERT_TRUE(
      WaitInPage("document.body.dataset.drawn && document.body.dataset.screen === 'signin'"));
  EXPECT_EQ(shown_->window()->CurrentAddress(), platform::kPageAddress);
  // A count of 1 shows the page's first call started the agent, and only once.
  EXPECT_EQ(starts_, 1);  // the page's first call started the agent

  auto from_page = Run("return await App.State();");
  ASSERT_TRUE(from_page.ok()) << from_page.error().text();
  auto direct = control::Dial(dirs_);
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  auto state = direct->Call(Context::Background(), "/state");
  ASSERT_TRUE(state.ok());
  auto a = ParseJson(*from_page), b = ParseJson(*state);
  ASSERT_TRUE(a.ok() && b.ok());
  // Key order is the page's business; the values are the agent's.
  auto unordered = [](const Json& j) { return nlohmann::json::parse(DumpJson(j)); };
  // `unordered` reparses through nlohmann::json, whose objects compare equal regardless of key
  // order, so only values are compared.
  EXPECT_EQ((*a)["version"], "1.2.1");
  EXPECT_EQ(unordered((*a)["version"]), unordered((*b)["version"]));
  EXPECT_EQ(unordered((*a)["services"]), unordered((*b)["services"]));
  EXPECT_EQ(unordered((*a)["settings"]), unordered((*b)["settings"]));

  // The page is what the user sees: its text shows the version.
  auto text = Run("return document.getElementById('app').innerText;");
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("1.2.1"), std::string::npos) << *text;
  // The page's language follows the user's locale.
  EXPECT_EQ(*Run("return navigator.language;"), "\"tr-TR\"");
  // App is fixed: a script cannot replace it.
  EXPECT_EQ(*Run("try { window.App = {}; } catch (e) {} App.State = null; "
                 "return typeof App.State;"),
            "\"function\"");

  // The window shows the page, not a blank surface.
  testing::TempDir tmp;
  // The snapshot proves pixels were drawn. Every third pixel in both directions is read as a
  // 32-bit value, and more than 4 distinct values rules out a blank or single-colour surface.
  std::string png = tmp.path() + "/shot.png";
  bool saved = false;
  Error save_error;
  shown_->window()->SaveSnapshot(png, [&](Error e) {
    save_error = e;
    saved = true;
  });
  // Up to 2000 pumps for the snapshot callback.
  for (int i = 0; i < 2000 && !saved; ++i) platform::PumpMainLoop();
  ASSERT_TRUE(saved);
  ASSERT_FALSE(save_error.failed()) << save_error.text();
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), 1040);
  std::set<uint32_t> colours;
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < cairo_image_surface_get_height(s); y += 3) {
    for (int x = 0; x < cairo_image_surface_get_width(s); x += 3) {
      colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4));
    }
  }
  cairo_surface_destroy(s);
  EXPECT_GT(colours.size(), 4u);
}

TEST_F(WindowInner, TwentyParallelCallsAllAnswer) {
  // Twenty calls in flight at once; each answer must carry the version, in order, as a JSON array
  // of 20 strings.
  OpenWindow(RealAgent());
  ASSERT_TRUE(WaitInPage("document.body.dataset.drawn"));
  auto r =
      Run("const all = await Promise.all(Array.from({length: 20}, () => App.State()));"
          "return all.map((s) => s.version);");
  ASSERT_TRUE(r.ok()) << r.error().text();
  Json want = Json::array();
  for (int i = 0; i < 20; ++i) want.push_back("1.2.1");
  EXPECT_EQ(*r, DumpJson(want));
}

TEST_F(WindowInner, AgentKilledBetweenCallsIsStartedAgainOnce) {
  OpenWindow(RealAgent());
  ASSERT_TRUE(WaitInPage("document.body.dataset.drawn"));
  // After the agent is killed, the next App.State must start a new one: starts_ becomes 2 and
  // ajan.json holds a different pid.
  int first = AgentPid();
  ASSERT_GT(first, 0);
  KillAgent();
  auto r = Run("return (await App.State()).version;");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "\"1.2.1\"");
  EXPECT_EQ(starts_, 2);
  EXPECT_NE(AgentPid(), first);
}

TEST_F(WindowInner, BadCallsFromThePageAreRefused) {
  OpenWindow(RealAgent());
  ASSERT_TRUE(WaitInPage("document.body.dataset.drawn"));
  // The first two calls post raw text past the App wrapper: an unknown method, then text that is
  // not JSON. The rest go through App with a string id, a login of 1 << 20 = 1,048,576 characters,
  // and an argument State does not take. Each must reject with its own message, and all five are
  // collected in order.
  auto r = Run(R"JS(
    const out = [];
    const attempt = async (f) => { try { await f(); out.push("ok"); } catch (e) { out.push(e.message); } };
    const post = (text) => window.webkit.messageHandlers.bridge.postMessage(text);
    await attempt(() => post('{"method":"Format","args":[]}'));
    await attempt(() => post('not json'));
    await attempt(() => App.SetRealtime("3", true));
    await attempt(() => App.Login("x".repeat(1 << 20), "p"));
    await attempt(() => App.State(1));
    return out;)JS");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(
      *r, DumpJson(
              Json{"Geçersiz çağrı: bilinmeyen işlem \"Format\"", "Geçersiz çağrı: istek okunamadı",
                   "Geçersiz çağrı: App.SetRealtime için id bir tam sayı olmalı",
                   "Geçersiz çağrı: istek çok büyük", "Geçersiz çağrı: App.State 0 değer bekler"}));
}

TEST_F(WindowInner, PageCannotLeaveNorOpenWindowsNorRunInjectedMarkup) {
  // No agent is needed: only the page and its host's rules are exercised.
  OpenWindow(AgentLauncher{});
  ASSERT_TRUE(WaitInPage("document.getElementById('app')"));
  // Injected markup: the policy stops inline handlers.
  auto injected =
      Run("document.getElementById('app').insertAdjacentHTML('beforeend', "
          "'<img src=x onerror=\"window.ran = 1\"><div onclick=\"window.ran = 2\" id=t></div>');"
          "document.getElementById('t').click();"
          "await new Promise((r) => setTimeout(r, 300));"
          "return window.ran === undefined;");
  // The image's onerror and the div's onclick would each set window.ran; after the click and 300
  // ms, undefined means neither inline handler ran.
  ASSERT_TRUE(injected.ok()) << injected.error().text();
  EXPECT_EQ(*injected, "true");
  // Opening another window must be refused, which window.open reports as null.
  EXPECT_EQ(*Run("return window.open('https://example.com/') === null;"), "true");
  // Navigation to an outside address and a click on a file: link must both leave the window at
  // kPageAddress after 500 ms of pumping.
  ASSERT_TRUE(Run("location.href = 'https://example.com/'; return 1;").ok());
  Pump(500ms);
  EXPECT_EQ(shown_->window()->CurrentAddress(), platform::kPageAddress);
  ASSERT_TRUE(Run("const a = document.createElement('a'); a.href = 'file:///etc/passwd';"
                  "document.body.append(a); a.click(); return 1;")
                  .ok());
  Pump(500ms);
  EXPECT_EQ(shown_->window()->CurrentAddress(), platform::kPageAddress);
  // A file the page does not have is refused, not looked for elsewhere.
  EXPECT_EQ(*Run("try { await fetch('app://ui/../../etc/passwd'); return 'read'; }"
                 " catch (e) { return 'refused'; }"),
            "\"refused\"");
  // The page survived the attempts with App still in place.
  EXPECT_TRUE(WaitInPage("typeof App.State === 'function'"));
}

// A fake desktop service of tests/fakes/ on the session bus: `script`
// owns `name`, logs each call as a JSON line and reads its answer from a
// file.
class FakeBusService {
 public:
  // The script runs in the background through a shell that echoes its pid, read from the first
  // line popen returns. The constructor then waits up to 200 × 20 ms = 4 s for the bus name to
  // gain an owner. Timing out is not reported; later calls then fail instead.
  FakeBusService(const std::string& dir, const std::string& script, const std::string& name)
      : log_(dir + "/" + script + ".log"), answer_(dir + "/" + script + ".answer") {
    std::string cmd = "FAKE_LOG='" + log_ + "' FAKE_ANSWER='" + answer_ +
                      "' exec /usr/bin/python3 '" + std::string(VELMORA_SOURCE_DIR) +
                      "/tests/fakes/" + script + "' & echo $!";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[32] = {};
    if (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
    if (p != nullptr) ::pclose(p);
    // Ready once the name is owned on the bus.
    std::string owned =
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:" +
        name + " 2>/dev/null | grep -q true";
    for (int i = 0; i < 200 && std::system(owned.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  // Stops the service only when a pid was read.
  ~FakeBusService() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  // Overwrites the answer file; the service reads it on its next call, so set it before the action
  // that opens a dialog.
  void Answer(const std::string& text) { std::ofstream(answer_) << text; }
  // One Json per log line; lines that do not parse are skipped.
  std::vector<Json> Calls() {
    std::vector<Json> out;
    std::stringstream in(testing::ReadAll(log_));
    for (std::string line; std::getline(in, line);) {
      auto j = ParseJson(line);
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }

 private:
  std::string log_, answer_;
  int pid_ = 0;
};

TEST_F(WindowInner, ShowInFolderAsksTheFileManager) {
  testing::TempDir tmp;
  FakeBusService manager(tmp.path(), "file_manager.py", "org.freedesktop.FileManager1");
  OpenWindow(AgentLauncher{});
  ASSERT_TRUE(WaitInPage("window.App"));
  std::string file = tmp.path() + "/kurtarma bilgisi.txt";
  std::ofstream(file) << "x";
  auto shown = Run("return await App.ShowInFolder(" + DumpJson(Json(file)) + ");");
  ASSERT_TRUE(shown.ok()) << shown.error().text();
  auto calls = manager.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["uris"], Json::array({"file://" + tmp.path() + "/kurtarma%20bilgisi.txt"}));
}

TEST_F(WindowInner, DialogsGoThroughTheDesktopPortal) {
  testing::TempDir tmp;
  FakeBusService portal(tmp.path(), "portal.py", "org.freedesktop.portal.Desktop");
  // A fake agent served on the data folder: /ping and /state answer with a version, and /kit
  // returns `kit` only for id 5, otherwise an error.
  const std::string kit = "Velmora Yedekleme kurtarma bilgileri\nParola: ğüşiöç İı\n";
  std::vector<control::Route> routes = {
      {"/ping",
       {},
       [](const Context&, const Json&) -> Result<control::Data> {
         return control::DataOf("1.2.1");
       }},
      {"/state",
       {},
       [](const Context&, const Json&) -> Result<control::Data> {
         return control::DataOf(Json{{"version", "1.2.1"}});
       }},
      {"/kit",
       {},
       [kit](const Context&, const Json& f) -> Result<control::Data> {
         if (control::IntField(f, "id") != 5) return Error::New("Hizmet bulunamadı.");
         return control::DataOf(kit);
       }},
  };
  // The data folder is made owner-only before serving on it.
  ASSERT_FALSE(platform::MakeDirsOwnerOnly(dirs_.data).failed());
  auto stop = control::Serve(dirs_.data, routes);
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  stops_.push_back(*stop);
  OpenWindow(AgentLauncher{});
  ASSERT_TRUE(WaitInPage("document.body.dataset.drawn"));

  // Folder pick.
  std::string chosen = tmp.path() + "/Seçilen klasör";
  // The folder pick returns the path the portal answers with.
  fs::create_directories(chosen);
  portal.Answer(chosen);
  auto picked = Run("return await App.PickFolder('Yedeklenecek klasörü seçin');");
  ASSERT_TRUE(picked.ok()) << picked.error().text() << " calls: " << Json(portal.Calls()).dump();
  EXPECT_EQ(*picked, DumpJson(Json(chosen)));

  // The kit replaces an older, world-readable file whole, owner-only.
  std::string path = tmp.path() + "/kit.txt";
  // The old file is longer than the kit and readable by others, so a partial overwrite or kept
  // mode would show in the checks below.
  std::ofstream(path) << "old kit that is longer than the new one, much longer, really";
  ::chmod(path.c_str(), 0644);
  portal.Answer(path);
  auto saved = Run("return await App.SaveRecoveryKit(5);");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(*saved, DumpJson(Json(path)));
  // The written file is the UTF-8 byte order mark (EF BB BF) followed by the kit, with no trace of
  // the older content.
  EXPECT_EQ(testing::ReadAll(path), "\xEF\xBB\xBF" + kit);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Permission bits must be 0600 even though the replaced file was 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Cancelled: nothing written, no error.
  portal.Answer("");
  // An empty answer is a cancelled dialog: the call resolves to "" and the folder holds as many
  // entries as before.
  auto before = std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator());
  auto cancelled = Run("return await App.SaveRecoveryKit(5);");
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().text();
  EXPECT_EQ(*cancelled, "\"\"");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), before);
  // An agent error comes before any dialog.
  auto missing = Run("try { await App.SaveRecoveryKit(6); } catch (e) { return e.message; }");
  // Id 6 fails at the agent, so no dialog opens for it.
  EXPECT_EQ(*missing, "\"Hizmet bulunamadı.\"");

  // Three dialogs in order: the folder pick, the save, and the cancelled save.
  auto calls = portal.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["call"], "OpenFile");
  EXPECT_EQ(calls[0]["title"], "Yedeklenecek klasörü seçin");
  EXPECT_EQ(calls[0]["options"]["directory"], true);
  // The suggested name carries today's local date, zero-padded: month 3 and day 7 become "-03-07".
  Time::Civil today = Time::Now().ToLocalCivil();
  char name[64];
  std::snprintf(name, sizeof name, "Velmora-Yedekleme-Kurtarma-%04d-%02d-%02d.txt", today.year,
                today.month, today.day);
  EXPECT_EQ(calls[1]["call"], "SaveFile");
  EXPECT_EQ(calls[1]["title"], "Kurtarma bilgilerini kaydet");
  EXPECT_EQ(calls[1]["options"]["current_name"], name);
  EXPECT_EQ(calls[1]["options"]["filters"][0][0], "Metin dosyası");
}

// The executable itself: its window's page starts the agent; a second
// start hands over to the first window and ends.
TEST_F(WindowInner, SecondStartShowsTheFirstWindowAndEnds) {
  auto start = [] {
    // The child execs the program with a file argument, exiting with 127 only if exec fails.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(kProgram.c_str(), kProgram.c_str(), "/some/file", nullptr);
      ::_exit(127);
    }
    return pid;
  };
  pid_t first = start();
  ASSERT_GT(first, 0);
  // The page's first call started an agent: the window runs and shows the page.
  for (int i = 0; i < 400 && AgentPid() == 0; ++i) std::this_thread::sleep_for(25ms);
  // Up to 400 × 25 ms = 10 s for ajan.json to name an agent, which shows the first window's page
  // has made its first call.
  ASSERT_GT(AgentPid(), 0);
  pid_t second = start();
  int status = -1;
  // Up to 10 s for the second start to exit on its own; it must exit 0 while the first is still
  // running.
  for (int i = 0; i < 400 && ::waitpid(second, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The first instance is then ended with SIGTERM and reaped, so no window outlives the test.
  EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first window is still open";
  ::kill(first, SIGTERM);
  ::waitpid(first, &status, 0);
}

TEST_F(WindowInner, MachineTextKeepsTheCLocaleUnderATurkishOne) {
  // The toolkit is up under LANG=tr_TR.UTF-8 in this process, and that
  // locale exists here (else the test would prove nothing).
  ASSERT_STREQ(std::getenv("LANG"), "tr_TR.UTF-8");
  // Proves the Turkish locale is installed; without it the checks below would pass trivially.
  locale_t tr = ::newlocale(LC_ALL_MASK, "tr_TR.UTF-8", nullptr);
  ASSERT_NE(tr, locale_t(0));
  ::freelocale(tr);
  // Under a Turkish locale the decimal separator is a comma and 'i' uppercases to dotted İ; each
  // check passes only if the process still formats and parses in the C locale.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 3.3);
  EXPECT_STREQ(buf, "3.3");
  EXPECT_EQ(std::toupper('i'), 'I');
  EXPECT_EQ(BytesToString(1500), "1.5 KB");
  EXPECT_EQ(std::strtod("3.25", nullptr), 3.25);
  // S3 signs header names in lower case, whatever the user's language.
  tavro::blob::s3::SigningRequest req;
  // The header names contain "I"; lowercasing them by Turkish rules would give dotless ı, and the
  // signed-headers line must be plain ASCII lowercase.
  req.method = "GET";
  req.path = "/b/k";
  req.headers = {{"Host", "127.0.0.1"}, {"X-Amz-Date", "20260101T000000Z"}, {"X-Amz-Meta-Id", "I"}};
  req.payload_hash = "UNSIGNED-PAYLOAD";
  std::string canonical = tavro::blob::s3::CanonicalRequest(req);
  EXPECT_NE(canonical.find("\nhost;x-amz-date;x-amz-meta-id\n"), std::string::npos) << canonical;
}

// A customer's first steps in the real window against the real agent, the
// panel emulator and s3rver (behind the proxy that plays the provider's
// per-device keys): sign in, set up a managed service, choose a folder,
// back up, browse the new version and restore a file, comparing its bytes.
// Runs last: it leaves a signed-in agent's settings, which it removes.
TEST_F(WindowInner, CustomerBacksUpAndRestoresAFileThroughThePage) {
  std::string why;
  auto s3 = testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  if (!s3) GTEST_SKIP() << why;
  auto proxy = testing::FaultProxy::Start(s3->port(), &why);
  ASSERT_TRUE(proxy) << why;
  Json config = Json::parse(R"({
    "accounts": [{"email": "ayse@example.com", "password": "gizli parola", "name": "Ayşe Yılmaz"}]})");
  config["services"].push_back(Json{{"id", 7},
                                    {"owner", "ayse@example.com"},
                                    {"name", "Ofis yedeği"},
                                    {"key_mode", "managed"},
                                    {"endpoint", "http://" + proxy->endpoint()},
                                    {"region", "us-east-1"},
                                    {"bucket", s3->bucket()},
                                    {"prefix", "hizmet-7/"}});
  auto emu = testing::EmulatorProcess::Start(config.dump());
  ASSERT_TRUE(emu.ok()) << emu.error().text();
  testing::EmulatorProcess& panel = **emu;
  // The proxy asks the emulator to accept or refuse each per-device key.
  proxy->SetKeyGate([&panel](const std::string& key) { return panel.JudgeKey(key); });
  // The agent this window starts talks to the emulator.
  ::setenv("VELMORA_PANEL_URL", panel.BaseUrl().c_str(), 1);
  // The real agent spawned by the window inherits VELMORA_PANEL_URL.
  testing::TempDir tmp;
  FakeBusService portal(tmp.path(), "portal.py", "org.freedesktop.portal.Desktop");
  // `cleanup` runs from Guard's destructor, so it runs on every exit, including ASSERT returns. It
  // closes the window, kills the agent, removes the key gate and the variable, deletes secrets for
  // ids 0 and 7, and removes the data and cache folders.
  auto cleanup = [&] {
    shown_.reset();
    for (int i = 0; i < 20; ++i) platform::PumpMainLoop();
    KillAgent();
    proxy->SetKeyGate(nullptr);
    ::unsetenv("VELMORA_PANEL_URL");
    for (const char* name : {"token", "s3", "parola"}) {
      for (int64_t id : {int64_t{0}, int64_t{7}}) store::DelSecret(name, id);
    }
    std::error_code ec;
    fs::remove_all(dirs_.data, ec);
    fs::remove_all(dirs_.cache, ec);
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{cleanup};

  // Helpers return "" or the script error, page text for failure messages, and a wait for text to
  // appear.
  auto click = [&](const std::string& selector) {
    auto r = Run("document.querySelector(" + Json(selector).dump() + ").click(); return 1;");
    return r.ok() ? std::string() : r.error().text();
  };
  auto page_text = [&] {
    auto r = Run("return document.getElementById('app').innerText;");
    return r.ok() ? *r : r.error().text();
  };
  auto shows = [&](const std::string& text) {
    return WaitInPage("document.getElementById('app').innerText.includes(" + Json(text).dump() +
                      ")");
  };

  // Signs in by filling the form and submitting it as a user would.
  OpenWindow(RealAgent());
  ASSERT_TRUE(WaitInPage("document.body.dataset.screen === 'signin'"));
  ASSERT_TRUE(Run(R"JS(
    document.querySelector("input[name=email]").value = "ayse@example.com";
    document.querySelector("input[name=password]").value = "gizli parola";
    document.querySelector("form[data-action=login]").requestSubmit();
    return 1;)JS")
                  .ok());
  ASSERT_TRUE(shows("Hoş geldiniz, Ayşe"));
  ASSERT_TRUE(WaitInPage("document.querySelector('button[data-action=setup]')"));
  EXPECT_EQ(click("button[data-action=setup]"), "");
  // A new repository: the recommended choice is the panel keeping the password.
  ASSERT_TRUE(
      WaitInPage("document.querySelector('form[data-action=setup-new], [data-toast]')", 60s))
      << page_text();
  // First up to 60 s for either the form or a toast, then 1 s for the form alone, so a toast error
  // fails quickly with the page's text.
  ASSERT_TRUE(WaitInPage("document.querySelector('form[data-action=setup-new]')", 1s))
      << page_text();
  ASSERT_TRUE(
      Run("document.querySelector('form[data-action=setup-new]').requestSubmit(); return 1;").ok());
  ASSERT_TRUE(shows("şifreleme parolanızı Velmora güvenle saklıyor")) << page_text();
  EXPECT_EQ(click("button[data-action=setup-finish]"), "");
  ASSERT_TRUE(WaitInPage("document.querySelector('[data-screen=folders]')")) << page_text();

  // The folder's one file is what the restore must bring back byte for byte.
  std::string folder = tmp.path() + "/Belgeler";
  fs::create_directories(folder);
  std::ofstream(folder + "/rapor.txt") << "ilk yedek";
  // The answer is set before the click because the click opens the folder dialog.
  portal.Answer(folder);
  EXPECT_EQ(click("button[data-action=folder-add]"), "");
  ASSERT_TRUE(shows(folder)) << page_text();
  EXPECT_EQ(click("[data-view=overview]"), "");
  ASSERT_TRUE(shows("İlk yedek bekleniyor")) << page_text();
  // App.State must then show one ready, managed service with exactly that folder.
  EXPECT_TRUE(WaitInPage("document.querySelector('button[data-action=backup]:not([disabled])')"));
  auto state = Run("return await App.State();");
  ASSERT_TRUE(state.ok());
  Json s = Json::parse(*state);
  ASSERT_EQ(s["services"].size(), 1u);
  EXPECT_EQ(s["services"][0]["ready"], true);
  EXPECT_EQ(s["services"][0]["managed"], true);
  EXPECT_EQ(s["services"][0]["folders"], Json::array({folder}));

  // Back up, then see the version in the restore view and restore the file
  // into another folder: the same bytes come back.
  EXPECT_EQ(click("button[data-action=backup]"), "");
  ASSERT_TRUE(shows("Yedekleme tamamlandı.")) << page_text();
  ASSERT_TRUE(shows("Yedekleriniz güncel")) << page_text();
  EXPECT_EQ(click("[data-view=restore]"), "");
  ASSERT_TRUE(WaitInPage(
      "document.querySelector('button[data-action=restore-ask][data-path=\"rapor.txt\"]')", 60s))
      << page_text();
  // The newest snapshot is preselected in the restore view.
  EXPECT_TRUE(WaitInPage(
      "document.querySelector('select[data-action=restore-snap]').selectedOptions[0].textContent"
      ".endsWith('(en son)')"));
  EXPECT_EQ(click("button[data-action=restore-ask][data-path=\"rapor.txt\"]"), "");
  ASSERT_TRUE(WaitInPage("document.querySelector('[data-dialog=restore]')"));
  EXPECT_TRUE(shows("“rapor.txt” geri yüklensin"));
  EXPECT_TRUE(shows(folder + "/rapor.txt"));  // its own place, preselected
  // The dialog offers the file's own place first; choosing "other" opens the portal, which answers
  // with `target`.
  std::string target = tmp.path() + "/Geri";
  fs::create_directories(target);
  portal.Answer(target);
  EXPECT_EQ(click("[data-dialog] input[value=other]"), "");
  ASSERT_TRUE(
      Run("document.querySelector('form[data-action=restore-go]').requestSubmit(); return 1;")
          .ok());
  ASSERT_TRUE(WaitInPage("document.querySelector('[data-dialog=restored]')", 60s)) << page_text();
  EXPECT_TRUE(shows("Geri yükleme tamamlandı"));
  std::string restored;
  // Searches `target` recursively for rapor.txt and keeps the last match's contents.
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    if (e.path().filename() == "rapor.txt") restored = testing::ReadAll(e.path().string());
  }
  EXPECT_EQ(restored, "ilk yedek");
}

}  // namespace
}  // namespace velmora::ui
