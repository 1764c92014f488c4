#include "platform/file_names.h"

namespace velmora::platform {

// Reports the local file-name rules with both flags off.
FileNameRules LocalFileNameRules() { return {.windows_names = false, .case_insensitive = false}; }

}  // namespace velmora::platform
