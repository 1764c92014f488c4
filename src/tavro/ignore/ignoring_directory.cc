/*
 * Presents a directory with the entries that the policy tree and the ignore files exclude hidden.
 * New stats the root and creates the shared state (file system, ignore callbacks, log) that every
 * descendant view holds. OpenDirectory makes child views that carry the parent's rules, the
 * child's policy node and the list of ancestor directories. Each view builds its Rules lazily on
 * its first Iterate or Child call, chained to the parent's. Keep applies the exclusion rules, the
 * file-size limit and the one-file-system check to each entry.
 */
#include "tavro/ignore/ignoring_directory.h"

#include <algorithm>

#include "common/strings.h"
#include "tavro/ignore/errors.h"
#include "tavro/ignore/ignore_file.h"

namespace tavro::ignore {

namespace {

using velmora::Quote;
using velmora::StrCat;

// Links followed from an ignore file's name before giving up.
constexpr int kMaxLinkHops = 30;

}  // namespace

// Held through shared_ptr by the root and every child view, so the file system pointer and
// callbacks outlive each individual view.
struct IgnoringDirectory::Shared {
  const FileSystem* fs = nullptr;
  std::vector<IgnoreCallback> on_ignored;
  std::function<void(std::string_view)> log;

  void Log(std::string_view line) const {
    if (log) log(line);
  }
};

// The rules in force in one directory, chained to those of its parent.
struct IgnoringDirectory::Rules {
  // Null only for the empty base Rules that New creates for the root; Excludes stops the recursion
  // there.
  std::shared_ptr<const Rules> parent;
  std::vector<WildcardMatcher> matchers;
  std::vector<std::string> dot_files;
  int64_t max_file_size = 0;
  bool one_file_system = false;

