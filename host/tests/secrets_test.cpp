// secret_get / secret_set: the name list, the texts, and the keyring calls
// (with the fake keyring); the real Secret Service is exercised end to end
// by tests/e2e/keyring.test.mjs.

#include "secrets.h"

#include <gtest/gtest.h>

#include "commands.h"
#include "fake/fake_app.h"

using namespace mirvo;
using fake::FakeApp;

namespace {

std::string error_of(const fw::CommandResult& r) { return r ? "<ok>" : r.error(); }

}  // namespace

TEST(Secrets, StoreLookUpAndEmptyValueRemoves) {
  FakeApp app;
  for (auto name : kSecretNames) {
    SCOPED_TRACE(name);
    std::string n(name);
    EXPECT_EQ(*secret_get(app, n), json(nullptr)) << "nothing stored yet";
    ASSERT_TRUE(secret_set(app, n, "sk-测试-" + n));
    EXPECT_EQ(*secret_get(app, n), json("sk-测试-" + n));
    ASSERT_TRUE(secret_set(app, n, ""));
    EXPECT_EQ(*secret_get(app, n), json(nullptr));
  }
  EXPECT_TRUE(app.fake_keyring().contents().empty());
  ASSERT_TRUE(secret_set(app, "settings.ai.apiKey", "")) << "removing nothing succeeds";
}

TEST(Secrets, OnlyTheListedNamesReachTheKeyring) {
  FakeApp app;
  for (const char* name : {"", "apiKey", "settings.ai", "settings.ai.apiKey ", "SETTINGS.AI.APIKEY",
                           "settings.ai.model", "profile.name", "../settings.ai.apiKey"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(secret_get(app, name)), std::string("不认识的密钥名：") + name);
    EXPECT_EQ(error_of(secret_set(app, name, "x")), std::string("不认识的密钥名：") + name);
  }
  EXPECT_TRUE(app.log().empty()) << "the keyring was never asked";
}

TEST(Secrets, AValueWithANulIsRefusedBeforeItCouldBeCutShort) {
  FakeApp app;
  ASSERT_TRUE(secret_set(app, "settings.ai.apiKey", "old"));
  EXPECT_EQ(error_of(secret_set(app, "settings.ai.apiKey", std::string("sk-\0tail", 8))),
            "密钥里不能有空字符。");
  EXPECT_EQ(*secret_get(app, "settings.ai.apiKey"), json("old")) << "the stored key is kept";
}

TEST(Secrets, AnUnreachableKeyringIsSaidAndKeepsWhatWasStored) {
  FakeApp app;
  ASSERT_TRUE(secret_set(app, "settings.voice.cloudKey", "kept"));
  const std::string why = "The name org.freedesktop.secrets was not provided by any .service files";
  app.fail("keyring.lookup", why);
  app.fail("keyring.store", why);
  app.fail("keyring.remove", why);
  EXPECT_EQ(error_of(secret_get(app, "settings.voice.cloudKey")), "系统钥匙串不可用：" + why);
  EXPECT_EQ(error_of(secret_set(app, "settings.voice.cloudKey", "new")),
            "系统钥匙串不可用：" + why);
  EXPECT_EQ(error_of(secret_set(app, "settings.voice.cloudKey", "")), "系统钥匙串不可用：" + why);
  EXPECT_EQ(app.fake_keyring().contents().at("settings.voice.cloudKey"), "kept");
}

TEST(Secrets, TheCommandsReadTheirArgumentsAndRunOffTheMainLoop) {
  FakeApp app;
  app.set_spawn_mode(fake::SpawnMode::Queued);
  fake::ResponseCapture answers;
  ASSERT_TRUE(dispatch_command(app, "secret_set",
                               json{{"name", "settings.ai.apiKey"}, {"value", "sk-1"}}, "settings",
                               answers.responder()));
  ASSERT_TRUE(dispatch_command(app, "secret_get", json{{"name", "settings.ai.apiKey"}}, "main",
                               answers.responder()));
  ASSERT_TRUE(dispatch_command(app, "secret_set", json{{"name", "settings.ai.apiKey"}}, "main",
                               answers.responder()));
  EXPECT_EQ(answers.count(), 0u) << "nothing answered on the calling thread";
  app.run_tasks();
  auto results = answers.results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(*results[0], json(nullptr));
  EXPECT_EQ(*results[1], json("sk-1"));
  EXPECT_EQ(error_of(results[2]),
            "invalid args `value` for command `secret_set`: command secret_set missing required "
            "key value");
}
