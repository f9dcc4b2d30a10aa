#pragma once
// The interop report: what the initialised run knows about the agent and Samba.

class Run;

/// Prints the report, as JSON with --json.
void displayInteropInfo(Run& run);
