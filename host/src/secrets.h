// secret_get / secret_set: the keys and secrets of the state document live in
// the system keyring instead of the web view's storage. Only the names below
// are accepted; each is the dotted path of its field in the state document.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "framework/framework.h"
#include "shared_names.h"

namespace mirvo {

inline constexpr auto kSecretNames = shared::kSecretNames;

bool is_secret_name(std::string_view name);

// The stored text, or null when the keyring holds nothing under the name.
fw::CommandResult secret_get(fw::App& app, const std::string& name);
// Stores the value; an empty value removes the secret. Resolves with null.
fw::CommandResult secret_set(fw::App& app, const std::string& name, const std::string& value);

}  // namespace mirvo
