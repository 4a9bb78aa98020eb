// secret_get / secret_set: the keys and secrets of the state document live in
// the system keyring instead of the web view's storage. Only the names below
// are accepted; each is the dotted path of its field in the state document.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"
#include "shared_names.h"

namespace mirvo {

inline constexpr auto kSecretNames = shared::kSecretNames;

bool is_secret_name(std::string_view name);

// What the host remembers about secrets for this run, shared by every window
// and thread (managed state of the app). A value on its way to the keyring, or
// one the keyring refused, is answered from here until the keyring takes it,
// so every window reads the newest value; it is never written anywhere. After
// a refused write the keyring is asked again only for a changed value (the
// pages write a key when a person changed it): on a desktop each write to or
// look-up in a locked keyring can bring back the unlock prompt the person just
// dismissed. The next start asks afresh.
class SecretMemory {
 public:
  // The value held for `name` (empty: removed), or nullopt when the keyring is the one to ask.
  std::optional<std::string> held(const std::string& name) const;
  // The held value; else the keyring's answer. A look-up the keyring left locked (the unlock
  // prompt dismissed) is a refusal too. After a refusal every look-up is answered
  // from memory (what this run last read or wrote, else nothing): on a locked keyring
  // every look-up also asks to unlock it. A look-up that a write overtook answers the
  // written value, never the older one it found.
  fw::CommandResult get(fw::Keyring& keyring, const std::string& name);
  // Holds the value, then hands it to the keyring; after a refusal, the value held
  // already is refused again at once. Writes go to the keyring one at a time, each with
  // the newest value held for the name: calls that pile up while one waits share its
  // outcome.
  fw::CommandResult set(fw::Keyring& keyring, const std::string& name, const std::string& value);

 private:
  struct Held {
    std::string value;
    std::uint64_t turn = 0;
  };
  // What this run knows of `name` without asking the keyring.  mutex_ held.
  std::optional<std::string> remembered(const std::string& name) const;

  mutable std::mutex mutex_;
  std::mutex writing_;
  std::map<std::string, Held> held_;
  // What the keyring last answered or took for each name this run.
  std::map<std::string, std::string> known_;
  // The turn of the latest write that arrived for each name.
  std::map<std::string, std::uint64_t> written_turn_;
  std::uint64_t turns_ = 0;
  // The keyring's last refusal this run, until it takes a write again, and the latest turn
  // that had arrived then: those calls share the refusal.
  std::optional<std::string> refusal_;
  std::uint64_t refused_through_ = 0;
};

// The stored text, or null when the keyring holds nothing under the name.
fw::CommandResult secret_get(fw::App& app, const std::string& name);
// Stores the value; an empty value removes the secret. Resolves with null.
fw::CommandResult secret_set(fw::App& app, const std::string& name, const std::string& value);

}  // namespace mirvo
