// Bounded asynchronous GIO calls from any thread, with or without a running
// main loop. A GioLoop owns a private main context that it pushes as the
// calling thread's default for its lifetime, so the callbacks of the calls it
// runs are dispatched here and nowhere else.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/result.h"

namespace velmora::platform::linux_internal {

inline constexpr ErrorKind kGioTimedOut{"time limit passed"};

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// The message of a GError, or a fallback for a null one.
std::string ErrorMessage(const GError* err);

// Not thread-safe: one GioLoop per thread at a time, used by its creator.
class GioLoop {
 public:
  GioLoop();
  ~GioLoop();
  GioLoop(const GioLoop&) = delete;
  GioLoop& operator=(const GioLoop&) = delete;

  // `start` begins one asynchronous call with the cancellable, callback and
  // user data it is given.
  using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

  // Starts the call and iterates this loop's context until its callback has
  // run, then returns the call's result for its _finish function. When
  // `deadline` passes first the call is cancelled and kGioTimedOut returned;
  // a call that ignores the cancellation is abandoned after a short grace
  // period (its state is then leaked, never freed under its feet).
  Result<GObjectPtr<GAsyncResult>> Run(const Start& start,
                                       std::chrono::steady_clock::time_point deadline);

 private:
  GMainContext* context_;
};

}  // namespace velmora::platform::linux_internal
