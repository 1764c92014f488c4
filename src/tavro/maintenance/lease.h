// The repository-wide maintenance lease. Only one client at a time may run
// the maintenance tasks that delete: two runs that each decide from their
// own view of the index delete what the other one just moved.
//
// Every candidate stores a lease blob of its own, named with random bytes
// and naming its holder, and then lists all lease blobs: it holds the lease
// only when no other live lease is listed, and otherwise removes its own.
// Of two candidates at least the later one lists the other's blob, so two
// never both hold it (both may give up; they retry after a random pause).
// A lease is live while its blob was stored less than kLeaseExpiry before
// the candidate's own, both times as the store gives them, so no local
// clock takes part. The holder stores its blob again every kLeaseRenewal;
// one that cannot renew in time (or was suspended) cancels the context its
// run works with before the lease could expire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"

namespace tavro::repo {
class Repository;
}

namespace tavro::maintenance {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

inline constexpr velmora::ErrorKind kLeaseHeld{"maintenance lease held by another client"};
inline constexpr velmora::ErrorKind kLeaseLost{"maintenance lease lost"};
inline constexpr std::string_view kLeasePrefix = "tavro.lease.";

struct LeaseOptions {
  std::chrono::nanoseconds expiry = std::chrono::minutes(15);
  std::chrono::nanoseconds renewal = std::chrono::minutes(1);
  int attempts = 4;  // a collision of two candidates is tried again this often
  std::chrono::milliseconds max_pause{1000};  // the random pause before another attempt
};

class Lease {
 public:
  // Takes the lease for `holder` (a user@host text) or fails with kLeaseHeld
  // naming the client that holds it. Lease blobs that expired are removed.
  static Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, repo::Repository& repo,
                                                const std::string& holder,
                                                const LeaseOptions& options = {});
  // Stops renewing and removes the lease blob.
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // The context to work under while holding the lease: it is cancelled
  // when the lease can no longer be renewed in time.
  const Context& context() const { return ctx_; }
  // kLeaseLost once the context was cancelled for that reason.
  Error Lost() const;
  const std::string& blob_id() const { return blob_id_; }

 private:
  Lease(repo::Repository& repo, std::string blob_id, std::string payload,
        const LeaseOptions& options, const Context& parent);
  void Renew();

  repo::Repository& repo_;
  const std::string blob_id_;
  const std::string payload_;  // sealed
  const LeaseOptions options_;
  Context ctx_;
  Context::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool lost_ = false;
  Time renewed_;  // local time of the last stored renewal
  std::thread renewer_;
};

}  // namespace tavro::maintenance