  // Whether the rules of this directory and its parents exclude `path`
  // ("/a/b"): parents decide first, then each rule in order may flip it.
  bool Excludes(std::string_view path, bool is_dir) const {
    bool excluded = parent != nullptr && parent->Excludes(path, is_dir);
    for (const WildcardMatcher& m : matchers) {
      // A rule is consulted only when it could flip the verdict: plain rules while the path is
      // kept, "!" rules while it is excluded. The rule's Match result becomes the new verdict.
      if (excluded == m.negated()) excluded = m.Match(path, is_dir);
    }
    return excluded;
  }
};

IgnoringDirectory::IgnoringDirectory(std::shared_ptr<const Shared> shared, std::string path,
                                     Entry info, std::string relative_path,
                                     std::shared_ptr<const Rules> parent,
                                     std::shared_ptr<const IgnorePolicyTree> policy)
    : shared_(std::move(shared)),
      path_(std::move(path)),
      info_(std::move(info)),
      relative_path_(std::move(relative_path)),
      parent_(std::move(parent)),
      policy_(std::move(policy)) {
  // The ancestry starts with this directory, so a child that is this same directory again is
  // caught too.
  ancestry_.push_back({info_.device, info_.file_id, relative_path_});
}

IgnoringDirectory::~IgnoringDirectory() = default;

Result<std::unique_ptr<IgnoringDirectory>> IgnoringDirectory::New(
    const std::string& path, std::shared_ptr<const IgnorePolicyTree> policy, ViewOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->fs = options.fs != nullptr ? options.fs : &LocalFileSystem();
  shared->on_ignored = std::move(options.on_ignored);
  shared->log = std::move(options.log);
  ASSIGN_OR_RETURN(Entry info, shared->fs->Stat(path));
  // Stat does not follow links, so a symbolic link to a directory is refused as the root.
  if (!info.is_dir()) return Error::New(StrCat(path, " is not a directory"));
  if (!policy) policy = ChildPolicy(nullptr, ".");
  // The root's parent holds no rules; it only starts the chain.
  auto base = std::make_shared<const Rules>();
  return std::unique_ptr<IgnoringDirectory>(new IgnoringDirectory(
      std::move(shared), path, std::move(info), ".", std::move(base), std::move(policy)));
}

const FileSystem& IgnoringDirectory::fs() const { return *shared_->fs; }

std::string_view IgnoringDirectory::RuleBase() const {
  // relative_path_ is "." or starts with "./", so dropping the first character gives the rule
  // base.
  return std::string_view(relative_path_).substr(1);  // "." -> "", "./a" -> "/a"
}

std::string IgnoringDirectory::ChildPath(std::string_view name) const {
  return shared_->fs->Join(path_, name);
}

Result<std::string> IgnoringDirectory::ResolveToFile(std::string path, const Entry& entry) const {
  const FileSystem& fs = *shared_->fs;
  Entry current = entry;
  // `path` advances with each hop, so errors name the link at which resolution stopped.
  for (int hops = 0; current.type == EntryType::kSymlink; ++hops) {
    // A chain of 30 links that ends at a file resolves; a 31st link fails here.
    if (hops == kMaxLinkHops) {
      return Error::New(kTooManyLinks).Wrap(StrCat("cannot resolve '", Quote(path), "'"));
    }
    ASSIGN_OR_RETURN(std::string target, fs.ReadLink(path));
    std::string destination = fs.LinkDestination(path, target);
    // This Stat does not follow links, so a destination that is itself a link is handled by the
    // next pass of the loop.
    Result<Entry> next = fs.Stat(destination);
    if (next.failed()) {
      return next.error().Wrap(StrCat("when resolving symlink ", path,
                                      " of type symbolic link, which points to ", target));
    }
    path = std::move(destination);
    current = std::move(next).value();
  }
  // A chain that ends at a directory or another non-file type fails.
  if (current.type != EntryType::kFile) {
    return Error::New(StrCat(path, " does not eventually link to a file"));
  }
  return path;
}

Result<std::vector<std::string>> IgnoringDirectory::FindIgnoreFiles(
    const std::vector<std::string>& names) const {
  std::vector<std::string> found;
  for (const std::string& name : names) {
    std::string path = ChildPath(name);
    Result<Entry> entry = shared_->fs->Stat(path);
    if (entry.failed()) {
      // An absent ignore file is normal; any other Stat error stops the search.
      if (entry.error().Is(kEntryNotFound)) continue;
      return entry.error();
    }
    // A directory or other non-file with an ignore-file name is passed over silently.
    if (entry->type == EntryType::kFile) {
      found.push_back(std::move(path));
    } else if (entry->type == EntryType::kSymlink) {
      ASSIGN_OR_RETURN(std::string file, ResolveToFile(std::move(path), *entry));
      found.push_back(std::move(file));
    }
  }
  return found;
}

Result<std::shared_ptr<const IgnoringDirectory::Rules>> IgnoringDirectory::BuildRules() {
  // A policy defined at this directory supplies the file names to look for; otherwise the names
  // inherited in the parent's rules are used.
  const IgnorePolicy* defined = policy_->DefinedPolicy();
  ASSIGN_OR_RETURN(
      std::vector<std::string> files,
      FindIgnoreFiles(defined != nullptr ? defined->dot_ignore_files : parent_->dot_files));
  // With nothing new here, the parent's Rules object is shared instead of being chained to an
  // empty link.
  if (files.empty() && defined == nullptr) return parent_;

  auto rules = std::make_shared<Rules>();
  rules->parent = parent_;
  // Inherited settings are copied first so that the defined policy below can override them.
  rules->dot_files = parent_->dot_files;
  rules->max_file_size = parent_->max_file_size;
  rules->one_file_system = parent_->one_file_system;
  if (defined != nullptr) {
    // Inherited names are dropped first, then the policy's names are appended, skipping
    // duplicates.
    if (defined->no_parent_dot_files) rules->dot_files.clear();
    // The parents' rules still apply through the chain; this only starts the
    // directory's own list afresh, which it already is.
    if (defined->no_parent_ignore) rules->matchers.clear();
    for (const std::string& name : defined->dot_ignore_files) {
      if (std::find(rules->dot_files.begin(), rules->dot_files.end(), name) ==
          rules->dot_files.end()) {
        rules->dot_files.push_back(name);
      }
    }
    // Zero means unset and keeps the parent's limit.
    if (defined->max_file_size != 0) rules->max_file_size = defined->max_file_size;
    // An unset one_file_system gives false.
    rules->one_file_system = defined->one_file_system.value_or(false);
    // Policy rules come before ignore-file rules, so a file's "!" rule can re-include something
    // the policy excludes.
    for (const std::string& rule : defined->ignore_rules) {
      ASSIGN_OR_RETURN(WildcardMatcher m, ParseIgnoreEntry(rule, RuleBase()));
      rules->matchers.push_back(std::move(m));
    }
  }
  for (const std::string& file : files) {
    ASSIGN_OR_RETURN_WRAP(std::unique_ptr<File> f, shared_->fs->Open(file),
                          "unable to open ignore file");
    ASSIGN_OR_RETURN_WRAP(IgnoreFileRules read, ReadIgnoreFile(*f, RuleBase()),
                          StrCat("unable to parse ignore file ", file));
    for (const std::string& warning : read.warnings) {
      // Warnings from overlong lines are only logged; the build carries on.
      shared_->Log(StrCat("ignore file ", file, ": ", warning));
    }
    for (WildcardMatcher& m : read.matchers) rules->matchers.push_back(std::move(m));
  }
  return std::shared_ptr<const Rules>(std::move(rules));
}

Result<std::shared_ptr<const IgnoringDirectory::Rules>> IgnoringDirectory::GetRules() {
  // The result is cached after the first success; a failure leaves rules_ empty, so the next call
  // tries again.
  if (!rules_) {
    ASSIGN_OR_RETURN(rules_, BuildRules());
  }
  return rules_;
}

bool IgnoringDirectory::IsCacheDirectory() const {
  const FileSystem& fs = *shared_->fs;
  std::string tag = ChildPath(kCacheDirTagName);
  Result<Entry> entry = fs.Stat(tag);
  // A missing tag, or one that is a link or a directory, means not a cache directory, and nothing
  // is logged.
  if (entry.failed() || entry->type != EntryType::kFile) return false;
  auto check = [&]() -> Error {
    // The size from Stat is checked first, so a short tag is refused without opening it.
    if (entry->size < static_cast<int64_t>(kCacheDirSignature.size())) {
      return Error::New("cache dir marker file too short");
    }
    ASSIGN_OR_RETURN(std::unique_ptr<File> f, fs.Open(tag));
    std::string head(kCacheDirSignature.size(), '\0');
    size_t have = 0;
    // Read may return fewer bytes than asked, so reading repeats until the signature's length is
    // reached or the file ends.
    while (have < head.size()) {
      ASSIGN_OR_RETURN(size_t n, f->Read(head.data() + have, head.size() - have));
      if (n == 0) return Error::New("cache dir marker file too short");
      have += n;
    }
    // Only the leading bytes are compared; content after the signature is allowed.
    if (head != kCacheDirSignature) return Error::New("invalid cache dir marker file signature");
    return Error();
  };
  Error err = check();
  if (err.failed()) {
    shared_->Log(StrCat("unable to check cache dir signature, assuming not a cache directory: ",
                        err.text()));
    return false;
  }
  return true;
}

bool IgnoringDirectory::Keep(const Rules& rules, const Entry& entry) const {
  // Builds paths such as "/a/name" for the child "name" of "./a", or "/name" at the root.
  std::string path = StrCat(RuleBase(), "/", entry.name);
  if (rules.Excludes(path, entry.is_dir())) {
    // The callback gets the path without its leading "/", as in "a/name".
    std::string_view shown = std::string_view(path).substr(1);
    for (const IgnoreCallback& cb : shared_->on_ignored) cb(shown, entry, *policy_);
    return false;
  }
  // The size limit is for files: a directory's own size says nothing of
  // what it holds, and dropping it would drop everything below.
  if (rules.max_file_size > 0 && entry.type == EntryType::kFile &&
      entry.size > rules.max_file_size) {
    // Files dropped for size are not reported to the on_ignored callbacks.
    return false;
  }
  // With one_file_system set, an entry on another device than this directory, such as a mount
  // point, is dropped.
  return !rules.one_file_system || entry.device == info_.device;
}

Error IgnoringDirectory::Iterate(const std::function<Error(const Entry&)>& fn) {
  // The cache check runs before the rules are built, so a cache directory's ignore files are never
  // read. The directory is reported once and lists as empty; an unset ignore_cache_dirs means the
  // check is on.
  if (policy_->policy.ignore_cache_dirs.value_or(true) && IsCacheDirectory()) {
    std::string_view shown =
        relative_path_ == "." ? std::string_view(".") : std::string_view(relative_path_).substr(2);
    for (const IgnoreCallback& cb : shared_->on_ignored) cb(shown, info_, *policy_);
    return Error();
  }
  ASSIGN_OR_RETURN(std::shared_ptr<const Rules> rules, GetRules());
  // An error from `fn` stops the listing and is returned, as FileSystem::List specifies.
  return shared_->fs->List(path_, [&](const Entry& entry) -> Error {
    if (!Keep(*rules, entry)) return Error();
    return fn(entry);
  });
}

Result<Entry> IgnoringDirectory::Child(std::string_view name) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Rules> rules, GetRules());
  ASSIGN_OR_RETURN(Entry entry, shared_->fs->Stat(ChildPath(name)));
  // An excluded name fails with the same kind as a missing one, after Keep has reported it to the
  // callbacks.
  if (!Keep(*rules, entry)) return Error::New(kEntryNotFound, StrCat("entry not found: ", name));
  return entry;
}

