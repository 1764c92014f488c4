/*
 * Tests Connect and Open end to end, against a filesystem storage in a temporary directory and
 * against an s3rver server whose secret key lives in a session keyring. The tests cover refused
 * connections leaving nothing behind, permissive cache loading, a second process reading what the
 * first wrote, moving the file and cache together, reading without caching file contents, and two
 * clients seeing each other's writes after a Refresh. Write and Read wrap one write session and
 * one fresh writer, so each test states only what it writes and expects to read back.
 */
#include "tavro/repo/connect.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tavro/blob/connection_info.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/s3/testing/s3rver_options.h"
#include "tavro/content/manager/errors.h"
#include "tavro/format/errors.h"
#include "tavro/repo/disconnect.h"
#include "tavro/repo/errors.h"
#include "tavro/repo/local_config_testing.h"
#include "tavro/repo/repository.h"
#include "testing/temp_dir.h"

namespace tavro::repo {
namespace {

namespace fs = std::filesystem;
using velmora::gather::Bytes;

// An empty fake environment, so variables of the process running the tests cannot change where
// files and caches go.
const Environment kNoEnvironment = testing::FakeEnvironment({});

// The id is captured by reference out of the session callback and returned only after WriteSession
// has finished without error.
Result<content::ID> Write(Repository& repo, const std::string& data) {
  content::ID id;
  RETURN_IF_ERROR(
      WriteSession(Context::Background(), repo, {}, [&](const Context& ctx, Writer& w) -> Error {
        ASSIGN_OR_RETURN(id, w.Contents().WriteContent(ctx, Bytes::FromView(data), "", 0));
        return Error();
      }));
  return id;
}

// Reads through a newly made writer, so a failure such as content not found comes back as the
// Result's error.
Result<std::string> Read(Repository& repo, const content::ID& id) {
  ASSIGN_OR_RETURN(auto w, repo.NewWriter(Context::Background(), {}));
  return w->Contents().GetContent(Context::Background(), id);
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterBackends();
    blob::filesystem::Options o;
    o.path = tmp_.path() + "/store";
    auto s = blob::filesystem::FilesystemStorage::New(ctx_, o, true);
    ASSERT_TRUE(s.ok());
    storage_ = *s;
  }

  // The cache sits under conn beside the config file. The content cache size is 64 << 20 =
  // 67108864 bytes, which is positive, so Connect records caching.
  ConnectOptions Options() {
    ConnectOptions o;
    o.caching.cache_directory = tmp_.path() + "/conn/cache";
    o.caching.content_cache_size_bytes = 64 << 20;
    return o;
  }

