// The record of one backup or restore job, as the UI reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/progress.h"
#include "common/time.h"
#include "store/config.h"

namespace velmora::agent {

struct RestoreCounters {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t total = 0;
  int64_t skipped = 0;
  int64_t errors = 0;
  std::string target;
};

struct Job {
  int64_t id = 0;    // start time in Unix nanoseconds
  std::string kind;  // "backup" or "restore"
  int64_t service_id = 0;
  Time started;
  Time finished;  // zero while running
  bool running = false;
  std::string error;  // user text; empty on success
  bool manual = false;
  std::string trigger;  // backups: "manual", "schedule" or "realtime"
  int64_t files = 0;
  int64_t hashed = 0;
  int64_t cached = 0;
  int64_t uploaded = 0;
  int64_t est_files = 0;
  int64_t est_bytes = 0;
  std::string current;
  int64_t errors = 0;
  std::vector<std::string> err_list;
  std::vector<store::FolderResult> results;
  RestoreCounters restore;

  std::shared_ptr<Progress> prog;  // live counters of a running backup
  std::function<void()> cancel;
};

}  // namespace velmora::agent
