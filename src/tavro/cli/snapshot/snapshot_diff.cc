/*
 * Walks two snapshot trees side by side and reports each difference to a sink. DiffTrees builds a
 * Differ: Entries pairs the entries of two listings by name, Folders descends into a pair of
 * folders whose object IDs differ, and Whole reports one entry together with everything below it.
 * Differ keeps one stack of folder IDs per side, pushed before descending and popped after. A
 * folder that is too deep or loops is recorded as a problem, and the walk goes on; errors from the
 * reader end it. DiffTrees returns the joined problems once the walk finishes.
 */
#include "tavro/cli/snapshot/snapshot_diff.h"

#include <algorithm>
#include <map>

#include "common/json.h"
#include "common/strings.h"
#include "tavro/snapshot/snapshotfs/tree.h"

namespace tavro::cli {

using snapshot::DirEntry;
using velmora::Context;
using velmora::Error;

// kChanged falls out of the switch to the final return, as does any value outside the enumerators.
char ChangeMarker(Change change) {
  switch (change) {
    case Change::kAdded:
      return '+';
    case Change::kRemoved:
      return '-';
    case Change::kChanged:
      break;
  }
  return '~';
}

std::string ChangeJson(Change change, const std::string& path) {
  velmora::Json j = velmora::Json::object();
  // Every value other than kAdded and kRemoved is written as "changed".
  j["change"] = change == Change::kAdded     ? "added"
                : change == Change::kRemoved ? "removed"
                                             : "changed";
  j["path"] = path;
  return velmora::DumpJson(j);
}

namespace {

// Folder paths end in "/", so a parent is already slash-terminated: parent "top/" with folder
// "inner" gives "top/inner/", and file "x" below it gives "top/inner/x".
std::string PathOf(const std::string& parent, const DirEntry& e) {
  return parent + e.name + (e.IsDirectory() ? "/" : "");
}

// The object IDs of the folders on the way down one side, so that a listing
// naming one of the folders above it is reported instead of walked forever.
using FolderStack = std::vector<object::ID>;

namespace sfs = snapshot::snapshotfs;

// Why folder `e` cannot be entered below `above`; success when it can.
Error CannotEnter(const FolderStack& above, const DirEntry& e, const std::string& path) {
  // above.size() counts the folders already entered on that side, so the depth check runs before
  // the loop check.
  if (above.size() >= sfs::kMaxFolderDepth) {
    return Error::New(sfs::kFolderTooDeep,
                      velmora::StrCat(velmora::Quote(path), ": folders nested more than ",
                                      sfs::kMaxFolderDepth, " levels deep"));
  }
  if (std::find(above.begin(), above.end(), e.object_id) != above.end()) {
    return Error::New(sfs::kFolderLoop, velmora::StrCat(velmora::Quote(path), ": folder listing ",
                                                        e.object_id.String(),
                                                        " is also one of the folders above it"));
  }
  return Error();
}

class Differ {
 public:
  Differ(const ListingReader& read, const ChangeSink& sink) : read_(read), sink_(sink) {}

  // `e` and, for a folder, everything below it; `above` holds the folders
  // above `e` on its side.
  Error Whole(const Context& ctx, Change change, const std::string& parent, const DirEntry& e,
              FolderStack& above) {
    const std::string path = PathOf(parent, e);
    // The entry is reported before the check on entering it, so a looping folder still appears, as
    // "+ top/inner/back/" does in the tests.
    sink_(change, path);
    if (!e.IsDirectory()) return Error();
    if (Error err = CannotEnter(above, e, path); err.failed()) {
      // Recording the problem and returning success lets the sibling entries still be compared.
      problems_.push_back(err);
      return Error();
    }
    ASSIGN_OR_RETURN(auto children, read_(ctx, e));
    // The ID is pushed only after a successful read and popped after the children, so `above`
    // holds exactly the ancestors of the children.
    above.push_back(e.object_id);
    for (const DirEntry& child : children) RETURN_IF_ERROR(Whole(ctx, change, path, child, above));
    above.pop_back();
    return Error();
  }

