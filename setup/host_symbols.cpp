// Symbols that Samba modules loaded into tessary bind to. The program itself never uses them.
#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace {
int debugLevel = 1;
int debugLevelClassIsSet = 1;
}  // namespace

extern "C" {
extern int* DEBUGLEVEL;
extern int* DEBUGLEVEL_CLASS;
extern int* DEBUGLEVEL_CLASS_ISSET;
int rep_snprintf(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

int* DEBUGLEVEL = &debugLevel;
int* DEBUGLEVEL_CLASS = &debugLevel;
int* DEBUGLEVEL_CLASS_ISSET = &debugLevelClassIsSet;

int rep_snprintf(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return result;
}
}
