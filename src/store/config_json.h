// JSON forms of the settings records, for the settings file and the state.
#pragma once

#include "common/json_fwd.h"
#include "store/config.h"

namespace velmora::store {

Json ToJson(const Schedule& s);
Json ToJson(const FolderResult& r);
Json ToJson(const Update& u);
Json ToJson(const Service& s);
Json ToJson(const Config& c);

Json ToJson(const std::vector<FolderResult>& results);

}  // namespace velmora::store
