// Switches read from the process environment.
#pragma once

namespace velmora {

// The variable read with ParseBoolOr; unset or unparsable: `fallback`.
bool EnvBoolOr(const char* name, bool fallback);

// Whether the variable holds any text at all.
bool EnvNonEmpty(const char* name);

}  // namespace velmora
