#include "setup/idexport/object_lookups.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace idexport {

ObjectLookups::ObjectLookups(kivo::LocalRpcSession& session, std::size_t entries, SidOf sidOf)
    : session_(session), entries_(entries), sidOf_(std::move(sidOf)) {}

boost::shared_ptr<kivo::KivoObj> ObjectLookups::take(std::size_t i) {
  // Lookups of entries the export passed by are read and dropped, so the replies stay in step.
  while (!sent_.empty() && sent_.front() < i) {
    sent_.pop_front();
    try {
      session_.takeObject();
    } catch (const kivo::AgentException&) {
    }
  }
  if (sent_.size() <= WINDOW / 2) sendAhead(std::max(i, next_));
  if (sent_.empty() || sent_.front() != i) throw std::logic_error("entry without a lookup taken");
  sent_.pop_front();
  return session_.takeObject();
}

void ObjectLookups::sendAhead(std::size_t from) {
  std::vector<kivo::SID> sids;
  std::vector<std::size_t> sending;
  for (next_ = from; next_ < entries_ && sent_.size() + sids.size() < WINDOW; ++next_) {
    std::optional<kivo::SID> sid = sidOf_(next_);
    if (!sid) continue;
    sids.push_back(std::move(*sid));
    sending.push_back(next_);
  }
  if (sids.empty()) return;
  session_.sendGetObjects(sids, 0);
  sent_.insert(sent_.end(), sending.begin(), sending.end());
}

}  // namespace idexport
