#pragma once
// The agent's settings as its configuration file holds them, and the keys tessary reads.
#include <map>
#include <mutex>
#include <string>

namespace kivo {

/// The agent's configuration file: "key: value" lines and "#" comments.
extern const char* const AGENT_CONFIG_PATH;

namespace PN {
extern const char* const SAMBA_BASE_PATH;   // "samba.base.path": base directory of the served Samba
extern const char* const SAMBA_VERSION;     // "samba.version": administrator's override of the Samba version
extern const char* const NSS_NOBODY_GID;    // "nss.nobody.gid": group ID of the nobody group
extern const char* const SAMBA_INTEROP;     // "samba.interop.enabled": "false", "no", "off" or "0" switches interop off
extern const char* const LOG_LEVEL;         // "log.level", and "log.level.<logger>" per logger
extern const char* const LOG_MEMORY_LEVEL;  // "log.memory.level", and "log.memory.level.<logger>"
}  // namespace PN

class Lock {
 public:
  void doLock() { mutex_.lock(); }
  void unLock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

/// A handle on the process's one settings table, loaded from AGENT_CONFIG_PATH on first use.
/// Read it between lock().doLock() and lock().unLock().
class Props {
 public:
  /// reload: read the file again instead of using the table loaded earlier in this process.
  explicit Props(bool reload);

  Lock& lock();
  bool has(const std::string& key) const;
  /// The value of key, or fallback when the table has no such key.
  std::string get(const std::string& key, const std::string& fallback = std::string()) const;

  /// Parses the configuration text; keys are compared without regard to letter case,
  /// and a later entry of a key replaces an earlier one.
  static std::map<std::string, std::string> parse(const std::string& text);

 private:
  std::map<std::string, std::string>& table_;
};

/// Reads one key of the settings table under its lock; fallback when absent.
std::string readSetting(const std::string& key, const std::string& fallback = std::string());

}  // namespace kivo
