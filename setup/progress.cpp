#include "setup/progress.h"

#include <cstdarg>
#include <cstdio>

#include "support/console.h"
#include "support/exception.h"

namespace kivo {

void vreportProgress(const LoggerPtr& logger, bool verbose, const char* format, va_list args) {
  vreportAtLevel(logger, Logger::PROGRESS, verbose, format, args);
}

void vreportAtLevel(const LoggerPtr& logger, int level, bool verbose, const char* format, va_list args) {
  char text[MESSAGE_BUFFER_SIZE * 8];
  std::vsnprintf(text, sizeof text, format, args);
  if (logger) logger->log(level, "%s", text);
  if (verbose) writeConsoleLine(stderr, text);
}

void reportProgress(const LoggerPtr& logger, bool verbose, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreportProgress(logger, verbose, format, args);
  va_end(args);
}

}  // namespace kivo
