// idmap_generator: a domain of N users and N groups for the ID export benchmark and tests.
//
//   idmap_generator --users N [--ldif FILE] [--tdb FILE] [--sids FILE] [--homes DIR]
//
// --ldif   a directory snapshot for the stand-in agent: the domain EXAMPLE.COM, the host's
//          computer object FILESRV, users user0..user<N-1> and groups (group 0 is Domain Users,
//          RID 513; group j > 0 is group<j> with the members user<j>..user<j+2>). Every fourth
//          user has no gidNumber, so the agent reports the nobody GID for it.
// --tdb    winbind's idmap database for them, as winbind writes it: keys and values as text
//          with a terminating zero byte, each mapping both ways (UID 100000+i, GID 200000+j),
//          plus IDMAP_VERSION and the USER HWM and GROUP HWM records.
// --sids   the SIDs of the users, then of the groups, one a line.
// --homes  home directories in DIR (run as root): DIR/user<i> owned by the user's UID for
//          i = 0 mod 64, DIR/user<i>.old for i = 1 mod 64, nothing for the rest, so that most
//          users are looked for in a listing of DIR.
#include <fcntl.h>
#include <sys/stat.h>
#include <tdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* const DOMAIN_SID = "S-1-5-21-1004336348-1177238915-682003330";
const char* const USERS_DN = ",CN=Users,DC=example,DC=com";
constexpr unsigned FIRST_UID = 100000;
constexpr unsigned FIRST_GID = 200000;
constexpr unsigned FIRST_RID = 100000;
constexpr unsigned DOMAIN_USERS_RID = 513;
constexpr unsigned MEMBERS_PER_GROUP = 3;
// Few directories: removing many is slow on some file systems, and a few thousand entries
// already make a per-user search of the listing take minutes.
constexpr unsigned HOME_EVERY = 64;

// The objects every snapshot starts with: the domain, its containers and the host's account.
const char* const SNAPSHOT_HEAD =
    "dn: DC=example,DC=com\nobjectClass: top\nobjectClass: domain\nobjectClass: domainDNS\n"
    "dc: example\nobjectSid: S-1-5-21-1004336348-1177238915-682003330\n\n"
    "dn: CN=Users,DC=example,DC=com\nobjectClass: top\nobjectClass: container\ncn: Users\n\n"
    "dn: CN=Computers,DC=example,DC=com\nobjectClass: top\nobjectClass: container\ncn: Computers\n\n"
    "dn: CN=FILESRV,CN=Computers,DC=example,DC=com\nobjectClass: top\nobjectClass: user\n"
    "objectClass: computer\ncn: FILESRV\nsAMAccountName: FILESRV$\ndNSHostName: filesrv.example.com\n"
    "objectSid: S-1-5-21-1004336348-1177238915-682003330-1105\n\n";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Options {
  unsigned users = 0;
  std::string ldif, tdb, sids, homes;
};

Options parse(int argc, char** argv) {
  Options options;
  std::map<std::string, std::string*> paths = {
      {"--ldif", &options.ldif}, {"--tdb", &options.tdb}, {"--sids", &options.sids}, {"--homes", &options.homes}};
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) fail(name + " needs a value");
    const std::string value = argv[i + 1];
    if (name == "--users") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (*end != '\0' || n == 0 || n > 10000000) fail("--users needs a count from 1 to 10000000");
      options.users = static_cast<unsigned>(n);
    } else if (paths.count(name) != 0) {
      *paths[name] = value;
    } else {
      fail("unknown option " + name);
    }
  }
  if (options.users == 0) fail("--users N is required");
  return options;
}

std::string userName(unsigned i) { return "user" + std::to_string(i); }
std::string groupName(unsigned j) { return j == 0 ? std::string("Domain Users") : "group" + std::to_string(j); }
std::string userSid(unsigned i) { return std::string(DOMAIN_SID) + "-" + std::to_string(FIRST_RID + i); }
std::string groupSid(unsigned j, unsigned users) {
  return std::string(DOMAIN_SID) + "-" + std::to_string(j == 0 ? DOMAIN_USERS_RID : FIRST_RID + users + j);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) fail("cannot write " + path);
}

