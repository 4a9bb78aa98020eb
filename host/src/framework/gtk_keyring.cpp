// The keyring backed by the desktop's Secret Service (libsecret). Items live in
// the default collection with the attributes application = "com.mirvo.desk" and
// name = the secret's name, so `secret-tool lookup application com.mirvo.desk
// name <name>` finds them too.
#include <libsecret/secret.h>

#include "framework/glib_owned.h"
#include "framework/gtk_internal.h"

namespace mirvo::fw::gtk {
namespace {

const SecretSchema* mirvo_schema() {
  static const SecretSchema schema = {
      "com.mirvo.desk.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &schema;
}

constexpr const char* kApplication = "com.mirvo.desk";

std::string error_text(const GError* error) {
  return error && error->message ? error->message : "unknown error";
}

// A secret as libsecret hands it over: wiped and freed by secret_password_free.
using SecretText = GOwned<gchar, &secret_password_free>;

// True when the keyring holds a locked item under the name (never asks to unlock it).
bool stays_locked(const std::string& name) {
  g_autoptr(GHashTable) attributes = secret_attributes_build(
      mirvo_schema(), "application", kApplication, "name", name.c_str(), nullptr);
  if (!attributes) return false;
  g_autoptr(GError) error = nullptr;
  GList* items = secret_service_search_sync(nullptr, mirvo_schema(), attributes, SECRET_SEARCH_NONE,
                                            nullptr, &error);
  bool locked = false;
  for (GList* it = items; it; it = it->next)
    locked |= secret_item_get_locked(SECRET_ITEM(it->data));
  g_list_free_full(items, g_object_unref);
  return locked;
}

class SecretServiceKeyring final : public Keyring {
 public:
  Result<std::optional<std::string>> lookup(const std::string& name) override {
    g_autoptr(GError) error = nullptr;
    SecretText value(secret_password_lookup_sync(mirvo_schema(), nullptr, &error, "application",
                                                 kApplication, "name", name.c_str(), nullptr));
    if (error) return mirvo::fail(error_text(error));
    if (value) return std::optional<std::string>(value.get());
    // A look-up of a locked item asks to unlock it; dismissed, it answers nothing, as if
    // nothing were stored. Asked without unlocking, the item says which it was.
    if (stays_locked(name)) return mirvo::fail(std::string(kKeyringStayedLocked));
    return std::optional<std::string>();
  }

  Status store(const std::string& name, const std::string& value) override {
    g_autoptr(GError) error = nullptr;
    std::string label = "Mirvo: " + name;
    gboolean ok = secret_password_store_sync(
        mirvo_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
        "application", kApplication, "name", name.c_str(), nullptr);
    if (!ok || error) return mirvo::fail(error_text(error));
    return {};
  }

  Status remove(const std::string& name) override {
    g_autoptr(GError) error = nullptr;
    // FALSE without an error: there was nothing to remove.
    secret_password_clear_sync(mirvo_schema(), nullptr, &error, "application", kApplication, "name",
                               name.c_str(), nullptr);
    if (error) return mirvo::fail(error_text(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<Keyring> make_keyring() { return std::make_unique<SecretServiceKeyring>(); }

}  // namespace mirvo::fw::gtk
