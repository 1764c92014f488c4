// A program's environment, read once where the program starts: libraries
// take what they need through their options (or an Environment passed in)
// and never read the process environment themselves, so a library caller
// sees every knob and a test sets one without touching the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Looks up a variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment, for a program's start-up.
Environment ProcessEnvironment();

// The variable read with ParseBoolOr; unset or unparsable: `fallback`.
bool EnvBoolOr(const Environment& env, std::string_view name, bool fallback);

// Whether the variable holds any text at all.
bool EnvNonEmpty(const Environment& env, std::string_view name);

}  // namespace velmora
