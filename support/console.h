#pragma once
// What a root run takes over from whoever started it: the standard descriptors, the signal of a
// reader that went away, the environment; and the writes to the console.
#include <cstdio>
#include <string>

namespace kivo {

/// Called first in main, before any file or socket is opened:
///  - each of descriptors 0, 1 and 2 that is closed is opened on /dev/null, so that no file or
///    socket opened later (the agent's, the log's) takes its number and receives console text;
///  - SIGPIPE is ignored: a reader that stops reading ends writes to it (writeConsole), not the
///    run half-way through its changes;
///  - the settings through which a library would read a file or take a setting the caller
///    chose (CALLER_SETTINGS) are removed: the run uses the host's own files.
void prepareProcess();

/// The environment variables prepareProcess removes: a name, or a prefix ending in "*".
extern const char* const CALLER_SETTINGS[];

/// Writes text, made printable (line ends kept), to stream (stdout or stderr) and flushes it.
/// Once a write there has failed, nothing more is written there: a closed pipe or a full disk
/// ends the console output, not the run.
void writeConsole(std::FILE* stream, const std::string& text);

/// Writes text and a line end as writeConsole does, with every line end inside text escaped
/// (printable): one message, one line, whatever the values in it hold. Line ends that close
/// text stay, so that a message may still leave an empty line after it.
void writeConsoleLine(std::FILE* stream, const std::string& text);

/// Flushes standard output; "" when everything written there so far has arrived, else why not.
std::string standardOutputFailure();

}  // namespace kivo
