#include "secrets.h"

#include <algorithm>

namespace mirvo {
namespace {

fw::CommandResult unknown_name(const std::string& name) { return fail("不认识的密钥名：" + name); }

std::string keyring_failure(const std::string& error) { return "系统钥匙串不可用：" + error; }

}  // namespace

bool is_secret_name(std::string_view name) {
  return std::find(kSecretNames.begin(), kSecretNames.end(), name) != kSecretNames.end();
}

fw::CommandResult secret_get(fw::App& app, const std::string& name) {
  if (!is_secret_name(name)) return unknown_name(name);
  auto found = app.keyring().lookup(name);
  if (!found) return fail(keyring_failure(found.error()));
  if (!*found) return json(nullptr);
  return json(**found);
}

fw::CommandResult secret_set(fw::App& app, const std::string& name, const std::string& value) {
  if (!is_secret_name(name)) return unknown_name(name);
  // The keyring keeps C strings: a NUL would silently cut the secret short.
  if (value.find('\0') != std::string::npos) return fail("密钥里不能有空字符。");
  auto done = value.empty() ? app.keyring().remove(name) : app.keyring().store(name, value);
  if (!done) return fail(keyring_failure(done.error()));
  return json(nullptr);
}

}  // namespace mirvo
