#pragma once
// The files a configure run touches, described for comparing a host's states, and runs of the
// built tessary with the kill library preloaded (tests/standins/faults/kill_at.c): killed,
// interrupted or made to fail at a chosen call.
#include <dirent.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace tessary_test {

inline const std::string SECRETS = "/opt/zenthra/samba/private/secrets.tdb";
inline const std::string SMB_CONF_DIR = "/opt/zenthra/samba/lib";
// The time-stamped smb.conf backup under one name, whatever the minute of the run.
inline const std::string MINUTE_BACKUP = SMB_CONF_DIR + "/smb.conf-<minute>";
// Where the preloaded library lists the calls of a run.
inline const std::string TRACE = "/tmp/kill-trace";
inline const std::string JOURNAL = "/var/lib/tessary/journal";
// Directories a configure run writes into, each compared entry by entry (not recursively).
inline const char* const WATCHED_DIRECTORIES[] = {"/etc",
                                                  "/etc/pam.d",
                                                  "/etc/quorix",
                                                  "/opt/zenthra/samba/lib",
                                                  "/opt/zenthra/samba/private",
                                                  "/opt/zenthra/samba/var/locks",
                                                  "/var/quorix/samba"};
// Command directories: only the entries named after a command of the supported Samba.
inline const std::pair<const char*, const char*> LINK_DIRECTORIES[] = {{"/opt/zenthra/samba/sbin", "/usr/sbin"},
                                                                       {"/opt/zenthra/samba/bin", "/usr/bin"}};

// Path → what is there: type, mode, owner and content (or link target); "absent" when nothing.
using HostState = std::map<std::string, std::string>;

// A shell command running tessary with args, the kill library preloaded and its variables
// (KILL_*, FAIL_*: "NAME=value ...") set.
inline std::string preloadedTessary(const std::string& variables, const std::string& args) {
  return std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=") +
         TESSARY_KILL_AT + " " + variables + " " + TESSARY_BINARY + " " + args;
}

// tessary -c with the kill library preloaded and its variables set.
inline std::string preloadedConfigure(const std::string& variables) { return preloadedTessary(variables, "-c"); }

inline std::vector<std::string> entriesOf(const Sandbox& sandbox, const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir((sandbox.root() + dir).c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// The time-stamped smb.conf backup, whose name has the minute of the run.
inline bool isTimeStampedBackup(const std::string& path) {
  const std::string prefix = SMB_CONF_DIR + "/smb.conf-";
  return path.compare(0, prefix.size(), prefix) == 0 && path.size() == prefix.size() + 16 &&
         path.find_first_not_of("0123456789-", prefix.size()) == std::string::npos;
}

inline HostState snapshot(const Sandbox& sandbox) {
  HostState state;
  auto add = [&](const std::string& path) {
    const std::string key = isTimeStampedBackup(path) ? MINUTE_BACKUP : path;
    // The secrets database is judged by its records apart; its backup holds what the agent
    // stored before the secrets step, a new machine password every run: compared by records.
    state[key] = path == SECRETS                    ? ""
                 : path == SECRETS + ".pre_tessary" ? describeSecrets(sandbox, path)
                                                    : describePath(sandbox, path);
  };
  for (const char* dir : WATCHED_DIRECTORIES)
    for (const std::string& name : entriesOf(sandbox, dir)) add(std::string(dir) + "/" + name);
  for (const auto& [commands, links] : LINK_DIRECTORIES) {
    const std::vector<std::string> names = entriesOf(sandbox, commands);
    for (const std::string& entry : entriesOf(sandbox, links))
      for (const std::string& name : names)
        if (entry == name || entry.compare(0, name.size() + 1, name + ".") == 0) add(std::string(links) + "/" + entry);
  }
  add("/samba-test");
  return state;
}

inline std::string at(const HostState& state, const std::string& path) {
  const auto found = state.find(path);
  return found == state.end() ? "absent" : found->second;
}

// Every path (the secrets database and those in skip apart) whose state in now is not the one
// expected, each as "<path> is <now>, not <expected>".
inline std::vector<std::string> differences(const HostState& expected, const HostState& now,
                                            const std::set<std::string>& skip = {}) {
  std::set<std::string> paths;
  for (const HostState* state : {&expected, &now})
    for (const auto& entry : *state) paths.insert(entry.first);
  std::vector<std::string> found;
  for (const std::string& path : paths)
    if (path != SECRETS && skip.count(path) == 0 && at(now, path) != at(expected, path))
      found.push_back(path + " is " + at(now, path) + ", not " + at(expected, path));
  return found;
}

// The call a trace line names: "<number> <call> <path>" without the number and the path.
inline std::string callOf(const std::string& traceLine) {
  const std::size_t start = traceLine.find(' ') + 1;
  return traceLine.substr(start, traceLine.find(' ', start) - start);
}

// The path a trace line names: "<number> <call> <path>" without the number and the call.
inline std::string pathOf(const std::string& traceLine) {
  const std::size_t start = traceLine.find(' ', traceLine.find(' ') + 1);
  return start == std::string::npos ? "" : traceLine.substr(start + 1);
}

struct Reference {
  HostState initial;
  HostState configured;
  std::set<std::string> secrets;   // the records a complete run leaves
  std::vector<std::string> trace;  // one line per call that changes a file
};

// One complete run from the initial state, with its calls listed.
inline Reference completeRun() {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  Reference reference;
  reference.initial = snapshot(sandbox);
  const RunResult run = sandbox.shell(preloadedConfigure("KILL_TRACE=" + TRACE));
  if (run.exitCode != 0) throw std::runtime_error("the complete run failed: " + run.err);
  reference.configured = snapshot(sandbox);
  reference.trace = lines(sandbox.readFile(TRACE).value_or(""));
  std::string failure;
  reference.secrets = secretsRecords(sandbox, SECRETS, failure).value_or(std::set<std::string>{});
  if (reference.secrets.empty()) throw std::runtime_error("no secrets after the complete run: " + failure);
  return reference;
}

// The complete run of the sample winbind host, made once a process.
inline const Reference& completeRunReference() {
  static const Reference made = completeRun();
  return made;
}

}  // namespace tessary_test
