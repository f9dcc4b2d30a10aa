#include "support/kerberos.h"

#include <krb5/krb5.h>
#include <profile.h>

#include <memory>
#include <type_traits>

namespace kivo {

namespace {

[[noreturn]] void kerberosFailure(krb5_context context, krb5_error_code code, const char* step) {
  // The library accepts a null context here and then gives the plain error table text.
  const char* text = krb5_get_error_message(context, code);
  const std::string message = formatMessage("Kerberos: %s failed: %s", step, text);
  krb5_free_error_message(context, text);
  throw KerberosException("kivo", __LINE__, message.c_str(), "kivo::KerberosException", code);
}

krb5_context openContext(const std::string& configFile) {
  krb5_context context = nullptr;
  if (configFile.empty()) {
    const krb5_error_code code = krb5_init_context(&context);
    if (code != 0) kerberosFailure(nullptr, code, "krb5_init_context");
    return context;
  }
  profile_t profile = nullptr;
  const long opened = profile_init_path(configFile.c_str(), &profile);
  if (opened != 0) kerberosFailure(nullptr, static_cast<krb5_error_code>(opened), "profile_init_path");
  const krb5_error_code code = krb5_init_context_profile(profile, 0, &context);
  profile_release(profile);
  if (code != 0) kerberosFailure(nullptr, code, "krb5_init_context_profile");
  return context;
}

}  // namespace

int getKrb5EncList(std::vector<std::int32_t>& buffer, const std::string& configFile) {
  // Both are released on every path, an exception from the copy included.
  const std::unique_ptr<std::remove_pointer_t<krb5_context>, decltype(&krb5_free_context)> context(
      openContext(configFile), krb5_free_context);
  krb5_enctype* permitted = nullptr;
  const krb5_error_code code = krb5_get_permitted_enctypes(context.get(), &permitted);
  if (code != 0) kerberosFailure(context.get(), code, "krb5_get_permitted_enctypes");
  const auto freeEnctypes = [&context](krb5_enctype* types) { krb5_free_enctypes(context.get(), types); };
  const std::unique_ptr<krb5_enctype, decltype(freeEnctypes)> held(permitted, freeEnctypes);
  buffer.clear();
  for (const krb5_enctype* type = permitted; *type != 0; ++type) buffer.push_back(*type);
  return static_cast<int>(buffer.size());
}

}  // namespace kivo
