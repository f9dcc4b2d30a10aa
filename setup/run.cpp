#include "setup/run.h"

#include <cstdarg>
#include <cstdio>

#include "setup/progress.h"
#include "setup/setup_exceptions.h"
#include "support/console.h"
#include "support/exception.h"
#include "support/interrupts.h"

std::string RunInterrupted::message() const {
  return std::string("Interrupted by ") + kivo::signalName(signal) +
         (puttingBack ? ": what was being put back was finished first" : ": what the run had changed is put back");
}

void stopIfInterrupted() {
  const int signal = kivo::interruptingSignal();
  if (signal != 0) throw RunInterrupted{signal};
}

Run::Run(SetupParams& runParams, kivo::FileSystem& files, kivo::Programs& runPrograms)
    : params(runParams), fs(files), programs(runPrograms), logger_(kivo::Logger::GetLogger("samba.setup")) {}

void Run::progress(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  kivo::vreportProgress(logger_, params.verbose, format, args);
  va_end(args);
}

void Run::detail(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  kivo::vreportAtLevel(logger_, kivo::Logger::DETAIL, params.verbose, format, args);
  va_end(args);
}

void Run::exportDetail(const char* format, ...) const {
  if (!params.verbose) return;
  char text[kivo::MESSAGE_BUFFER_SIZE * 2];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  kivo::writeConsoleLine(stderr, text);
}

void Run::warn(int level, const char* format, ...) {
  char text[kivo::MESSAGE_BUFFER_SIZE * 2];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  logger_->log(level, "%s", text);
  kivo::writeConsole(stderr, std::string(text) + "\n");
  report.warnings.push_back(text);
}
