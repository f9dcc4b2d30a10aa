// The group export file: one group-file line for every GID that winbind had assigned.
#include <memory>

#include "setup/idexport/export_file.h"
#include "setup/idexport/export_lines.h"
#include "setup/samba_setup.h"
#include "support/agent.h"

void SambaSetup::genGIDExportFile() {
  idexport::ExportFile& file = stageExportFile(params->gidFile);
  const std::unique_ptr<kivo::LocalRpcSession> opened = openExportSession();
  kivo::LocalRpcSession& session = *opened;
  std::string content;
  idexport::ExportProgress lookups = exportProgress("groups", gidToSid.size());
  for (const auto& [gidText, sidText] : gidToSid) {
    lookups.step();
    try {
      idexport::checkIdText(gidText);
      const kivo::SID sid(sidText);
      exportDetail("Looking up Group by SID: %s", sid.toMSString().c_str());
      const boost::shared_ptr<kivo::KivoObj> object = session.getObject(sid, 0);
      const boost::shared_ptr<kivo::Group> group = boost::dynamic_pointer_cast<kivo::Group>(object);
      if (object->kind() != kivo::KivoObj::GROUP || !group) continue;
      const std::string name = idexport::groupName(group->name());
      const std::vector<std::string> members = exportableMembers(session, name, group->members());
      for (const std::string& member : members) exportDetail("Adding Group Member: : %s", member.c_str());
      content += idexport::groupLine(name, gidText, idexport::joinMembers(members));
    } catch (const kivo::KIVOException& failure) {
      stopExportIfAgentLost(session, failure);
      progress("Unable to find group: %s (reason: %s)", gidText.c_str(), failure.what());
    } catch (const idexport::UnexportableEntry& refusal) {
      progress("Unable to find group: %s (reason: %s)", gidText.c_str(), refusal.what());
    }
  }
  file.write(content);
  session.close();
}

std::vector<std::string> SambaSetup::exportableMembers(kivo::LocalRpcSession& session, const std::string& group,
                                                       const std::vector<std::string>& members) {
  static const char* const ACCOUNT_NAME[] = {"sAMAccountName", nullptr};
  auto resolve = [&](const std::string& text) -> std::string {
    try {
      const boost::shared_ptr<kivo::ADObject> object = session.ldapFetch(domain, text, ACCOUNT_NAME, false);
      return object ? (*object)["sAMAccountName"] : std::string();
    } catch (const kivo::KIVOException& failure) {
      stopExportIfAgentLost(session, failure);
      return "";  // refused: not an object the agent knows
    }
  };
  auto leftOut = [&](const std::string& text, const char* why) {
    warn(kivo::Logger::WARNING, "Warning: left the member \"%s\" out of group %s: %s.", text.c_str(), group.c_str(),
         why);
  };
  return idexport::exportableMembers(members, resolve, leftOut);
}
