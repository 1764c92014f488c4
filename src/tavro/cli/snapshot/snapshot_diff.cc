#include "tavro/cli/snapshot/snapshot_diff.h"

#include <map>

namespace tavro::cli {

using snapshot::DirEntry;
using velmora::Context;
using velmora::Error;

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

namespace {

std::string PathOf(const std::string& parent, const DirEntry& e) {
  return parent + e.name + (e.IsDirectory() ? "/" : "");
}

class Differ {
 public:
  Differ(const ListingReader& read, const ChangeSink& sink) : read_(read), sink_(sink) {}

  // `e` and, for a folder, everything below it.
  Error Whole(const Context& ctx, Change change, const std::string& parent, const DirEntry& e) {
    const std::string path = PathOf(parent, e);
    sink_(change, path);
    if (!e.IsDirectory()) return Error();
    ASSIGN_OR_RETURN(auto children, read_(ctx, e));
    for (const DirEntry& child : children) RETURN_IF_ERROR(Whole(ctx, change, path, child));
    return Error();
  }

  Error Folders(const Context& ctx, const std::string& path, const DirEntry& a, const DirEntry& b) {
    if (a.object_id == b.object_id) return Error();
    ASSIGN_OR_RETURN(auto before, read_(ctx, a));
    ASSIGN_OR_RETURN(auto after, read_(ctx, b));
    std::map<std::string, std::pair<const DirEntry*, const DirEntry*>> by_name;
    for (const DirEntry& e : before) by_name[e.name].first = &e;
    for (const DirEntry& e : after) by_name[e.name].second = &e;
    for (const auto& [name, pair] : by_name) {
      const auto [x, y] = pair;
      if (x == nullptr) {
        RETURN_IF_ERROR(Whole(ctx, Change::kAdded, path, *y));
      } else if (y == nullptr) {
        RETURN_IF_ERROR(Whole(ctx, Change::kRemoved, path, *x));
      } else if (x->type != y->type) {
        RETURN_IF_ERROR(Whole(ctx, Change::kRemoved, path, *x));
        RETURN_IF_ERROR(Whole(ctx, Change::kAdded, path, *y));
      } else if (x->IsDirectory()) {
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
};

}  // namespace

Error DiffTrees(const Context& ctx, const DirEntry& before, const DirEntry& after,
                const ListingReader& read, const ChangeSink& sink) {
  Differ differ(read, sink);
  if (before.IsDirectory() && after.IsDirectory()) return differ.Folders(ctx, "", before, after);
  // A snapshot of a single file: its root is the file itself.
  if (before.type == after.type && before.object_id == after.object_id &&
      before.mode == after.mode) {
    return Error();
  }
  if (before.type != after.type) {
    RETURN_IF_ERROR(differ.Whole(ctx, Change::kRemoved, "", before));
    return differ.Whole(ctx, Change::kAdded, "", after);
  }
  sink(Change::kChanged, after.name);
  return Error();
}

}  // namespace tavro::cli
