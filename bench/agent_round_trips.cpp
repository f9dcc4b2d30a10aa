// agent_round_trips SIDS_FILE: one agent session, authenticated, and one getObject request for
// every SID of the file (one a line) - the agent traffic of an ID export without the export.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "support/agent.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: agent_round_trips SIDS_FILE\n");
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
    session.authenticateProcess();
    unsigned long answered = 0;
    unsigned long refused = 0;
    for (std::string line; std::getline(in, line);) {
      try {
        session.getObject(kivo::SID(line), 0);
        ++answered;
      } catch (const kivo::AgentException&) {
        ++refused;
      }
    }
    std::printf("answered=%lu refused=%lu\n", answered, refused);
    return refused == 0 ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "agent_round_trips: %s\n", failure.what());
    return 1;
  }
}
