/*
 * Cancellation contexts. Each Context shares a State holding its first error, a deadline, weak
 * links to children and a stop_source. End records the error once, wakes sleepers, requests stop,
 * then ends each live child with the same error, so an end reaches descendants but never
 * ancestors. No timer watches deadlines; Current notices a passed deadline only when Err or
 * SleepFor calls it.
 */
#include "common/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmora {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once
  Clock::time_point deadline = Clock::time_point::max();
  std::vector<std::weak_ptr<State>> children;
  std::stop_source stop;

  // Ends this context and its descendants with `e`, unless it ended already.
  void End(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err.failed()) return;
      err = e;
      // Children are taken out under the lock and ended after it is released, so their End runs
      // without this mutex held.
      kids.swap(children);
    }
    cv.notify_all();
    stop.request_stop();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->End(e);
    }
  }

  Error Current() {
    std::unique_lock lock(mu);
    // The lock is dropped before End because End takes mu itself; End does nothing if another
    // thread ended the context first.
    if (err.ok() && deadline != Clock::time_point::max() && Clock::now() >= deadline) {
      lock.unlock();
      End(Error::New(kDeadlineExceeded));
      lock.lock();
    }
    return err;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelFunc> Context::Derive(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  Error parent_err;
  {
    std::lock_guard lock(s_->mu);
    // A 1 s timeout under a parent with 20 ms left still ends at 20 ms. This keeps the rule Err
    // relies on.
    child->deadline = std::min(deadline, s_->deadline);
    parent_err = s_->err;
    if (parent_err.ok()) {
      // Drop children that are gone so a long-lived parent does not grow.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  // A child made under an ended parent ends at once with the parent's error.
  if (parent_err.failed()) child->End(parent_err);
  std::weak_ptr<State> weak = child;
  // Holding the state weakly means the cancel function does not keep a context alive; called after
  // the context is gone, it does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->End(Error::New(kCanceled));
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  return Derive(Clock::time_point::max());
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  return Derive(deadline);
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return Derive(Clock::now() + timeout);
}

Error Context::Err() const {
  // A child's deadline is never later than its parent's and a parent's end
  // reaches its children, so looking at this context alone is enough.
  return s_->Current();
}

bool Context::HasDeadline() const { return Deadline() != Clock::time_point::max(); }

Context::Clock::time_point Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Error Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(s_->mu);
  auto wake = std::min(until, s_->deadline);
  // The sleep wakes at the earlier of the sleep's end and the deadline, or when End notifies. Err
  // then turns a reached deadline into kDeadlineExceeded.
  s_->cv.wait_until(lock, wake, [&] { return s_->err.failed(); });
  lock.unlock();
  return Err();
}

std::stop_token Context::StopToken() const { return s_->stop.get_token(); }

}  // namespace velmora