  Error Folders(const Context& ctx, const std::string& path, const DirEntry& a, const DirEntry& b) {
    // Equal object IDs mean an equal subtree, so neither listing is read; identical roots
    // therefore cost no reads at all.
    if (a.object_id == b.object_id) return Error();
    // Both sides are checked before either listing is read; if either fails, nothing below this
    // pair is reported.
    for (const auto& [side, e] : {std::pair{&before_, &a}, std::pair{&after_, &b}}) {
      if (Error err = CannotEnter(*side, *e, path); err.failed()) {
        problems_.push_back(err);
        return Error();
      }
    }
    ASSIGN_OR_RETURN(auto before, read_(ctx, a));
    ASSIGN_OR_RETURN(auto after, read_(ctx, b));
    before_.push_back(a.object_id);
    after_.push_back(b.object_id);
    RETURN_IF_ERROR(Entries(ctx, path, before, after));
    before_.pop_back();
    after_.pop_back();
    return Error();
  }

  // The folders that could not be compared, joined; success when none.
  Error Problems() const { return problems_.empty() ? Error() : Error::Join(problems_); }

  Error Entries(const Context& ctx, const std::string& path, const std::vector<DirEntry>& before,
                const std::vector<DirEntry>& after) {
    // std::map visits names in sorted order, which gives the name-order output. A name found on
    // both sides fills both pointers. If one listing holds a name twice, the later entry replaces
    // the earlier.
    std::map<std::string, std::pair<const DirEntry*, const DirEntry*>> by_name;
    for (const DirEntry& e : before) by_name[e.name].first = &e;
    for (const DirEntry& e : after) by_name[e.name].second = &e;
    for (const auto& [name, pair] : by_name) {
      const auto [x, y] = pair;
      if (x == nullptr) {
        // An added entry lives in the after tree, so its walk is checked against after_; removals
        // use before_.
        RETURN_IF_ERROR(Whole(ctx, Change::kAdded, path, *y, after_));
      } else if (y == nullptr) {
        RETURN_IF_ERROR(Whole(ctx, Change::kRemoved, path, *x, before_));
      } else if (x->type != y->type) {
        RETURN_IF_ERROR(Whole(ctx, Change::kRemoved, path, *x, before_));
        RETURN_IF_ERROR(Whole(ctx, Change::kAdded, path, *y, after_));
      } else if (x->IsDirectory()) {
        // A folder's mode change is reported before its contents; Folders then returns at once if
        // the object IDs match.
        if (x->mode != y->mode) sink_(Change::kChanged, PathOf(path, *y));
        RETURN_IF_ERROR(Folders(ctx, PathOf(path, *y), *x, *y));
      } else if (x->object_id != y->object_id || x->mode != y->mode) {
        sink_(Change::kChanged, PathOf(path, *y));
      }
    }
    return Error();
  }

 private:
  const ListingReader& read_;
  const ChangeSink& sink_;
  FolderStack before_, after_;
  std::vector<Error> problems_;
};

}  // namespace

// The roots use an empty parent, so every reported path is relative to them.
Error DiffTrees(const Context& ctx, const DirEntry& before, const DirEntry& after,
                const ListingReader& read, const ChangeSink& sink) {
  Differ differ(read, sink);
  if (before.IsDirectory() && after.IsDirectory()) {
    RETURN_IF_ERROR(differ.Folders(ctx, "", before, after));
    // Problems are returned only when the walk ends without a reader error.
    return differ.Problems();
  }
  // A snapshot of a single file: its root is the file itself.
  if (before.type == after.type && before.object_id == after.object_id &&
      before.mode == after.mode) {
    return Error();
  }
  if (before.type != after.type) {
    // Whole pops every ID it pushes, so the removal and the addition can share one empty stack.
    FolderStack above;
    RETURN_IF_ERROR(differ.Whole(ctx, Change::kRemoved, "", before, above));
    RETURN_IF_ERROR(differ.Whole(ctx, Change::kAdded, "", after, above));
    return differ.Problems();
  }
  // Here the types match and the roots are not both folders, so neither is a folder, and the name
  // is given without a trailing "/".
  sink(Change::kChanged, after.name);
  return Error();
}

}  // namespace tavro::cli
