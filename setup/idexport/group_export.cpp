// The group export file: one group-file line for every GID that winbind had assigned.
#include "setup/idexport/export_file.h"
#include "setup/idexport/export_lines.h"
#include "setup/samba_setup.h"
#include "support/agent.h"

void SambaSetup::genGIDExportFile() {
  idexport::ExportFile& file = stageExportFile(params->gidFile);
  kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
  session.authenticateProcess();
  std::string content;
  for (const auto& [gidText, sidText] : gidToSid) {
    try {
      idexport::checkIdText(gidText);
      const kivo::SID sid(sidText);
      progress("Looking up Group by SID: %s", sid.toMSString().c_str());
      const boost::shared_ptr<kivo::KivoObj> object = session.getObject(sid, 0);
      const boost::shared_ptr<kivo::Group> group = boost::dynamic_pointer_cast<kivo::Group>(object);
      if (object->kind() != kivo::KivoObj::GROUP || !group) continue;
      for (const std::string& member : group->members()) progress("Adding Group Member: : %s", member.c_str());
      content +=
          idexport::groupLine(idexport::groupName(group->name()), gidText, idexport::joinMembers(group->members()));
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
