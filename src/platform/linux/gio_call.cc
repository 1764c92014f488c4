/*
 * Runs one asynchronous GIO call to completion on a GioLoop's private context, bounded by a
 * deadline. A heap Pending, counted by the waiter and the completion callback, holds the done
 * flag, the result and the cancellable, and the side that lets go last frees it. Run iterates
 * until the call is done or time is up. On timeout it cancels and waits one grace period more.
 */
#include "platform/linux/gio_call.h"

namespace velmora::platform::linux_internal {

namespace {

// Shared by the waiter and the callback; whoever lets go last frees it. Both
// run on the thread that owns the context, so plain counters suffice.
struct Pending {
  // One reference for Run and one for OnReady. A callback that never runs keeps its reference, so
  // Pending is never freed under it.
  int refs = 2;
  bool done = false;
  GAsyncResult* result = nullptr;
  GCancellable* cancellable = g_cancellable_new();
};

void Release(Pending* p) {
  if (--p->refs > 0) return;
  if (p->result) g_object_unref(p->result);
  g_object_unref(p->cancellable);
  delete p;
}

void OnReady(GObject*, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  p->result = G_ASYNC_RESULT(g_object_ref(result));
  p->done = true;
  Release(p);
}

gboolean SetFlag(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Iterates `ctx` until `*done` or `wait` has passed.
void IterateFor(GMainContext* ctx, const bool* done, std::chrono::milliseconds wait) {
  if (*done) return;
  bool expired = false;
  // A deadline already past gives a negative count, clamped to 0, so the timer fires on the first
  // iteration.
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, wait.count())));
  g_source_set_callback(timer, SetFlag, &expired, nullptr);
  g_source_attach(timer, ctx);
  while (!*done && !expired) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

constexpr std::chrono::milliseconds kCancelGrace{1000};

}  // namespace

std::string ErrorMessage(const GError* err) {
  if (err == nullptr || err->message == nullptr) return "bilinmeyen hata";
  return err->message;
}

GioLoop::GioLoop() : context_(g_main_context_new()) {
  g_main_context_push_thread_default(context_);
}

GioLoop::~GioLoop() {
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

Result<GObjectPtr<GAsyncResult>> GioLoop::Run(const Start& start,
                                              std::chrono::steady_clock::time_point deadline) {
  auto* p = new Pending;
  start(p->cancellable, OnReady, p);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  IterateFor(context_, &p->done, left);
  bool timed_out = !p->done;
  if (timed_out) {
    g_cancellable_cancel(p->cancellable);
    IterateFor(context_, &p->done, kCancelGrace);
  }
  GObjectPtr<GAsyncResult> result;
  // Re-referenced so the result outlives the Release below.
  if (p->done) result.reset(G_ASYNC_RESULT(g_object_ref(p->result)));
  Release(p);
  // A call that completes during the grace period still reports a timeout, and its result is
  // dropped.
  if (timed_out) return Error::New(kGioTimedOut);
  return result;
}

}  // namespace velmora::platform::linux_internal
