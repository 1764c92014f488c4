/*
 * Runs a throw-away Ceph cluster for tests and talks to its S3 gateway. Start checks that the
 * tools exist and writes a config file and a bash script into a fresh temporary folder. It then
 * runs the script, which brings up the monitor, the OSD, the gateway's pools, a test user and the
 * extra storage class before the gateway itself. Only after that succeeds does Start create the
 * HTTP client that Call uses. Call signs each request with SigV4 under the fixed test keys;
 * CreateBucket builds on it. Stop finds the daemons through the PID files they leave in the run
 * folder, and the destructor runs Stop and then deletes the folder.
 */
#include "tavro/blob/s3/testing/ceph_rgw.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/result.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "common/time.h"
#include "tavro/blob/s3/sigv4.h"

namespace tavro::blob::s3::testing {

namespace fs = std::filesystem;
using velmora::Error;
using velmora::StrCat;

namespace {

int Shell(const std::string& cmd) {
  // std::system returns a wait status: the exit code is returned when the shell exited normally,
  // and -1 when it was killed by a signal.
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A missing or unreadable file yields an empty string, which Stop relies on to skip daemons that
// never started.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cluster's set-up, run by bash: DIR MONPORT. Daemons fork themselves
// and leave PID files in DIR/run. Each wait is bounded.
constexpr const char* kStartScript = R"SH(
set -e
D=$1; MONPORT=$2
C="ceph -c $D/ceph.conf --connect-timeout 20"
A="radosgw-admin -c $D/ceph.conf -n client.admin"
wait_for() {  # command, tries (0.2 s apart), what
  for i in $(seq 1 "$2"); do
    if eval "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "$3 did not come up" >&2
  return 1
}
FSID=$(sed -n 's/^fsid = //p' "$D/ceph.conf")
monmaptool --create --fsid "$FSID" --addv a "[v2:127.0.0.1:$MONPORT]" "$D/monmap" >/dev/null
ceph-mon --mkfs -i a --monmap "$D/monmap" -c "$D/ceph.conf"
ceph-mon -i a -c "$D/ceph.conf"
wait_for "$C mon stat" 300 "the monitor"
OSD_UUID=$(cat /proc/sys/kernel/random/uuid)
$C osd new "$OSD_UUID" >/dev/null
ceph-osd --mkfs -i 0 --osd-uuid "$OSD_UUID" -c "$D/ceph.conf" >/dev/null 2>&1
ceph-osd -i 0 -c "$D/ceph.conf"
wait_for "$C osd dump | grep -q '^osd.0 up'" 600 "the OSD"
for p in .rgw.root default.rgw.control default.rgw.meta default.rgw.log \
         default.rgw.buckets.index default.rgw.buckets.data default.rgw.buckets.non-ec; do
  ($C osd pool create "$p" 8 8 && $C osd pool application enable "$p" rgw) >/dev/null 2>&1 &
done
wait
$A user create --uid test --display-name test --access-key "$3" --secret-key "$4" >/dev/null
$A zonegroup placement add --rgw-zonegroup default --placement-id default-placement \
   --storage-class "$5" >/dev/null
$A zone placement add --rgw-zone default --placement-id default-placement \
   --storage-class "$5" --data-pool default.rgw.buckets.data >/dev/null
radosgw -n client.rgw -c "$D/ceph.conf"
wait_for "curl -s -o /dev/null http://127.0.0.1:$6/" 600 "the gateway"
)SH";

std::string AmzDateNow() {
  // Truncates now to whole seconds and keeps "YYYY-MM-DDTHH:MM:SS" from the RFC 3339 text.
  // Dropping dashes and colons and adding "Z" gives the "YYYYMMDDTHHMMSSZ" form that SigV4 needs.
  std::string r = velmora::Time::FromUnixSeconds(velmora::Time::Now().UnixSeconds()).Rfc3339Utc();
  std::string out;
  for (char c : r.substr(0, 19)) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out + "Z";
}

}  // namespace

std::unique_ptr<CephRgw> CephRgw::Start(std::string* why) {
  for (const char* tool :
       {"ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "monmaptool", "ceph", "curl"}) {
    // Tools are checked in order and the first one missing is named in `why`; nothing is created
    // before all are found.
    if (Shell(StrCat("command -v ", tool, " >/dev/null 2>&1")) != 0) {
      *why = StrCat(tool,
                    " is not installed (Debian packages ceph-mon ceph-osd radosgw ceph-common "
                    "curl)");
      return nullptr;
    }
  }
  std::random_device rd;
  std::unique_ptr<CephRgw> c(new CephRgw());
  c->dir_ = (fs::temp_directory_path() / StrCat("ceph-rgw-", rd(), rd())).string();
  // The monitor port is in [20000, 39999]; the gateway port lies 1 to 19000 above it, so the two
  // never collide and the gateway stays at or below 58999.
  int mon_port = 20000 + static_cast<int>(rd() % 20000);
  c->port_ = mon_port + 1 + static_cast<int>(rd() % 19000);
  // These are the folders the config below points the daemons at.
  for (const char* sub : {"run", "log", "mon", "osd", "rgw"})
    fs::create_directories(fs::path(c->dir_) / sub);
  std::string d = c->dir_;
  // The fsid is cut to 36 characters to drop the newline of the kernel's uuid file. The temporary
  // stream closes, and so flushes, at the end of this statement, before the script reads the file.
  std::ofstream(fs::path(d) / "ceph.conf") << StrCat(
      "[global]\n"
      "fsid = ",
      ReadFile("/proc/sys/kernel/random/uuid").substr(0, 36), "\n",
      "mon host = v2:127.0.0.1:", mon_port, "\n",
      "mon initial members = a\n"
      "public addr = 127.0.0.1\n"
      "ms bind msgr1 = false\n"
      "auth cluster required = none\n"
      "auth service required = none\n"
      "auth client required = none\n"
      // Without it the gateway waits minutes in authentication.
      "ms mon client mode = crc\n"
      "ms mon service mode = crc secure\n"
      "ms mon cluster mode = crc secure\n"
      "run dir = ",
      d, "/run\n", "admin socket = ", d, "/run/$name.asok\n", "pid file = ", d, "/run/$name.pid\n",
      "log file = ", d, "/log/$name.log\n",
      "osd pool default size = 1\n"
      "osd pool default min size = 1\n"
      "osd pool default pg num = 8\n"
      "osd pool default pgp num = 8\n"
      "osd pool default pg autoscale mode = off\n"
      "osd crush chooseleaf type = 0\n"
      "mon allow pool size one = true\n"
      "mon warn on pool no redundancy = false\n"
      "[mon]\n"
      "mon data = ",
      d, "/mon\n",
      "paxos propose interval = 0.01\n"
      "paxos min wait = 0.01\n"
      "[osd]\n"
      "osd data = ",
      d, "/osd\n",
      "osd objectstore = memstore\n"
      "memstore device bytes = 2147483648\n"
      "osd memory target = 1073741824\n"
      "[client.rgw]\n"
      "rgw frontends = beast endpoint=127.0.0.1:",
      c->port_, "\n", "rgw data = ", d, "/rgw\n", "rgw dns name = 127.0.0.1\n");
  std::ofstream(fs::path(d) / "start.sh") << kStartScript;
  // Positional arguments are, in order, the folder, the monitor port, the access key, the secret
  // key (quoted for its "/", "+" and "="), the storage class and the gateway port, matching $1..$6
  // in the script.
  std::string cmd =
      StrCat("bash '", d, "/start.sh' '", d, "' ", mon_port, " ", kAccessKey, " '", kSecretKey,
             "' ", kExtraStorageClass, " ", c->port_, " >'", d, "/start.log' 2>&1");
  if (Shell(cmd) != 0) {
    // The log is read here because returning null destroys `c`, whose destructor deletes the
    // folder and the log with it; only the last 600 characters are kept.
    std::string log = ReadFile(fs::path(d) / "start.log");
    if (log.size() > 600) log = log.substr(log.size() - 600);
    *why = StrCat("the Ceph cluster did not start: ", log);
    return nullptr;  // the destructor stops whatever did start
  }
  // Created only on success, so Call needs an instance that Start returned.
  c->http_ = std::make_unique<HttpClient>(HttpOptions{});
  return c;
}

CephRgw::~CephRgw() {
  Stop();
  std::error_code ec;
  // Skips removal when no folder was ever set.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void CephRgw::Stop() {
  // Gateway first, then the OSD, then the monitor; each by its own PID.
  for (const char* name : {"client.rgw", "osd.0", "mon.a"}) {
    fs::path pid_file = fs::path(dir_) / "run" / StrCat(name, ".pid");
    std::string pid = std::string(velmora::TrimSpace(ReadFile(pid_file)));
    // A missing, empty or non-numeric PID file means that daemon is skipped, so nothing but digits
    // reaches the kill command.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    Shell(StrCat("kill ", pid, " 2>/dev/null"));
    // Waits up to 100 polls of 100 ms (about 10 s) for the process to exit after the plain kill;
    // kill -0 only tests whether the process still exists.
    for (int i = 0; i < 100 && Shell(StrCat("kill -0 ", pid, " 2>/dev/null")) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Sent whether or not the process already exited; its error output is discarded.
    Shell(StrCat("kill -9 ", pid, " 2>/dev/null"));
  }
}

std::string CephRgw::endpoint() const { return StrCat("127.0.0.1:", port_); }

Options CephRgw::MakeOptions(const std::string& bucket, const std::string& prefix) const {
  Options o;
  o.bucket_name = bucket;
  o.endpoint = endpoint();
  o.prefix = prefix;
  o.do_not_use_tls = true;
  o.access_key_id = kAccessKey;
  o.secret_access_key = kSecretKey;
  // The region matches the one Call signs with.
  o.region = "us-east-1";
  return o;
}

Error CephRgw::Call(const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> query,
                    std::vector<std::pair<std::string, std::string>> headers,
                    const std::string& body, HttpResponse* resp) {
  // `bytes` is a view of `body` and lives until Do returns within this call.
  velmora::gather::Bytes bytes = velmora::gather::Bytes::FromView(body);
  SigningRequest sig;
  sig.method = method;
  sig.path = path;
  sig.query = query;
  sig.headers = headers;
  std::string amz_date = AmzDateNow();
  sig.payload_hash = velmora::Sha256Hex(body);
  // host, x-amz-date and x-amz-content-sha256 are appended before signing, so they are among the
  // signed headers along with the caller's own.
  sig.headers.emplace_back("host", endpoint());
  sig.headers.emplace_back("x-amz-date", amz_date);
  sig.headers.emplace_back("x-amz-content-sha256", sig.payload_hash);
  SigningKeyPair keys{kAccessKey, kSecretKey, ""};
  HttpRequest req;
  req.method = method;
  // The URL path and query are built with the same UriEncode and CanonicalQuery that the signer
  // uses, so the gateway sees exactly the text that was signed.
  req.url = StrCat("http://", endpoint(), UriEncode(path, true));
  std::string q = CanonicalQuery(query);
  if (!q.empty()) req.url += "?" + q;
  for (const auto& h : sig.headers) {
    // host is signed but left out of the headers sent.
    if (h.first != "host") req.headers.push_back(h);
  }
  req.headers.emplace_back("Authorization",
                           AuthorizationHeader(sig, keys, amz_date, "us-east-1", "s3"));
  // A body is sent only for PUT and POST, but its hash is signed for every method.
  if (method == "PUT" || method == "POST") req.body = &bytes;
  return http_->Do(velmora::Context::Background(), req, resp);
}

Error CephRgw::CreateBucket(const std::string& name, bool object_lock, bool versioned) {
  HttpResponse resp;
  std::vector<std::pair<std::string, std::string>> headers;
  if (object_lock) headers.emplace_back("x-amz-bucket-object-lock-enabled", "true");
  // The same `resp` is reused for both requests; a non-200 status is turned into an error carrying
  // the response body.
  RETURN_IF_ERROR(Call("PUT", "/" + name, {}, headers, "", &resp));
  if (resp.status != 200)
    return Error::New(StrCat("creating bucket ", name, ": HTTP ", resp.status, " ", resp.body));
  if (versioned) {
    RETURN_IF_ERROR(
        Call("PUT", "/" + name, {{"versioning", ""}}, {},
             "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>", &resp));
    if (resp.status != 200)
      return Error::New(
          StrCat("enabling versioning on ", name, ": HTTP ", resp.status, " ", resp.body));
  }
  return Error();
}

velmora::Error CephRgw::Admin(const std::string& args) {
  // `args` goes to the shell unquoted, so its words split into separate arguments; all output is
  // discarded.
  const std::string command =
      "radosgw-admin -c '" + dir_ + "/ceph.conf' -n client.admin " + args + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  // Any non-zero wait status counts as failure, including death by a signal.
  if (status != 0) return velmora::Error::New("radosgw-admin " + args + " failed");
  return velmora::Error();
}

}  // namespace tavro::blob::s3::testing
