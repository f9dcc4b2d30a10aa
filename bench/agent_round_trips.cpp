// agent_round_trips SIDS_FILE [WINDOW]: one agent session, authenticated, and one getObject
// request for every SID of the file (one a line) - the agent traffic of an ID export without
// the export. WINDOW 1 (the default) waits for each reply before the next request: the bare
// sequential round trips. A larger WINDOW keeps up to that many requests in flight, as the
// export does.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "support/agent.h"

namespace {

struct Counts {
  unsigned long answered = 0;
  unsigned long refused = 0;
};

void takeOne(kivo::LocalRpcSession& session, Counts& counts) {
  try {
    session.takeObject();
    ++counts.answered;
  } catch (const kivo::AgentException&) {
    ++counts.refused;
  }
}

void lookUpOneByOne(kivo::LocalRpcSession& session, const std::vector<kivo::SID>& sids, Counts& counts) {
  for (const kivo::SID& sid : sids) {
    try {
      session.getObject(sid, 0);
      ++counts.answered;
    } catch (const kivo::AgentException&) {
      ++counts.refused;
    }
  }
}

// Sends half a window whenever no more than half a window is in flight.
void lookUpPipelined(kivo::LocalRpcSession& session, const std::vector<kivo::SID>& sids, std::size_t window,
                     Counts& counts) {
  std::size_t sent = 0;
  while (sent < sids.size() || session.lookupsInFlight() > 0) {
    if (sent < sids.size() && session.lookupsInFlight() <= window / 2) {
      const std::size_t count = std::min(window - session.lookupsInFlight(), sids.size() - sent);
      session.sendGetObjects(std::vector<kivo::SID>(sids.begin() + static_cast<long>(sent),
                                                    sids.begin() + static_cast<long>(sent + count)),
                             0);
      sent += count;
    }
    takeOne(session, counts);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: agent_round_trips SIDS_FILE [WINDOW]\n");
    return 2;
  }
  try {
    const std::size_t window = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 1;
    if (window == 0 || window > kivo::LocalRpcSession::MAX_LOOKUPS_IN_FLIGHT)
      throw std::runtime_error("WINDOW must be 1 to 256");
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    std::vector<kivo::SID> sids;
    for (std::string line; std::getline(in, line);) sids.emplace_back(line);
    kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
    session.authenticateProcess();
    Counts counts;
    if (window == 1)
      lookUpOneByOne(session, sids, counts);
    else
      lookUpPipelined(session, sids, window, counts);
    std::printf("answered=%lu refused=%lu\n", counts.answered, counts.refused);
    return counts.refused == 0 ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "agent_round_trips: %s\n", failure.what());
    return 1;
  }
}