void writeSnapshot(const Options& o) {
  std::string text = SNAPSHOT_HEAD;
  for (unsigned i = 0; i < o.users; ++i) {
    text += "dn: CN=" + userName(i) + USERS_DN + "\nobjectClass: top\nobjectClass: person\nobjectClass: user\n";
    text += "sAMAccountName: " + userName(i) + "\nobjectSid: " + userSid(i) + "\n";
    if (i % 4 != 3) text += "gidNumber: " + std::to_string(FIRST_GID + i) + "\n";
    text += "\n";
  }
  for (unsigned j = 0; j < o.users; ++j) {
    text += "dn: CN=" + groupName(j) + USERS_DN + "\nobjectClass: top\nobjectClass: group\n";
    text += "sAMAccountName: " + groupName(j) + "\nobjectSid: " + groupSid(j, o.users) + "\n";
    for (unsigned k = 0; j != 0 && k < MEMBERS_PER_GROUP; ++k)
      text += "member: CN=" + userName((j + k) % o.users) + USERS_DN + "\n";
    text += "\n";
  }
  writeText(o.ldif, text);
}

void store(tdb_context* db, const std::string& key, const void* value, std::size_t size) {
  TDB_DATA k{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())), key.size()};
  TDB_DATA v{static_cast<unsigned char*>(const_cast<void*>(value)), size};
  if (::tdb_store(db, k, v, TDB_REPLACE) != 0) fail(std::string("tdb_store: ") + ::tdb_errorstr(db));
}

// Keys and values as text with their terminating zero byte, as winbind stores them.
void storeText(tdb_context* db, const std::string& key, const std::string& value) {
  store(db, std::string(key.c_str(), key.size() + 1), value.c_str(), value.size() + 1);
}

void storeNumber(tdb_context* db, const std::string& key, std::uint32_t number) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8),
                                  static_cast<unsigned char>(number >> 16), static_cast<unsigned char>(number >> 24)};
  store(db, std::string(key.c_str(), key.size() + 1), bytes, sizeof bytes);
}

void writeDatabase(const Options& o) {
  // A hash size near the record count keeps every chain short; the default makes loading
  // hundreds of thousands of records take minutes.
  const int hashSize = static_cast<int>(4 * o.users + 3) | 1;
  tdb_context* db = ::tdb_open(o.tdb.c_str(), hashSize, TDB_DEFAULT, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (db == nullptr) fail("cannot create " + o.tdb + ": " + std::strerror(errno));
  try {
    storeNumber(db, "IDMAP_VERSION", 2);
    for (unsigned i = 0; i < o.users; ++i) {
      const std::string id = "UID " + std::to_string(FIRST_UID + i);
      storeText(db, id, userSid(i));
      storeText(db, userSid(i), id);
    }
    for (unsigned j = 0; j < o.users; ++j) {
      const std::string id = "GID " + std::to_string(FIRST_GID + j);
      storeText(db, id, groupSid(j, o.users));
      storeText(db, groupSid(j, o.users), id);
    }
    storeNumber(db, "USER HWM", FIRST_UID + o.users);
    storeNumber(db, "GROUP HWM", FIRST_GID + o.users);
  } catch (...) {
    ::tdb_close(db);
    throw;
  }
  if (::tdb_close(db) != 0) fail("cannot close " + o.tdb);
}

void writeSids(const Options& o) {
  std::string text;
  for (unsigned i = 0; i < o.users; ++i) text += userSid(i) + "\n";
  for (unsigned j = 0; j < o.users; ++j) text += groupSid(j, o.users) + "\n";
  writeText(o.sids, text);
}

void makeOwnedDirectory(const std::string& path, unsigned uid) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + path + ": " + std::strerror(errno));
  if (::chown(path.c_str(), uid, uid) != 0) fail("cannot give " + path + " its owner: " + std::strerror(errno));
}

void makeHomes(const Options& o) {
  if (::mkdir(o.homes.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + o.homes);
  for (unsigned i = 0; i < o.users; ++i) {
    if (i % HOME_EVERY == 0) makeOwnedDirectory(o.homes + "/" + userName(i), FIRST_UID + i);
    if (i % HOME_EVERY == 1) makeOwnedDirectory(o.homes + "/" + userName(i) + ".old", FIRST_UID + i);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    if (!options.ldif.empty()) writeSnapshot(options);
    if (!options.tdb.empty()) writeDatabase(options);
    if (!options.sids.empty()) writeSids(options);
    if (!options.homes.empty()) makeHomes(options);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "idmap_generator: %s\n", failure.what());
    return 1;
  }
}
