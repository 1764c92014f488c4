/*
 * Tests Client against a cpp-httplib server that the fixture starts on a loopback port in a thread
 * of its own. LoopbackPort listeners are used for a port that refuses connections and one that
 * accepts but never replies. The tests check that transport failures carry their ErrorKind and
 * text and that an ended context fails a call with its own error. They also check how bodies are
 * routed to sinks and capped, that connections are reused, and which proxy settings apply.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "common/strings.h"
#include "testing/loopback_port.h"

namespace velmora::http {
namespace {

using testing::LoopbackPort;

// A GET of `url`, with whatever `change` sets.
Request To(std::string url, const std::function<void(Request&)>& change = {}) {
  // The change hook may adjust any field after the URL is set; an empty hook leaves a plain GET.
  Request r;
  r.url = std::move(url);
  if (change) change(r);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Greeting", "Merhaba");
      res.set_content("hello", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // kBig is 2 << 20, that is 2 MiB of 'b', well over the 1000-byte caps used below.
      res.set_content(std::string(kBig, 'b'), "application/octet-stream");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      // Replies "METHOD size body", so a test sees both the method curl used and the number of
      // bytes it sent.
      res.set_content(StrCat(req.method, " ", req.body.size(), " ", req.body), "text/plain");
    };
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    // Allows enough keep-alive requests that every call in the reuse test can share one
    // connection.
    server_.set_keep_alive_max_count(100);
    // A free port is picked and then served from a thread. The loop waits until the server is
    // running, so no request races its start.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // stop ends listen_after_bind so that the thread can be joined.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(std::string_view path) const { return StrCat("http://127.0.0.1:", port_, path); }

  static constexpr size_t kBig = 2 << 20;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HttpClientTest, TransportFailuresCarryTheirIdentity) {
  LoopbackPort closed(false), silent(true);
  ASSERT_NE(closed.port(), 0);
  ASSERT_NE(silent.port(), 0);
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    const ErrorKind* kind;
  } cases[] = {
      {"nothing listens", closed.Url(), {}, &kConnectionRefused},
      // Refused before any resolver is asked: no lookup leaves the machine.
      {"unknown host", "http://depo.velmora.invalid/", {}, &kHostNotFound},
      {"accepted and never answered", silent.Url(), std::chrono::milliseconds(200), &kTimedOut},
      {"not a TLS server", Url("/hello").replace(0, 4, "https"), {}, &kTlsFailure},
  };
  for (const Case& c : cases) {
    Client client;
    Request req = To(c.url);
    req.timeout = c.timeout;
    Reply reply;
    Error err = client.Do(Context::Background(), req, &reply);
    ASSERT_TRUE(err.failed()) << c.name;
    EXPECT_TRUE(err.Is(*c.kind)) << c.name << ": " << err.text();
    EXPECT_TRUE(IsUnreachable(err)) << c.name;
    EXPECT_FALSE(err.IsAny({&kCanceled, &kDeadlineExceeded})) << c.name;
    EXPECT_TRUE(StartsWith(err.text(), StrCat("GET ", c.url, ": "))) << err.text();
    // "GET " and ": " take 6 characters, so this shows that a non-empty detail follows the URL.
    EXPECT_GT(err.text().size(), c.url.size() + 6) << c.name;
  }
  // The exact text comes from Do's own refusal of .invalid names, before curl is called.
  Error host = Client().Do(Context::Background(), To("http://depo.velmora.invalid/")).error();
  EXPECT_EQ(host.text(),
            "GET http://depo.velmora.invalid/: Could not resolve host: depo.velmora.invalid");
}

TEST_F(HttpClientTest, AnEndedContextEndsTheCallWithItsOwnError) {
  LoopbackPort silent(true);
  ASSERT_NE(silent.port(), 0);
  Client client;
  Context root = Context::Background();

  // The silent port never answers, so only the 200 ms deadline ends the call. The result is the
  // bare kDeadlineExceeded, not a transport failure.
  auto [expiring, cancel_expiring] = root.WithTimeout(std::chrono::milliseconds(200));
  Error late = client.Do(expiring, To(silent.Url())).error();
  cancel_expiring();
  EXPECT_EQ(late.text(), kDeadlineExceeded.text);
  EXPECT_TRUE(late.Is(kDeadlineExceeded));
  EXPECT_FALSE(IsUnreachable(late));

  // The caller's deadline wins over a longer limit of the request.
  auto [shorter, cancel_shorter] = root.WithTimeout(std::chrono::milliseconds(200));
  Error capped =
      client.Do(shorter, To(silent.Url(), [](Request& r) { r.timeout = std::chrono::minutes(5); }))
          .error();
  cancel_shorter();
  EXPECT_TRUE(capped.Is(kDeadlineExceeded)) << capped.text();

  auto [cancelled, cancel] = root.WithCancel();
  // Cancels during the transfer; the progress callback sees the ended context and aborts.
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  Error stopped = client.Do(cancelled, To(silent.Url())).error();
  stopper.join();
  EXPECT_TRUE(stopped.Is(kCanceled)) << stopped.text();
  EXPECT_EQ(stopped.text(), kCanceled.text);

  // Already ended: nothing is sent.
  Client fresh;
  Error before = fresh.Do(cancelled, To(Url("/hello"))).error();
  EXPECT_TRUE(before.Is(kCanceled));
  EXPECT_EQ(fresh.ConnectionsOpened(), 0);
}

TEST_F(HttpClientTest, RepliesBodiesAndConnectionReuse) {
  Client client;
  Context ctx = Context::Background();

  auto hello = client.Do(ctx, To(Url("/hello")));
  ASSERT_TRUE(hello.ok()) << hello.error().text();
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello");
  EXPECT_EQ(hello->Header("x-greeting"), "Merhaba");
  // received counts the five body bytes.
  EXPECT_EQ(hello->received, 5);

  // A 2xx body goes to the sink; any other stays in the reply.
  gather::WriteBuffer sink;
  auto to_sink = client.Do(ctx, To(Url("/hello"), [&](Request& r) { r.sink = &sink; }));
  ASSERT_TRUE(to_sink.ok());
  EXPECT_EQ(sink.ToString(), "hello");
  EXPECT_EQ(to_sink->body, "");
  gather::WriteBuffer untouched;
  // A 404 with a sink set: the body lands in the reply and the sink stays empty.
  auto missing = client.Do(ctx, To(Url("/missing"), [&](Request& r) { r.sink = &untouched; }));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "<Error><Code>NoSuchKey</Code></Error>");
  EXPECT_EQ(untouched.ToString(), "");

  // "merhaba dünya" is 13 characters but 14 bytes in UTF-8, hence the 14 in the expected echoes.
  gather::Bytes payload = gather::Bytes::FromView("merhaba dünya");
  struct Method {
    const char* method;
    const gather::Bytes* body;
    std::string want;
  } methods[] = {
      {"POST", &payload, "POST 14 merhaba dünya"},
      {"PUT", &payload, "PUT 14 merhaba dünya"},
      {"PUT", nullptr, "PUT 0 "},
      {"DELETE", nullptr, "DELETE 0 "},
  };
  // A PUT with a null body still uploads zero bytes. A DELETE without a body goes as a custom
  // method.
  for (const Method& m : methods) {
    auto r = client.Do(ctx, To(Url("/echo"), [&](Request& r) {
                         r.method = m.method;
                         r.body = m.body;
                       }));
    ASSERT_TRUE(r.ok()) << m.method << ": " << r.error().text();
    EXPECT_EQ(r->body, m.want);
  }

  // Over the cap: read to the end and kept up to the cap, or cut there.
  auto capped = client.Do(ctx, To(Url("/big"), [](Request& r) { r.max_body = 1000; }));
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->body, std::string(1000, 'b'));
  // The body was read to its end: every byte is counted although only 1000 are kept.
  EXPECT_EQ(capped->received, static_cast<int64_t>(kBig));
  auto cut = client.Do(ctx, To(Url("/big"), [](Request& r) {
                         r.max_body = 1000;
                         r.partial_ok = true;
                       }));
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(1000, 'b'));
  // Cut at the cap, the transfer stops early, yet the call succeeds because the status had
  // arrived.
  EXPECT_LT(cut->received, static_cast<int64_t>(kBig));

  // Everything above went over one connection, except the cut transfer,
  // which gives its connection up.
  EXPECT_EQ(client.ConnectionsOpened(), 1);
  ASSERT_TRUE(client.Do(ctx, To(Url("/hello"))).ok());
  // The cut transfer ended with curl reporting a failure, so its handle and connection were
  // dropped and this call opens a second connection.
  EXPECT_EQ(client.ConnectionsOpened(), 2);
}

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // Remembers any previous value so the destructor can restore it, or unset the variable if there
  // was none.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // The name is not copied, so it must outlive the object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(HttpClientTest, ProxyFromTheEnvironmentOnlyWhenTheSystemsRulesApply) {
  LoopbackPort proxy(false);
  ASSERT_NE(proxy.port(), 0);
  // The proxy points at a listener that refuses connections, so any call routed through it fails
  // with kConnectionRefused.
  EnvVar http_proxy("http_proxy", StrCat("http://127.0.0.1:", proxy.port()));
  EnvVar no_proxy("no_proxy", "");
  EnvVar upper_no_proxy("NO_PROXY", "");

  // Options::Direct sets an empty CURLOPT_PROXY, so the environment's proxy is ignored and the
  // server answers.
  auto direct = Client(Options::Direct()).Do(Context::Background(), To(Url("/hello")));
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_EQ(direct->body, "hello");

  auto proxied = Client(Options()).Do(Context::Background(), To(Url("/hello")));
  ASSERT_TRUE(proxied.failed());
  EXPECT_TRUE(proxied.error().Is(kConnectionRefused)) << proxied.error().text();
}

}  // namespace
}  // namespace velmora::http
