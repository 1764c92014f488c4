// Walks snapshot trees, calling back for every distinct object once however
// many snapshots share it. The caller's task and up to Parallelism - 1
// helpers walk; a child goes to a helper when one is free and is walked in
// place otherwise, so the walk never waits for a queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "tavro/maintenance/id_set.h"
#include "tavro/snapshot/snapshotfs/tree.h"

namespace tavro::maintenance {

using velmora::Context;
using velmora::Error;
using velmora::Result;

struct TreeWalkerOptions {
  std::function<Error(const Context&, const snapshot::snapshotfs::EntryPtr& entry,
                      const std::string& path)>
      entry_callback;
  int parallelism = 0;  // 0 or less: four times the processor count
  int max_errors = 0;   // 0: 1
};

class TreeWalker {
 public:
  static Result<std::unique_ptr<TreeWalker>> New(const Context& ctx, TreeWalkerOptions options);
  ~TreeWalker();

  // Walks `entry` unless its object was queued before; returns Err().
  Error Process(const Context& ctx, const snapshot::snapshotfs::EntryPtr& entry,
                const std::string& path);
  // None, the one error kept, or "encountered %v errors".
  Error Err() const;
  // Stops the helpers and waits for them.
  void Close();

 private:
  explicit TreeWalker(TreeWalkerOptions options);
  void ProcessEntry(const Context& ctx, const snapshot::snapshotfs::EntryPtr& entry,
                    const std::string& path);
  void Report(const std::string& path, const Error& err);
  bool TooManyErrors() const;
  // Hands `job` to an idle helper; false when none is idle.
  bool TryHandOff(std::function<void()> job);
  void HelperLoop();

  TreeWalkerOptions options_;
  IDSet queued_;
  std::vector<std::thread> helpers_;

  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  bool closing_ = false;
  int error_count_ = 0;
  std::vector<Error> errors_;
};

}  // namespace tavro::maintenance
