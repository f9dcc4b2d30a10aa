#pragma once
// Named loggers writing to syslog under the program's name.
//
// Levels: 1 progress, 2 warning, 3 notice, 4 error. A logger's thresholds come from the agent's
// configuration file: "log.level.<name>" and "log.memory.level.<name>", falling back to the
// parent logger ("samba" for "samba.setup", then the root with "log.level" and
// "log.memory.level"). An unset threshold is -1 and takes the parent's.
#include <cstdarg>
#include <map>
#include <memory>
#include <string>

namespace kivo {

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  /// Per-line detail of a step: logged only where the configured level asks for it.
  static constexpr int DETAIL = 0;
  static constexpr int PROGRESS = 1;
  static constexpr int WARNING = 2;
  static constexpr int NOTICE = 3;
  static constexpr int ERROR = 4;
  static constexpr int UNSET = -1;
  /// The root's level when the configuration sets none: progress and above are logged.
  static constexpr int DEFAULT_LEVEL = PROGRESS;

  /// The one logger of that name in this process, created with its configured thresholds.
  static LoggerPtr GetLogger(const std::string& name);

  const std::string& name() const { return name_; }
  int level() const { return level_; }
  int memoryLevel() const { return memoryLevel_; }
  void setLevel(int level) { level_ = level; }
  void setMemoryLevel(int level) { memoryLevel_ = level; }
  /// Own threshold, or the nearest ancestor's that is set.
  int effectiveLevel() const;
  int effectiveMemoryLevel() const;

  /// True when a record of this level is logged: at or above either effective threshold.
  bool isLevelEnabled(int level) const;
  void log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  /// Logs whatever the thresholds say: the records an operator traces every run by (its start,
  /// its failure, its exit line).
  void record(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  /// A field that every later record of the process carries where journald takes the records
  /// (TESSARY_OPERATION, TESSARY_EXIT_CODE, ...); set again, it takes the new value.
  static void setRunField(const std::string& name, const std::string& value);

  /// Parses a threshold setting: a number, or "off"; UNSET when empty or not understood.
  static int parseLevel(const std::string& text);

 private:
  Logger(std::string name, LoggerPtr parent, int level, int memoryLevel);
  static void send(int level, const char* format, va_list args);

  std::string name_;
  LoggerPtr parent_;
  int level_;
  int memoryLevel_;
};

}  // namespace kivo
