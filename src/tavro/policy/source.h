// The four policy levels, their manifest labels, and source paths.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tavro/policy/errors.h"
#include "tavro/policy/policy.h"
#include "tavro/snapshot/source_info.h"

namespace tavro::policy {

// What a policy applies to: all three empty is the global level, a host
// alone a host, a user on a host, or a path of a user on a host.
using SourceInfo = snapshot::SourceInfo;

enum class Level { kGlobal, kHost, kUser, kPath };

// From which fields are set: path, else user, else host, else global.
Level LevelOf(const SourceInfo& source);
// "global", "host", "user", "path".
const char* PolicyTypeName(Level level);

using Labels = std::map<std::string, std::string>;

// The manifest labels of the source's level: "type" "policy", "policyType"
// and "hostname", "username", "path" as the level needs.
Labels LabelsForSource(const SourceInfo& source);
// The source named by policy labels (the inverse of LabelsForSource).
SourceInfo SourceFromLabels(const Labels& labels);

// The global source, a host, a user on a host.
inline SourceInfo GlobalSource() { return {}; }

// A path policy's path may not end with a slash or a backslash unless it is
// a root: a lone slash or backslash, or a drive letter, a colon and one
// separator. Error: "path cannot end with a slash or a backslash".
Error ValidatePolicyPath(std::string_view path);

// True for the roots above.
bool IsRootPath(std::string_view path);

// The parent of a path, the same on every system: a leading drive ("C:\")
// stays, the last separator (one trailing separator ignored) ends the
// parent, and a root (or a path without separators) is its own parent.
std::string ParentPath(std::string_view path);

}  // namespace tavro::policy
