/*
 * Maps a source to its policy level and manifest labels and back, and handles policy paths written
 * with either '/' or '\' and an optional drive prefix. Root detection and parent walking treat
 * both separators alike on every system.
 */
#include "tavro/policy/source.h"

namespace tavro::policy {
namespace {

// Both separators count, whatever system the code runs on.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 3 when the path starts with a drive ("C:/" or "C:\"), else 0.
size_t DriveLength(std::string_view p) {
  return p.size() >= 3 && IsDriveLetter(p[0]) && p[1] == ':' && IsSeparator(p[2]) ? 3 : 0;
}

}  // namespace

Level LevelOf(const SourceInfo& source) {
  // The most specific set field wins, whether or not the less specific ones are set.
  if (!source.path.empty()) return Level::kPath;
  if (!source.user_name.empty()) return Level::kUser;
  if (!source.host.empty()) return Level::kHost;
  return Level::kGlobal;
}

const char* PolicyTypeName(Level level) {
  switch (level) {
    case Level::kHost:
      return "host";
    case Level::kUser:
      return "user";
    case Level::kPath:
      return "path";
    case Level::kGlobal:
      break;
  }
  return "global";
}

Labels LabelsForSource(const SourceInfo& source) {
  const Level level = LevelOf(source);
  Labels labels = {{"type", "policy"}, {"policyType", PolicyTypeName(level)}};
  // Only the level's own fields are written, so SourceFromLabels reads the others back as empty.
  if (level != Level::kGlobal) labels["hostname"] = source.host;
  if (level == Level::kUser || level == Level::kPath) labels["username"] = source.user_name;
  if (level == Level::kPath) labels["path"] = source.path;
  return labels;
}

SourceInfo SourceFromLabels(const Labels& labels) {
  // A missing key gives an empty field; "type" and "policyType" are not read.
  auto get = [&](const char* key) {
    auto it = labels.find(key);
    return it == labels.end() ? std::string() : it->second;
  };
  return SourceInfo{get("hostname"), get("username"), get("path")};
}

bool IsRootPath(std::string_view path) {
  if (path.size() == 1) return IsSeparator(path[0]);
  return path.size() == 3 && DriveLength(path) == 3;
}

Error ValidatePolicyPath(std::string_view path) {
  // An empty path passes.
  if (!path.empty() && IsSeparator(path.back()) && !IsRootPath(path)) {
    return Error::New(kInvalidPolicy, "path cannot end with a slash or a backslash");
  }
  return Error();
}

std::string ParentPath(std::string_view path) {
  if (IsRootPath(path)) return std::string(path);
  const size_t drive = DriveLength(path);
  std::string_view body = path;
  // One trailing separator is dropped first: "/a/b/" is treated as "/a/b", whose parent is "/a".
  if (body.size() > drive + 1 && IsSeparator(body.back())) body.remove_suffix(1);
  size_t sep = body.find_last_of("/\\");
  // No separator past the drive: "abc" is its own parent and "C:/x" gives "C:/".
  if (sep == std::string_view::npos || sep < drive) {
    return std::string(drive ? path.substr(0, drive) : path);
  }
  // The separator that ends the parent stays when it is the root's own.
  if (sep == 0 || (drive && sep == drive - 1)) return std::string(path.substr(0, sep + 1));
  // E.g. "/a/b" gives "/a", while "/a" stops at the root separator and gives "/".
  return std::string(path.substr(0, sep));
}

}  // namespace tavro::policy
