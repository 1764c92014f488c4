// A warm open of a connected service repository through the adapter: a
// repository in s3rver (behind the counting loopback proxy) with 100 index
// blobs, opened again and again from its connection file after a first open
// filled the caches. Prints the median time of an open (goal: under 100 ms)
// and the requests one open makes, listings apart. The connection's S3
// secret lives in the Secret Service: run it in a session with a keyring,
// as scripts/test.sh does.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "adapter/repo.h"
#include "common/random.h"
#include "common/strings.h"
#include "process_measure.h"
#include "testing/fault_proxy.h"
#include "testing/s3rver.h"
#include "testing/temp_dir.h"

int main() {
  constexpr int kIndexBlobs = 100, kOpens = 15;
  using velmora::Context;
  Context ctx = Context::Background();
  std::string why;
  auto server = velmora::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  if (!server) {
    std::fprintf(stderr, "s3rver: %s\n", why.c_str());
    return 1;
  }
  auto proxy = velmora::testing::FaultProxy::Start(server->port(), &why);
  if (!proxy) {
    std::fprintf(stderr, "proxy: %s\n", why.c_str());
    return 1;
  }
  velmora::testing::TempDir tmp;
  const velmora::adapter::Paths paths{tmp.path() + "/depolar", tmp.path() + "/cache"};
  velmora::adapter::Target t;
  t.service_id = 1;
  t.endpoint = "http://" + proxy->endpoint();
  t.region = "us-east-1";
  t.bucket = server->bucket();
  t.prefix = "bench/";
  t.access_key = velmora::testing::S3rver::kAccessKey;
  t.secret_key = velmora::testing::S3rver::kSecretKey;
  t.hostname = "bench";
  t.username = "bench";
  const std::string password = "bench parolası";
  velmora::Error init = velmora::adapter::Init(ctx, paths, password, t);
  if (init.failed()) {
    std::fprintf(stderr,
                 "creating the repository failed (%s); a keyring must be reachable: run in "
                 "dbus-run-session with an unlocked gnome-keyring-daemon\n",
                 init.text().c_str());
    return 1;
  }
  {
    auto repo = velmora::adapter::Open(ctx, paths, password, t);
    bench::Die(repo.error(), "open");
    for (int i = 0; i < kIndexBlobs; ++i) {
      const std::string data = *velmora::RandomBytes(64);
      bench::Die(tavro::repo::WriteSession(
                     ctx, (*repo)->engine(), {},
                     [&](const Context& c, tavro::repo::Writer& w) -> velmora::Error {
                       return w.Contents()
                           .WriteContent(c, velmora::gather::Bytes::FromView(data), "", 0)
                           .error();
                     }),
                 "write");
    }
  }
  // The first open after the writes fills the caches.
  bench::Die(velmora::adapter::Open(ctx, paths, password, t).error(), "warm-up open");

  std::vector<double> ms;
  int gets = 0, heads = 0, lists = 0, puts = 0;
  for (int i = 0; i < kOpens; ++i) {
    proxy->ResetCount();
    auto began = bench::Clock::now();
    auto repo = velmora::adapter::Open(ctx, paths, password, t);
    ms.push_back(bench::Seconds(began) * 1000);
    bench::Die(repo.error(), "open");
    lists = proxy->Count("GET", "list-type=");
    gets = proxy->Count("GET") - lists;
    heads = proxy->Count("HEAD");
    puts = proxy->Count("PUT");
    bench::Die((*repo)->Close(ctx), "close");
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "warm adapter Open, %d index blobs in s3rver: median %.1f ms (min %.1f, max %.1f; goal < 100 "
      "ms)\n",
      kIndexBlobs, ms[ms.size() / 2], ms.front(), ms.back());
  std::printf("requests of one open: %d listings, %d GET, %d HEAD, %d PUT\n", lists, gets, heads,
              puts);
  return 0;
}
