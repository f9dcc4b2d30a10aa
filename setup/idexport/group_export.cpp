// The group export file: one group-file line for every GID that winbind had assigned.
#include <memory>

#include "setup/files/file_steps.h"
#include "setup/idexport/export_file.h"
#include "setup/idexport/export_lines.h"
#include "setup/idexport/export_run.h"
#include "setup/idexport/object_lookups.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "support/agent.h"
#include "support/outside_values.h"

void idexport::ExportRun::genGIDExportFile() {
  idexport::ExportFile& file = stageExportFile(run.params.gidFile);
  kivo::LocalRpcSession& session = exportSession();
  idexport::ObjectLookups objects = lookupsOf(gidToSid);
  std::string content;
  idexport::ExportProgress lookups = exportProgress("groups", gidToSid.size());
  for (std::size_t i = 0; i < gidToSid.size(); ++i) {
    const std::string gidText = gidToSid.key(i);
    lookups.step();
    try {
      idexport::checkIdText(gidText);
      // The text of an account SID is its text form already.
      std::string sidString = gidToSid.value(i);
      if (!idexport::isAccountSidText(sidString)) sidString = kivo::SID(sidString).toMSString();
      run.exportDetail("Looking up Group by SID: %s", sidString.c_str());
      const boost::shared_ptr<kivo::KivoObj> object = objects.take(i);
      const boost::shared_ptr<kivo::Group> group = boost::dynamic_pointer_cast<kivo::Group>(object);
      if (object->kind() != kivo::KivoObj::GROUP || !group) continue;
      const std::string name = idexport::groupName(group->name());
      const std::vector<std::string> members = exportableMembers(session, name, group->members());
      for (const std::string& member : members) run.exportDetail("Adding Group Member: : %s", member.c_str());
      content += idexport::groupLine(name, gidText, idexport::joinMembers(members));
      ++run.report.groupsExported;
    } catch (const kivo::KIVOException& failure) {
      stopExportIfAgentLost(session, failure);
      run.progress("Unable to find group: %s (reason: %s)", gidText.c_str(), kivo::printable(failure.what()).c_str());
    } catch (const idexport::UnexportableEntry& refusal) {
      run.progress("Unable to find group: %s (reason: %s)", gidText.c_str(), refusal.what());
    }
  }
  file.write(content);
}

std::vector<std::string> idexport::ExportRun::exportableMembers(kivo::LocalRpcSession& session,
                                                                const std::string& group,
                                                                const std::vector<std::string>& members) {
  static const char* const ACCOUNT_NAME[] = {"sAMAccountName", nullptr};
  auto resolve = [&](const std::string& text) -> std::string {
    try {
      const boost::shared_ptr<kivo::ADObject> object = session.ldapFetch(run.host.domain, text, ACCOUNT_NAME, false);
      return object ? (*object)["sAMAccountName"] : std::string();
    } catch (const kivo::KIVOException& failure) {
      stopExportIfAgentLost(session, failure);
      return "";  // refused: not an object the agent knows
    }
  };
  auto leftOut = [&](const std::string& text, const char* why) {
    run.warn(kivo::Logger::WARNING, "Warning: left the member \"%s\" out of group %s: %s.",
             kivo::printable(text).c_str(), kivo::printable(group).c_str(), why);
  };
  return idexport::exportableMembers(members, resolve, leftOut);
}
