#pragma once
// The one place where errno becomes an exception.
#include "support/exception.h"

namespace kivo {

/// Throws SystemException "<formatted text>: <strerror(err)>" with rc = err.
[[noreturn]] void throwSystemError(const char* source, int line, int err, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/// Throws NotFoundException "<formatted text>: <strerror(err)>" with rc = err.
[[noreturn]] void throwNotFound(const char* source, int line, int err, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/// Why a call failed, as messages give it: the text of the errno err.
const char* reasonOf(int err);
/// The same for a failure that carries its errno as its code.
const char* reasonOf(const KIVOException& failure);

}  // namespace kivo

#define KIVO_THROW_ERRNO(...) ::kivo::throwSystemError("kivo", __LINE__, errno, __VA_ARGS__)
