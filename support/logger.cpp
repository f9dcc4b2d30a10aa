#include "support/logger.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "support/outside_values.h"
#include "support/props.h"
#include "support/text.h"

namespace kivo {
namespace {

constexpr int LEVEL_OFF = INT_MAX;
constexpr std::size_t RECORD_BUFFER_SIZE = 4096;

std::map<std::string, LoggerPtr>& registry() {
  static std::map<std::string, LoggerPtr> loggers;
  return loggers;
}

std::string parentName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

std::string settingKey(const char* base, const std::string& loggerName) {
  return loggerName.empty() ? std::string(base) : std::string(base) + "." + loggerName;
}

// A logger must be usable before anything else works, so unreadable settings leave it unset;
// the operations that need the settings report the failure themselves.
std::string configuredThreshold(const char* base, const std::string& loggerName) {
  try {
    return readSetting(settingKey(base, loggerName));
  } catch (const std::exception&) {
    return "";
  }
}

int syslogPriority(int level) {
  if (level >= Logger::ERROR) return LOG_ERR;
  if (level >= Logger::NOTICE) return LOG_NOTICE;
  if (level >= Logger::WARNING) return LOG_WARNING;
  if (level >= Logger::PROGRESS) return LOG_INFO;
  return LOG_DEBUG;
}

bool syslogOpened = false;

// A child of fork logs under its own process ID.
void reopenSyslogInChild() { syslogOpened = false; }

// The records go out as with LOG_PID ("tessary[1234]: text"), but the process ID is part of
// the identity, written once: with LOG_PID, glibc asks the kernel for it on every record.
// LOG_NDELAY connects to the log socket now, once, rather than on the first record.
void openSyslogOnce() {
  static char ident[64];
  static bool atforkSet = false;
  if (syslogOpened) return;
  if (!atforkSet) atforkSet = ::pthread_atfork(nullptr, nullptr, reopenSyslogInChild) == 0;
  std::snprintf(ident, sizeof ident, "%s[%ld]", program_invocation_short_name, static_cast<long>(::getpid()));
  ::openlog(ident, LOG_NDELAY, LOG_USER);
  syslogOpened = true;
}

// Where journald listens. Where it runs, records go to it with fields of their own; elsewhere
// to syslog.
const char* const JOURNAL_SOCKET = "/run/systemd/journal/socket";

std::vector<std::pair<std::string, std::string>>& runFields() {
  static std::vector<std::pair<std::string, std::string>> fields;
  return fields;
}

// journald's socket: root's, as journald makes it. Looked at once a process.
bool journalRuns() {
  static const bool runs = [] {
    struct stat st {};
    return ::lstat(JOURNAL_SOCKET, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0;
  }();
  return runs;
}

// The record with the run's fields; false when journald did not take it.
bool sendToJournal(int priority, const std::string& message) {
  std::vector<std::string> fields = {
      "MESSAGE=" + message, "PRIORITY=" + std::to_string(priority), "SYSLOG_FACILITY=" + std::to_string(LOG_USER >> 3),
      std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name, "SYSLOG_PID=" + std::to_string(::getpid())};
  for (const auto& [name, value] : runFields()) fields.push_back(name + "=" + printable(value));
  std::vector<iovec> parts;
  for (std::string& field : fields) parts.push_back({field.data(), field.size()});
  return ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

}  // namespace

void Logger::setRunField(const std::string& name, const std::string& value) {
  for (auto& field : runFields())
    if (field.first == name) {
      field.second = value;
      return;
    }
  runFields().emplace_back(name, value);
}

Logger::Logger(std::string name, LoggerPtr parent, int level, int memoryLevel)
    : name_(std::move(name)), parent_(std::move(parent)), level_(level), memoryLevel_(memoryLevel) {}

int Logger::parseLevel(const std::string& text) {
  const std::string value = lower(trimWhiteSpace(text));
  if (value == "off" || value == "none") return LEVEL_OFF;
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return UNSET;
  const unsigned number = atoui(value);
  return number > 1000 ? LEVEL_OFF : static_cast<int>(number);
}

LoggerPtr Logger::GetLogger(const std::string& name) {
  auto& loggers = registry();
  auto found = loggers.find(name);
  if (found != loggers.end()) return found->second;

  LoggerPtr parent = name.empty() ? LoggerPtr() : GetLogger(parentName(name));
  int level = parseLevel(configuredThreshold(PN::LOG_LEVEL, name));
  int memoryLevel = parseLevel(configuredThreshold(PN::LOG_MEMORY_LEVEL, name));
  if (name.empty()) {
    // The root ends every chain, so its thresholds are never unset.
    if (level == UNSET) level = DEFAULT_LEVEL;
    if (memoryLevel == UNSET) memoryLevel = LEVEL_OFF;
  }
  LoggerPtr logger(new Logger(name, parent, level, memoryLevel));
  loggers.emplace(name, logger);
  return logger;
}

int Logger::effectiveLevel() const {
  for (const Logger* l = this; l != nullptr; l = l->parent_.get())
    if (l->level_ != UNSET) return l->level_;
  return DEFAULT_LEVEL;
}

int Logger::effectiveMemoryLevel() const {
  for (const Logger* l = this; l != nullptr; l = l->parent_.get())
    if (l->memoryLevel_ != UNSET) return l->memoryLevel_;
  return LEVEL_OFF;
}

bool Logger::isLevelEnabled(int level) const { return level >= effectiveLevel() || level >= effectiveMemoryLevel(); }

void Logger::log(int level, const char* format, ...) const {
  if (!isLevelEnabled(level)) return;
  va_list args;
  va_start(args, format);
  send(level, format, args);
  va_end(args);
}

void Logger::record(int level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  send(level, format, args);
  va_end(args);
}

void Logger::send(int level, const char* format, va_list args) {
  char text[RECORD_BUFFER_SIZE];
  std::vsnprintf(text, sizeof text, format, args);
  // One record, one line: the line ends that close a message go, any others inside it are
  // written as escapes, so that no value can start a record of its own.
  std::string record(text);
  while (!record.empty() && record.back() == '\n') record.pop_back();
  if (journalRuns() && sendToJournal(syslogPriority(level), printable(record))) return;
  openSyslogOnce();
  ::syslog(syslogPriority(level), "%s", printable(record).c_str());
}

}  // namespace kivo
