#include "secrets.h"

#include <algorithm>

namespace mirvo {
namespace {

fw::CommandResult unknown_name(const std::string& name) { return fail("不认识的密钥名：" + name); }

std::string keyring_failure(const std::string& error) { return "系统钥匙串不可用：" + error; }

Status write_to_keyring(fw::Keyring& keyring, const std::string& name, const std::string& value) {
  return value.empty() ? keyring.remove(name) : keyring.store(name, value);
}

}  // namespace

bool is_secret_name(std::string_view name) {
  return std::find(kSecretNames.begin(), kSecretNames.end(), name) != kSecretNames.end();
}

std::optional<std::string> SecretMemory::held(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(name);
  if (it == held_.end()) return std::nullopt;
  return it->second.value;
}

fw::CommandResult SecretMemory::get(fw::Keyring& keyring, const std::string& name) {
  auto answer = [](const std::string& value) {
    return value.empty() ? json(nullptr) : json(value);
  };
  std::uint64_t asked_at = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(name); it != held_.end()) return answer(it->second.value);
    if (refusal_) return answer(remembered(name).value_or(""));
    asked_at = turns_;
  }
  auto found = keyring.lookup(name);
  if (!found && found.error() == fw::kKeyringStayedLocked) {
    // The person dismissed the unlock prompt: a refusal like a refused write.
    std::lock_guard lock(mutex_);
    refusal_ = found.error();
    refused_through_ = turns_;
    return answer(remembered(name).value_or(""));
  }
  if (!found) return fail(keyring_failure(found.error()));
  std::string value = found->value_or("");
  std::lock_guard lock(mutex_);
  // A write that arrived while the keyring was asked is newer than what it found.
  if (auto it = written_turn_.find(name); it != written_turn_.end() && it->second > asked_at) {
    return answer(remembered(name).value_or(value));
  }
  known_[name] = value;
  return answer(value);
}

std::optional<std::string> SecretMemory::remembered(const std::string& name) const {
  if (auto it = held_.find(name); it != held_.end()) return it->second.value;
  if (auto it = known_.find(name); it != known_.end()) return it->second;
  return std::nullopt;
}

fw::CommandResult SecretMemory::set(fw::Keyring& keyring, const std::string& name,
                                    const std::string& value) {
  std::uint64_t turn = 0;
  {
    // Held from the moment the call arrives: a read that comes while the keyring
    // is still being asked answers the newest value.
    std::lock_guard lock(mutex_);
    turn = ++turns_;
    written_turn_[name] = turn;
    auto it = held_.find(name);
    // The keyring refused and this value is already held: asking again could only bring
    // back the unlock prompt the person dismissed.
    if (refusal_ && it != held_.end() && it->second.value == value) {
      return fail(keyring_failure(*refusal_));
    }
    held_[name] = Held{value, turn};
  }
  std::lock_guard writing(writing_);
  std::string newest;
  {
    std::lock_guard lock(mutex_);
    // The keyring refused a write while this one waited its turn.
    if (refusal_ && turn <= refused_through_) return fail(keyring_failure(*refusal_));
    // The keyring already took a newer value that replaced this one.
    auto it = held_.find(name);
    if (it == held_.end()) return json(nullptr);
    // The newest value goes, so a call another window made meanwhile shares this answer.
    newest = it->second.value;
    turn = it->second.turn;
  }
  Status done = write_to_keyring(keyring, name, newest);
  std::lock_guard lock(mutex_);
  if (!done) {
    refusal_ = done.error();
    refused_through_ = turns_;
    return fail(keyring_failure(done.error()));
  }
  refusal_.reset();
  known_[name] = newest;
  auto it = held_.find(name);
  if (it != held_.end() && it->second.turn == turn) held_.erase(it);
  return json(nullptr);
}

fw::CommandResult secret_get(fw::App& app, const std::string& name) {
  if (!is_secret_name(name)) return unknown_name(name);
  if (auto memory = app.state<SecretMemory>()) return memory->get(app.keyring(), name);
  auto found = app.keyring().lookup(name);
  if (!found) return fail(keyring_failure(found.error()));
  if (!*found) return json(nullptr);
  return json(**found);
}

fw::CommandResult secret_set(fw::App& app, const std::string& name, const std::string& value) {
  if (!is_secret_name(name)) return unknown_name(name);
  // The keyring keeps C strings: a NUL would silently cut the secret short.
  if (value.find('\0') != std::string::npos) return fail("密钥里不能有空字符。");
  if (auto memory = app.state<SecretMemory>()) return memory->set(app.keyring(), name, value);
  auto done = write_to_keyring(app.keyring(), name, value);
  if (!done) return fail(keyring_failure(done.error()));
  return json(nullptr);
}

}  // namespace mirvo
