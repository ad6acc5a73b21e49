// Running the built programs as real processes in whole-program tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::e2e {

using Env = std::map<std::string, std::string>;

// Starts `exe` with `args`, this process's environment less the variables the programs read (CORVANTIS_*,
// the proxy variables, INVOCATION_ID, AWS_EC2_METADATA_*), plus `env`; standard output and error go to
// the files `outPath` and `errPath`. Returns the process id, or -1 (with a test failure) when it could
// not be started.
pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const Env& env,
            const std::string& outPath, const std::string& errPath);

// False for an environment entry ("NAME=value") that Spawn leaves out: one the programs read.
bool InheritedByPrograms(std::string_view entry);
// The environment Spawn gives a program: this process's entries that InheritedByPrograms keeps, less
// those `env` names, then `env`.
std::vector<std::string> SpawnEnvironment(const Env& env);

// Waits for `pid` (started by Spawn) to end for at most `limit`: its exit status, or -1 when a signal
// ended it, or -2 when it still runs after `limit` (it is then killed and reaped). On Windows, which has
// no signals, the exit status is whatever the process ended with.
int WaitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Polls `done` until it holds or `limit` passes: for what only another process's files can show.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// True when /etc/hosts names this machine's host name (at any address: 127.0.0.1, the stock 127.0.1.1, a
// container's own address) and the name service asks that file before any other source, so the agent's
// host name lookups at check-in (the name, then its address) are answered on the machine.
bool HostNameResolvesLocally();
// The same decision from the texts of /etc/hosts and /etc/nsswitch.conf and the host name.
bool HostNameResolvesLocallyFrom(std::string_view hosts, std::string_view nsswitch, std::string_view name);

}  // namespace corvantis::e2e
