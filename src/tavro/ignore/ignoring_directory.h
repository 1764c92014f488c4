// The ignoring view of a directory: its listing without what the ignore rules
// exclude. Rules come from the policy tree (the `files` section of the policy
// at each directory) and from ignore files found in the directories, each
// anchored at the directory that defines it and consulted, parents first,
// for everything below. Directories tagged as caches (CACHEDIR.TAG) list as
// empty; files above the size limit and, with one-file-system, entries on
// another device are left out.
//
// Each view builds its directory's rules once, when first listed or asked
// for a child; a view serves one task at a time, the rules it hands to the
// views of its children are only read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tavro/ignore/fs.h"
#include "tavro/ignore/policy.h"
#include "tavro/ignore/wildcard.h"

namespace tavro::ignore {

// Called for each entry an ignore rule excludes and each cache directory
// skipped: the path from the snapshot root without "./" ("docs/a.tmp"; "."
// for the root), the entry, and the policy node of the directory listing it.
using IgnoreCallback =
    std::function<void(std::string_view path, const Entry& entry, const IgnorePolicyTree& policy)>;

// The first 43 bytes of a valid CACHEDIR.TAG.
inline constexpr std::string_view kCacheDirTagName = "CACHEDIR.TAG";
inline constexpr std::string_view kCacheDirSignature =
    "Signature: 8a477f597d28d172789f06886806bc55";

struct ViewOptions {
  const FileSystem* fs = nullptr;  // null: LocalFileSystem()
  std::vector<IgnoreCallback> on_ignored;
  // Warnings the caller may surface: skipped lines of ignore files, cache
  // tags that could not be checked.
  std::function<void(std::string_view)> log;
};

class IgnoringDirectory {
 public:
  struct Shared;
  struct Rules;

  // The view of the directory at `path`, the root of a snapshot ("."),
  // under the policy tree `policy` (null: the default policy).
  static Result<std::unique_ptr<IgnoringDirectory>> New(
      const std::string& path, std::shared_ptr<const IgnorePolicyTree> policy,
      ViewOptions options = {});

  ~IgnoringDirectory();
  IgnoringDirectory(const IgnoringDirectory&) = delete;
  IgnoringDirectory& operator=(const IgnoringDirectory&) = delete;

  // This directory's own entry.
  const Entry& info() const { return info_; }
  // Its path in the file system.
  const std::string& path() const { return path_; }
  // "." for the root, else "./" and the names below the root joined by "/".
  const std::string& relative_path() const { return relative_path_; }
  const std::shared_ptr<const IgnorePolicyTree>& policy() const { return policy_; }
  const FileSystem& fs() const;

  // Calls `fn` for each kept entry, in the file system's order; the first
  // error of `fn` stops the listing and is returned. A cache directory lists
  // as empty.
  Error Iterate(const std::function<Error(const Entry&)>& fn);

  // The kept entry `name`; kEntryNotFound when missing or excluded.
  Result<Entry> Child(std::string_view name);

  // The view of the kept child directory `name`; kDirectoryLoop when it is
  // this directory or one above it, met again through a mount.
  Result<std::unique_ptr<IgnoringDirectory>> OpenDirectory(std::string_view name);

  // The file-system path of `name` in this directory (to open a file or
  // read a link that the listing kept).
  std::string ChildPath(std::string_view name) const;

 private:
  IgnoringDirectory(std::shared_ptr<const Shared> shared, std::string path, Entry info,
                    std::string relative_path, std::shared_ptr<const Rules> parent,
                    std::shared_ptr<const IgnorePolicyTree> policy);

  Result<std::shared_ptr<const Rules>> GetRules();
  Result<std::shared_ptr<const Rules>> BuildRules();
  Result<std::vector<std::string>> FindIgnoreFiles(const std::vector<std::string>& names) const;
  Result<std::string> ResolveToFile(std::string path, const Entry& entry) const;
  bool IsCacheDirectory() const;
  bool Keep(const Rules& rules, const Entry& entry) const;
  // The directory's path from the snapshot root as rules see it ("" for the
  // root, else "/a/b").
  std::string_view RuleBase() const;

  std::shared_ptr<const Shared> shared_;
  std::string path_;
  Entry info_;
  std::string relative_path_;
  std::shared_ptr<const Rules> parent_;
  std::shared_ptr<const IgnorePolicyTree> policy_;
  std::shared_ptr<const Rules> rules_;  // built on first use
  // This directory and those above it, to refuse entering one again.
  struct Visited {
    uint64_t device;
    uint64_t file_id;
    std::string relative_path;
  };
  std::vector<Visited> ancestry_;
};

}  // namespace tavro::ignore
