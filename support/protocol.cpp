#include "support/protocol.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "support/text.h"

namespace kivo {
namespace protocol {

using json = nlohmann::json;

namespace {

const json& field(const json& object, const char* name, json::value_t type) {
  auto it = object.find(name);
  const bool numberWanted = type == json::value_t::number_unsigned;
  if (it == object.end() || (numberWanted ? !it->is_number_unsigned() : it->type() != type))
    malformedReply(std::string("field '") + name + "' missing or of the wrong type");
  return *it;
}

const std::string& textField(const json& object, const char* name) {
  return field(object, name, json::value_t::string).get_ref<const std::string&>();
}

SID sidFromReply(const std::string& text) {
  try {
    return SID(text);
  } catch (const InvalidSidException& e) {
    malformedReply(e.what());
  }
}

}  // namespace

void malformedReply(const std::string& what) {
  throw IOException("kivo", __LINE__, formatMessage("Malformed reply from the agent: %s", what.c_str()).c_str(),
                    "kivo::IOException", EIO);
}

bool nestedDeeperThan(const std::string& text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '\0') {
      return false;  // nlohmann's reader, too, takes a NUL byte outside a string for the end
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

json decodeReply(const std::string& body) {
  if (body.size() > LocalRpcSession::MAX_REPLY)
    malformedReply("longer than " + std::to_string(LocalRpcSession::MAX_REPLY) + " bytes");
  if (nestedDeeperThan(body, MAX_NESTING))
    malformedReply("nested more than " + std::to_string(MAX_NESTING) + " levels deep");
  json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) malformedReply("not a JSON object");
  if (!field(reply, "ok", json::value_t::boolean).get<bool>()) {
    const std::string reason = textField(reply, "error");
    throw AgentException("kivo", __LINE__, formatMessage("%s", reason.c_str()).c_str(), "kivo::AgentException", EACCES);
  }
  field(reply, "result", json::value_t::object);
  // Moved out, not copied: the reply is dropped here anyway.
  return std::move(*reply.find("result"));
}

boost::shared_ptr<ADObject> decodeObject(const json& object) {
  if (!object.is_object()) malformedReply("directory object is not an object");
  SID sid;
  if (object.contains("sid")) sid = sidFromReply(textField(object, "sid"));
  std::map<std::string, std::vector<std::string>> attributes;
  for (const auto& [name, values] : field(object, "attributes", json::value_t::object).items()) {
    if (!values.is_array()) malformedReply("attribute values are not a list");
    std::vector<std::string>& texts = attributes[lower(name)];
    for (const json& value : values) {
      if (!value.is_string()) malformedReply("attribute value is not text");
      texts.push_back(value.get<std::string>());
    }
  }
  return boost::shared_ptr<ADObject>(new ADObject(textField(object, "dn"), sid, std::move(attributes)));
}

boost::shared_ptr<ADObjectList> decodeObjectList(const json& result) {
  boost::shared_ptr<ADObjectList> objects(new ADObjectList);
  for (const json& object : field(result, "objects", json::value_t::array)) objects->push_back(decodeObject(object));
  return objects;
}

boost::shared_ptr<ADObject> decodeFetchedObject(const json& result) {
  return decodeObject(field(result, "object", json::value_t::object));
}

boost::shared_ptr<KivoObj> decodeKivoObj(const json& result) {
  const std::string& name = textField(result, "name");
  const SID objectSid = sidFromReply(textField(result, "sid"));
  const auto kind = field(result, "kind", json::value_t::number_unsigned).get<std::uint64_t>();
  if (kind == KivoObj::USER) {
    const auto gid = field(result, "gid", json::value_t::number_unsigned).get<std::uint64_t>();
    if (gid > UINT32_MAX) malformedReply("group ID out of range");
    return boost::shared_ptr<KivoObj>(new User(name, objectSid, static_cast<unsigned>(gid)));
  }
  if (kind != KivoObj::GROUP) malformedReply("unknown object kind");
  std::vector<std::string> members;
  for (const json& member : field(result, "members", json::value_t::array)) {
    if (!member.is_string()) malformedReply("group member is not text");
    members.push_back(member.get<std::string>());
  }
  return boost::shared_ptr<KivoObj>(new Group(name, objectSid, std::move(members)));
}

std::string decodeName(const json& result) { return textField(result, "name"); }

int decodeRc(const json& result) {
  const auto rc = field(result, "rc", json::value_t::number_unsigned).get<std::uint64_t>();
  return rc > INT_MAX ? INT_MAX : static_cast<int>(rc);
}

}  // namespace protocol
}  // namespace kivo
