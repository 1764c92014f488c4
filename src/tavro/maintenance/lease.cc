#include "tavro/maintenance/lease.h"

#include <random>
#include <vector>

#include "common/json.h"
#include "common/random.h"
#include "common/strings.h"
#include "platform/process.h"
#include "tavro/blob/errors.h"
#include "tavro/maintenance/sealed_blob.h"
#include "tavro/repo/repository.h"

namespace tavro::maintenance {

using velmora::StrCat;

namespace {

constexpr std::string_view kLeasePurpose = "maintenance-lease";
constexpr std::string_view kLeaseAssociated = "lease";

// Stores the lease blob and returns the time the store gave it.
Result<Time> Store(const Context& ctx, repo::Repository& repo, const std::string& id,
                   const std::string& payload) {
  Time stored;
  blob::PutOptions o;
  o.get_mod_time = &stored;
  RETURN_IF_ERROR(
      repo.BlobStorage().PutBlob(ctx, id, velmora::gather::Bytes::FromView(payload), o));
  if (!stored.IsZero()) return stored;
  ASSIGN_OR_RETURN(blob::Metadata m, repo.BlobStorage().GetMetadata(ctx, id));
  return m.timestamp;
}

// "ayse@laptop (process 42) since <time>", or the blob's name when its
// holder does not read.
std::string HolderText(const Context& ctx, repo::Repository& repo, const blob::Metadata& m) {
  velmora::gather::WriteBuffer buf;
  if (repo.BlobStorage().GetBlob(ctx, m.blob_id, 0, -1, &buf).ok()) {
    auto plain = Unseal(ctx, repo, kLeasePurpose, kLeaseAssociated, buf.View().ToString());
    if (plain.ok()) {
      auto j = velmora::ParseJson(*plain);
      if (j.ok()) {
        return StrCat(velmora::JsonString(*j, "holder"), " (process ", j->value("pid", int64_t{0}),
                      ") since ", velmora::JsonString(*j, "acquired"));
      }
    }
  }
  return StrCat("the client of ", m.blob_id);
}

}  // namespace

Result<std::unique_ptr<Lease>> Lease::Acquire(const Context& ctx, repo::Repository& repo,
                                              const std::string& holder,
                                              const LeaseOptions& options) {
  velmora::Json j = velmora::Json::object();
  j["holder"] = holder;
  j["pid"] = velmora::platform::CurrentProcessId();
  j["acquired"] = repo.Now().Rfc3339Utc();
  ASSIGN_OR_RETURN(std::string payload,
                   Seal(ctx, repo, kLeasePurpose, kLeaseAssociated, velmora::DumpJson(j)));
  blob::Storage& storage = repo.BlobStorage();
  std::mt19937_64 random(std::random_device{}());
  std::vector<blob::Metadata> held;
  for (int attempt = 0; attempt < std::max(options.attempts, 1); attempt++) {
    if (attempt > 0) {
      // Two candidates that saw each other both gave up; a random pause
      // lets one of them go first next time.
      const auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(
          options.max_pause.count() / 10, options.max_pause.count())(random));
      RETURN_IF_ERROR(ctx.SleepFor(pause));
    }
    ASSIGN_OR_RETURN(std::string suffix, velmora::RandomBytes(8));
    const std::string id = StrCat(kLeasePrefix, velmora::HexEncode(suffix));
    ASSIGN_OR_RETURN_WRAP(Time mine, Store(ctx, repo, id, payload),
                          "unable to store the maintenance lease");
    std::vector<blob::Metadata> live, expired;
    Error listed = storage.ListBlobs(ctx, kLeasePrefix, [&](const blob::Metadata& m) {
      if (m.blob_id == id) return Error();
      (mine - m.timestamp >= options.expiry ? expired : live).push_back(m);
      return Error();
    });
    if (listed.failed()) {
      storage.DeleteBlob(ctx, id).Ignore("it expires unrenewed");
      return listed.Wrap("unable to list maintenance leases");
    }
    for (const blob::Metadata& m : expired) {
      // Its holder stopped renewing long ago; a blob deleted meanwhile is fine.
      storage.DeleteBlob(ctx, m.blob_id).Ignore("an expired lease counts for nothing");
    }
    if (live.empty()) {
      return std::unique_ptr<Lease>(new Lease(repo, id, std::move(payload), options, ctx));
    }
    held = std::move(live);
    RETURN_IF_ERROR_WRAP(storage.DeleteBlob(ctx, id), "unable to give up the maintenance lease");
  }
  return Error::New(
      kLeaseHeld, StrCat("maintenance is running elsewhere: ", HolderText(ctx, repo, held.front()),
                         " holds the repository's maintenance lease"));
}

Lease::Lease(repo::Repository& repo, std::string blob_id, std::string payload,
             const LeaseOptions& options, const Context& parent)
    : repo_(repo),
      blob_id_(std::move(blob_id)),
      payload_(std::move(payload)),
      options_(options),
      renewed_(repo.Now()) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
  renewer_ = std::thread([this] { Renew(); });
}

Lease::~Lease() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  renewer_.join();
  cancel_();
  // A lease left behind expires; deleting it lets the next run go at once.
  repo_.BlobStorage()
      .DeleteBlob(Context::Background(), blob_id_)
      .Ignore("an unrenewed lease expires");
}

Error Lease::Lost() const {
  std::lock_guard lock(mu_);
  if (!lost_) return Error();
  return Error::New(
      kLeaseLost,
      StrCat("maintenance lease lost: it could not be renewed within ",
             std::chrono::duration_cast<std::chrono::seconds>(options_.expiry / 2).count(),
             " seconds"));
}

void Lease::Renew() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, options_.renewal, [&] { return stopping_; });
    if (stopping_) return;
    lock.unlock();
    // Bounded, so that a hung store cannot keep the lease past its expiry.
    auto [call, done] = Context::Background().WithTimeout(options_.renewal);
    // A blob gone was taken for expired by another client (this one was
    // suspended, say): that client may hold the lease now.
    auto still = repo_.BlobStorage().GetMetadata(call, blob_id_);
    const bool taken = still.failed() && still.error().Is(blob::kBlobNotFound);
    Error err = taken ? still.error() : Store(call, repo_, blob_id_, payload_).error();
    done();
    const Time now = repo_.Now();
    lock.lock();
    if (err.ok()) {
      renewed_ = now;
    } else if (taken || now - renewed_ >= options_.expiry / 2) {
      // Half the expiry leaves the other half for the run to notice before
      // another client may take the lease.
      lost_ = true;
      cancel_();
      return;
    }
  }
}

}  // namespace tavro::maintenance
