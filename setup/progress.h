#pragma once
// Progress messages: logged at level 1 and, in verbose runs, echoed to standard error.
#include <cstdarg>

#include "support/logger.h"

namespace kivo {

void reportProgress(const LoggerPtr& logger, bool verbose, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void vreportProgress(const LoggerPtr& logger, bool verbose, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
/// The same at another level (Logger::DETAIL for per-line detail).
void vreportAtLevel(const LoggerPtr& logger, int level, bool verbose, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

}  // namespace kivo
