#pragma once
// The host's computer object and domain as the agent knows them, the machine password, and
// the records of Samba's secrets database.
#include <string>
#include <vector>

#include "setup/secrets/secrets_records.h"
#include "support/sid.h"

class Run;

namespace secrets {

void getComputerInfo(Run& run);
kivo::SID getDomainSid(Run& run);
/// Has the agent set a new random machine password, shared by Samba and the agent.
void syncPassword(Run& run);
/// All of a run's values are learnt first, then the records written in one transaction.
void genSecretsKeys(Run& run);
/// The records of a run, every value learnt and checked (the agent asked), and an existing
/// secrets database found to open (else code 40): nothing written.
std::vector<Record> prepareSecretsRecords(Run& run);
/// Writes the records into the secrets database, backing up an existing one first.
void writeSecretsRecords(Run& run, const std::vector<Record>& records);
void getSalt(Run& run);
/// Throws (code 173) when the des.salt setting cannot make a salting principal to store.
void checkSalt(Run& run, const std::string& salt);

}  // namespace secrets
