#pragma once
// SIGINT, SIGTERM and SIGHUP, while a run changes the host: noted, not acted on at once, so that
// the change in flight finishes and the run then ends through the way a failure ends it.
namespace kivo {

/// From now on the three signals are noted (and system calls they interrupt go on).
void noteInterrupts();
/// The three signals act as they did before noteInterrupts (a signal already noted stays noted).
void restoreInterrupts();
/// The signal noted first, or 0.
int interruptingSignal();
/// The signal's name ("SIGTERM").
const char* signalName(int signal);

}  // namespace kivo
