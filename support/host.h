#pragma once
// Names of the local host and of the running program.
#include <string>

namespace kivo {

/// The kernel's host name up to its first dot.
std::string shortLocalHostName();
/// The fully qualified name: the canonical name the resolver gives for the host name,
/// or the host name itself when it already holds a dot or cannot be resolved.
std::string longLocalHostName();
/// The pre-Windows 2000 (NetBIOS) form: the short name in upper case, at most 15 characters.
std::string PreW2KHostName();
/// Sets the system library's short program name from the running executable when it is unset.
void detect_progname();

}  // namespace kivo
