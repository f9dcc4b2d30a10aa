#include "support/props.h"

#include <sstream>

#include "support/files.h"
#include "support/text.h"

namespace kivo {

const char* const AGENT_CONFIG_PATH = "/etc/quorix/quorix.conf";

namespace PN {
const char* const SAMBA_BASE_PATH = "samba.base.path";
const char* const SAMBA_VERSION = "samba.version";
const char* const NSS_NOBODY_GID = "nss.nobody.gid";
const char* const SAMBA_INTEROP = "samba.interop.enabled";
const char* const LOG_LEVEL = "log.level";
const char* const LOG_MEMORY_LEVEL = "log.memory.level";
}  // namespace PN

namespace {

struct SettingsStore {
  Lock lock;
  std::map<std::string, std::string> table;
  bool loaded = false;
};

SettingsStore& store() {
  static SettingsStore instance;
  return instance;
}

}  // namespace

Props::Props(bool reload) : table_(store().table) {
  SettingsStore& s = store();
  if (s.loaded && !reload) return;
  // A host without the file has no settings; any other read failure is reported.
  std::string text;
  if (readFileIfExists(AGENT_CONFIG_PATH, text))
    s.table = parse(text);
  else
    s.table.clear();
  s.loaded = true;
}

Lock& Props::lock() { return store().lock; }

bool Props::has(const std::string& key) const { return table_.count(lower(key)) != 0; }

std::string Props::get(const std::string& key, const std::string& fallback) const {
  auto it = table_.find(lower(key));
  return it == table_.end() ? fallback : it->second;
}

std::map<std::string, std::string> Props::parse(const std::string& text) {
  std::map<std::string, std::string> table;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string trimmed = trimWhiteSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = lower(trimWhiteSpace(trimmed.substr(0, colon)));
    if (key.empty()) continue;
    table[key] = trimWhiteSpace(trimmed.substr(colon + 1));
  }
  return table;
}

std::string readSetting(const std::string& key, const std::string& fallback) {
  Props props(false);
  props.lock().doLock();
  std::string value;
  try {
    value = props.get(key, fallback);
  } catch (...) {
    props.lock().unLock();
    throw;
  }
  props.lock().unLock();
  return value;
}

}  // namespace kivo
