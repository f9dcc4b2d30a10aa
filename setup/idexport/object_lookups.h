#pragma once
// The agent lookups of an export, kept a window ahead of the entry being exported: the agent
// works on the next lookups while the export handles the current one, and many lookups share
// one write and one wake-up of the agent instead of each waiting for a round trip.
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "support/agent.h"
#include "support/sid.h"

namespace idexport {

class ObjectLookups {
 public:
  /// Lookups in flight at most; more are sent once half of them have been taken.
  static constexpr std::size_t WINDOW = 64;
  /// The SID entry i of the export is looked up by; nullopt for an entry without a lookup.
  using SidOf = std::function<std::optional<kivo::SID>(std::size_t)>;

  ObjectLookups(kivo::LocalRpcSession& session, std::size_t entries, SidOf sidOf);

  /// The agent's answer for entry i, which must have a lookup; entries are taken in
  /// increasing order. Throws as LocalRpcSession::takeObject: a refusal concerns entry i only.
  boost::shared_ptr<kivo::KivoObj> take(std::size_t i);

 private:
  /// Sends the lookups of the next entries, from entry from on, until WINDOW are in flight.
  void sendAhead(std::size_t from);

  kivo::LocalRpcSession& session_;
  std::size_t entries_;
  SidOf sidOf_;
  std::size_t next_ = 0;          // the first entry not yet considered for sending
  std::deque<std::size_t> sent_;  // the entries whose lookups are in flight, oldest first
};

}  // namespace idexport
