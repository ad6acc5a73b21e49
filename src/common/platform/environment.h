// The process environment: the variables this process was started with and those it set since.
//
// Children started later inherit the environment as it stands. Reading is safe from any task as long
// as no task changes the environment at the same time; the agent sets variables only during start-up,
// before any task exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace corvantis::platform {

// The value of the first environment entry whose name (the text before its first "=") is exactly
// `name`, case included: everything after that first "=". An empty name, or no such entry, gives the
// empty text.
std::string GetEnv(std::string_view name);

// Sets `name` to `value` in the process environment, replacing any earlier value.
Status SetEnv(const std::string& name, const std::string& value);

// Removes `name` from the process environment; children started later do not inherit it.
Status UnsetEnv(const std::string& name);

// The process environment, entry by entry ("NAME=value") in the order the process holds them.
std::vector<std::string> EnvironmentEntries();

}  // namespace corvantis::platform