  Context ctx_ = Context::Background();
  velmora::testing::TempDir tmp_;
  blob::StoragePtr storage_;
  // This initialiser can use tmp_ because members are initialised in declaration order and tmp_ is
  // declared first.
  const std::string file_ = tmp_.path() + "/conn/repo.config";
};

TEST_F(ConnectTest, RefusedConnectionsLeaveNoFile) {
  // Before Initialize the storage holds no blobs, so Connect fails before any file is written.
  Error empty = Connect(ctx_, file_, storage_, "parola", Options(), {}, kNoEnvironment);
  EXPECT_TRUE(empty.Is(kNotInitialized)) << empty.text();
  EXPECT_EQ(empty.text(), "repository not initialized in the provided storage");
  EXPECT_FALSE(fs::exists(file_));

  ASSERT_TRUE(Initialize(ctx_, *storage_, {}, "parola").ok());
  // With a wrong password, Open fails after the file was written. The checks below show that
  // Disconnect then removed both the file and the cache directory.
  Error wrong = Connect(ctx_, file_, storage_, "yanlis", Options(), {}, kNoEnvironment);
  EXPECT_TRUE(wrong.Is(format::kInvalidPassword)) << wrong.text();
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/conn/cache")) << "nor a cache directory";
}

TEST_F(ConnectTest, PermissiveCacheLoadingOpensOnlyReadOnly) {
  constexpr std::string_view kRefused =
      "cannot write to repo connection with permissive cache loading";
  const std::string file = tmp_.path() + "/permissive.config";
  LocalConfig config;
  config.permissive_cache_loading = true;
  ASSERT_TRUE(WriteConfigFile(file, config).ok());
  // The file names no storage, and the variable is set, yet the permissive refusal is what comes
  // back.
  auto opened =
      Open(ctx_, file, "parola", {}, testing::FakeEnvironment({{kUpgradeLockVariable, "1"}}));
  ASSERT_TRUE(opened.failed());
  EXPECT_EQ(opened.error().text(), kRefused);

  ASSERT_TRUE(Initialize(ctx_, *storage_, {}, "parola").ok());
  ClientOptions client;
  client.permissive_cache_loading = true;
  // OpenStorage refuses a read-write client with permissive cache loading, and the same client
  // opens once read_only is set.
  auto writable = OpenStorage(ctx_, storage_, client, {}, file, "parola", {});
  ASSERT_TRUE(writable.failed());
  EXPECT_EQ(writable.error().text(), kRefused);
  client.read_only = true;
  auto read_only = OpenStorage(ctx_, storage_, client, {}, file, "parola", {});
  ASSERT_TRUE(read_only.ok()) << read_only.error().text();
  EXPECT_TRUE((*read_only)->Close(ctx_).ok());
}

TEST_F(ConnectTest, AnotherProcessReadsWhatTheFirstFlushed) {
  ASSERT_TRUE(Initialize(ctx_, *storage_, {}, "parola").ok());
  ASSERT_TRUE(Connect(ctx_, file_, storage_, "parola", Options(), {}, kNoEnvironment).ok());
  auto repo = Open(ctx_, file_, "parola", {}, kNoEnvironment);
  ASSERT_TRUE(repo.ok()) << repo.error().text();
  EXPECT_EQ((*repo)->client_options().description, "Repository in " + storage_->DisplayName());
  auto id = Write(**repo, "written by the first process");
  ASSERT_TRUE(id.ok()) << id.error().text();
  ASSERT_TRUE((*repo)->Close(ctx_).ok());

  // fork gives the second Open a fresh process that shares no memory state with the first. Exit
  // codes 2 and 3 tell a failed open apart from a failed or wrong read.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child ends with _exit, which runs no atexit handlers or static destructors in the copied
  // process.
  if (pid == 0) {
    auto again = Open(Context::Background(), file_, "parola", {}, kNoEnvironment);
    if (again.failed()) _exit(2);
    auto got = Read(**again, *id);
    _exit(got.ok() && *got == "written by the first process" ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(tmp_.path() + "/conn/cache/CACHEDIR.TAG"));
  EXPECT_TRUE(fs::exists(tmp_.path() + "/conn/cache/indexes"));

  // Disconnect removes the file and the whole cache, because the cache holds only engine
  // subdirectories and its tag. Open must fail afterwards.
  ASSERT_TRUE(Disconnect(ctx_, file_, {}, kNoEnvironment).ok());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/conn/cache"));
  EXPECT_TRUE(Open(ctx_, file_, "parola", {}, kNoEnvironment).failed());
}

TEST_F(ConnectTest, FileAndCacheMovedTogetherStillWork) {
  ASSERT_TRUE(Initialize(ctx_, *storage_, {}, "parola").ok());
  ASSERT_TRUE(Connect(ctx_, file_, storage_, "parola", Options(), {}, kNoEnvironment).ok());
  content::ID id;
  {
    auto repo = Open(ctx_, file_, "parola", {}, kNoEnvironment);
    ASSERT_TRUE(repo.ok());
    id = *Write(**repo, "moved");
  }
  // The cache directory was inside conn, so the rename moves the file and cache together.
  fs::rename(tmp_.path() + "/conn", tmp_.path() + "/elsewhere");
  auto repo = Open(ctx_, tmp_.path() + "/elsewhere/repo.config", "parola", {}, kNoEnvironment);
  ASSERT_TRUE(repo.ok()) << repo.error().text();
  auto got = Read(**repo, id);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "moved");
  // Open must still read the content after the move, and it must not recreate the directory at the
  // old place.
  EXPECT_FALSE(fs::exists(tmp_.path() + "/conn")) << "nothing was recreated at the old place";
}

TEST_F(ConnectTest, FileDataCanBeReadPastTheContentCache) {
  ASSERT_TRUE(Initialize(ctx_, *storage_, {}, "parola").ok());
  ASSERT_TRUE(Connect(ctx_, file_, storage_, "parola", Options(), {}, kNoEnvironment).ok());
  // Counts regular files under contents, skipping names that start with '.'. A missing directory
  // counts as 0.
  auto cached_items = [&] {
    int n = 0;
    const fs::path dir = tmp_.path() + "/conn/cache/contents";
    if (!fs::exists(dir)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // Skip the store's own bookkeeping file.
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') n++;
    }
    return n;
  };
  content::ID id;
  {
    auto repo = Open(ctx_, file_, "parola", {}, kNoEnvironment);
    ASSERT_TRUE(repo.ok());
    id = *Write(**repo, "read once");
  }
  OpenOptions once;
  // With cache_file_contents off, the read bypasses the content cache and the count stays 0. A
  // default Open, below, then caches the data.
  once.cache_file_contents = false;
  auto passing = Open(ctx_, file_, "parola", once, kNoEnvironment);
  ASSERT_TRUE(passing.ok()) << passing.error().text();
  EXPECT_EQ(*Read(**passing, id), "read once");
  EXPECT_EQ(cached_items(), 0);
  auto caching = Open(ctx_, file_, "parola", {}, kNoEnvironment);
  ASSERT_TRUE(caching.ok());
  EXPECT_EQ(*Read(**caching, id), "read once");
  EXPECT_GT(cached_items(), 0) << "by default the data is cached";
}

// --- Against s3rver, with the secret key in the real keyring of a private
// session.

TEST(RepoS3Keyring, Driver) {
  // Reruns this test binary in a private session with a keyring, filtered to RepoS3KeyringTest,
  // and expects an empty result.
  EXPECT_EQ(
      velmora::testing::RunSelfInSession(
          {.filter = "RepoS3KeyringTest.*", .marker = testing::kKeyringMarker, .keyring = true}),
      "");
}

class RepoS3KeyringTest : public testing::InKeyring {};

TEST_F(RepoS3KeyringTest, TwoClientsSeeEachOthersFlushedContents) {
  std::string why;
  auto server = velmora::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  // The test is skipped, with the reason, when the s3rver server cannot start.
  if (!server) GTEST_SKIP() << why;
  velmora::testing::TempDir tmp;
  Context ctx = Context::Background();
  auto storage =
      blob::s3::New(ctx, blob::s3::testing::S3rverOptions(*server, "repo/"), /*is_create=*/true);
  ASSERT_TRUE(storage.ok()) << storage.error().text();
  ASSERT_TRUE(Initialize(ctx, **storage, {}, "parola").ok());

  std::vector<std::unique_ptr<Repository>> clients;
  // Two clients, each with its own host name, config file and cache directory.
  for (std::string name : {"laptop", "desktop"}) {
    const std::string file = tmp.path() + "/" + name + ".config";
    ConnectOptions o;
    o.client.host_name = name;
    o.caching.cache_directory = tmp.path() + "/" + name + "-cache";
    o.caching.content_cache_size_bytes = 64 << 20;
    ASSERT_TRUE(Connect(ctx, file, *storage, "parola", o, {}, kNoEnvironment).ok());
    // (s3rver's access key and secret are the same word, so look for the key.)
    EXPECT_EQ(velmora::testing::ReadAll(file).find("secretAccessKey"), std::string::npos)
        << "the secret key stays out of the file";
    auto repo = Open(ctx, file, "parola", {}, kNoEnvironment);
    ASSERT_TRUE(repo.ok()) << repo.error().text();
    clients.push_back(std::move(*repo));
  }
  auto from_laptop = Write(*clients[0], "from the laptop");
  auto from_desktop = Write(*clients[1], "from the desktop");
  ASSERT_TRUE(from_laptop.ok() && from_desktop.ok());
  // Before Refresh, the desktop client does not see what the laptop wrote. After both clients
  // refresh, each reads the other's content.
  EXPECT_TRUE(Read(*clients[1], *from_laptop).error().Is(content::manager::kContentNotFound));
  for (auto& c : clients) ASSERT_TRUE(c->Refresh(ctx).ok());
  EXPECT_EQ(*Read(*clients[1], *from_laptop), "from the laptop");
  EXPECT_EQ(*Read(*clients[0], *from_desktop), "from the desktop");
}

}  // namespace
}  // namespace tavro::repo
