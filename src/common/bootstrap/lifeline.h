// The agent's life tied to the base program that started it.
//
// The base program names itself in the environment of the agents it starts (kBasePidVariable, its own
// pid). An agent that finds the variable asks to be sent the terminate signal when that parent dies, and
// stops at once when its parent is no longer that process (the base program died before the request);
// an agent started any other way (by hand, from a shell that then exits) finds no variable and keeps
// running whatever happens to its parent. The agent removes the variable from its environment, so its
// modules never see it.
//
// Both calls change the process environment: call them first thing in main, before any task exists.
#pragma once

#include <string_view>

#include "common/errors/error.h"

namespace corvantis::bootstrap {

inline constexpr std::string_view kBasePidVariable = "CORVANTIS_BASE_PID";

// The base program: every child started from now on is told this process's pid.
Status AnnounceBaseToChildren();

// The agent: with the variable set, terminate when that parent dies (platform::TerminateWhenParentDies,
// which raises the terminate signal at once when the parent is already another process); without it, or
// with a value that is not a pid, nothing is armed. Removes the variable either way.
void FollowStartingBase();

}  // namespace corvantis::bootstrap