Result<std::unique_ptr<IgnoringDirectory>> IgnoringDirectory::OpenDirectory(std::string_view name) {
  ASSIGN_OR_RETURN(Entry entry, Child(name));
  if (!entry.is_dir()) return Error::New(StrCat(ChildPath(name), " is not a directory"));
  std::string path = ChildPath(name);
  // A file_id of 0 means identity is unknown, so the loop check is skipped for that entry.
  if (entry.file_id != 0) {
    for (const Visited& v : ancestry_) {
      if (v.device == entry.device && v.file_id == entry.file_id) {
        return Error::New(kDirectoryLoop,
                          StrCat(path, " is the folder ", velmora::Quote(v.relative_path),
                                 " again (mounted inside itself); not entered, so the backup "
                                 "does not go round in circles"));
      }
    }
  }
  std::unique_ptr<IgnoringDirectory> child(
      new IgnoringDirectory(shared_, std::move(path), std::move(entry),
                            StrCat(relative_path_, "/", name), rules_, ChildPolicy(policy_, name)));
  // Ancestors go before the child's own entry, which the constructor pushed, so the list runs from
  // the root down to the child.
  child->ancestry_.insert(child->ancestry_.begin(), ancestry_.begin(), ancestry_.end());
  return child;
}

}  // namespace tavro::ignore
