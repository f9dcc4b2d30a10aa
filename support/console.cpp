#include "support/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "support/outside_values.h"

namespace kivo {

// Kerberos reads its configuration, credential caches, key tables and replay caches where these
// say, and writes a trace to any file KRB5_TRACE names; tdb skips its flushes with TDB_NO_FSYNC;
// the resolver reads HOSTALIASES and takes options from RES_OPTIONS and LOCALDOMAIN; the C
// library loads locale data and character set converters from LOCPATH, GCONV_PATH and NLSPATH.
const char* const CALLER_SETTINGS[] = {"KRB5*",       "KPROP_PORT", "TDB_NO_FSYNC", "HOSTALIASES", "RES_OPTIONS",
                                       "LOCALDOMAIN", "LOCPATH",    "GCONV_PATH",   "NLSPATH",     nullptr};

namespace {

void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: fd itself, since those below it are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) ::_exit(1);  // no /dev/null: nothing safe can be written anywhere
  }
}

bool isCallerSetting(const std::string& name) {
  for (const char* const* setting = CALLER_SETTINGS; *setting != nullptr; ++setting) {
    const std::string pattern = *setting;
    if (!pattern.empty() && pattern.back() == '*') {
      if (name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0) return true;
    } else if (name == pattern) {
      return true;
    }
  }
  return false;
}

void dropCallerSettings() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::string name =
        equals == nullptr ? std::string(*entry) : std::string(*entry, static_cast<std::size_t>(equals - *entry));
    if (isCallerSetting(name)) names.push_back(name);
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

// Streams on which a write has failed: nothing more goes there.
bool outputFailed = false;
bool errorsFailed = false;
int outputErrno = 0;

}  // namespace

void prepareProcess() {
  openClosedStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  dropCallerSettings();
}

void writeConsole(std::FILE* stream, const std::string& text) {
  bool& failed = stream == stdout ? outputFailed : errorsFailed;
  if (failed) return;
  if (stream == stderr) std::cout.flush();  // what came before stays before
  const std::string shown = printable(text, true);
  if (std::fwrite(shown.data(), 1, shown.size(), stream) != shown.size() || std::fflush(stream) != 0) {
    failed = true;
    if (stream == stdout) outputErrno = errno;
  }
}

void writeConsoleLine(std::FILE* stream, const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  writeConsole(stream, printable(text.substr(0, end)) + text.substr(end) + "\n");
}

std::string standardOutputFailure() {
  std::cout.flush();
  // The system's reason is known only where a write of writeConsole failed: the others leave
  // just the stream's error mark, whatever errno has become since.
  if (!outputFailed && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout)) outputFailed = true;
  if (!outputFailed) return "";
  return outputErrno != 0 ? std::strerror(outputErrno) : "the report did not reach it in full";
}

}  // namespace kivo
