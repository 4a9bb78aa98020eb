// secret_get / secret_set: the name list, the texts, the keyring calls and the
// host's memory of refused values (with the fake keyring); the real Secret
// Service is exercised end to end by tests/e2e/secrets.test.mjs.

#include "secrets.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands.h"
#include "fake/fake_app.h"

using namespace mirvo;
using fake::FakeApp;

namespace {

std::string error_of(const fw::CommandResult& r) { return r ? "<ok>" : r.error(); }

const std::string kLocked = "Cannot create an item in a locked collection";
const std::string kRefused = "系统钥匙串不可用：" + kLocked;

// A FakeApp whose host memory of secrets reads a clock the test moves.
struct RememberingApp {
  std::chrono::steady_clock::time_point now{};
  FakeApp app;
  RememberingApp() {
    app.manage(std::make_shared<SecretMemory>([this] { return now; }));
  }
  size_t writes() const {
    size_t n = 0;
    for (const auto& op : app.log()) n += op == "keyring.store" || op == "keyring.remove";
    return n;
  }
};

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

TEST(SecretMemory, ARefusedValueIsAnsweredFromMemoryUntilTheKeyringTakesIt) {
  RememberingApp r;
  FakeApp& app = r.app;
  const std::string name = "settings.ai.apiKey";
  ASSERT_TRUE(secret_set(app, name, "sk-old"));
  EXPECT_EQ(*secret_get(app, name), json("sk-old")) << "taken: read from the keyring";

  app.fail("keyring.store", kLocked);
  app.fail("keyring.remove", kLocked);
  EXPECT_EQ(error_of(secret_set(app, name, "sk-new")), kRefused);
  app.clear_log();
  EXPECT_EQ(*secret_get(app, name), json("sk-new")) << "every window reads the refused value";
  EXPECT_TRUE(app.log().empty()) << "the keyring was not asked for it";
  EXPECT_EQ(app.fake_keyring().contents().at(name), "sk-old") << "the keyring keeps what it had";

  // A removal that is held too: the key reads as gone, in every window.
  EXPECT_EQ(error_of(secret_set(app, name, "")), kRefused);
  EXPECT_EQ(*secret_get(app, name), json(nullptr));

  // A minute later the keyring takes the newest value, and is read again from then on.
  EXPECT_EQ(error_of(secret_set(app, name, "sk-newest")), kRefused);
  app.clear_failure("keyring.store");
  r.now += SecretMemory::kRetryAfter;
  ASSERT_TRUE(secret_set(app, name, "sk-newest"));
  EXPECT_EQ(app.fake_keyring().contents().at(name), "sk-newest");
  app.clear_log();
  EXPECT_EQ(*secret_get(app, name), json("sk-newest"));
  EXPECT_EQ(app.log(), (std::vector<std::string>{"keyring.lookup"}));
}

TEST(SecretMemory, AfterARefusalTheKeyringIsAskedAtMostOnceAMinute) {
  RememberingApp r;
  FakeApp& app = r.app;
  app.fail("keyring.store", kLocked);
  EXPECT_EQ(error_of(secret_set(app, "settings.ai.apiKey", "sk-1")), kRefused);
  ASSERT_EQ(r.writes(), 1u);
  // Within the minute: the same value, a changed one, another name, a removal; each is
  // held and answered with the refusal, none reaches the keyring.
  struct Call {
    int seconds;
    const char* name;
    const char* value;
  };
  for (auto [seconds, name, value] :
       {Call{1, "settings.ai.apiKey", "sk-1"}, Call{10, "settings.ai.apiKey", "sk-2"},
        Call{30, "settings.voice.cloudKey", "ck"},
        Call{45, "settings.calendar.accounts.wecom.secret", ""},
        Call{59, "settings.ai.apiKey", "sk-2"}}) {
    SCOPED_TRACE(seconds);
    r.now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds);
    EXPECT_EQ(error_of(secret_set(app, name, value)), kRefused);
    EXPECT_EQ(*secret_get(app, name), *value ? json(value) : json(nullptr));
  }
  EXPECT_EQ(r.writes(), 1u);
  // A minute after the refusal it is asked again; refused again, the next minute starts.
  r.now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(60);
  EXPECT_EQ(error_of(secret_set(app, "settings.ai.apiKey", "sk-2")), kRefused);
  EXPECT_EQ(r.writes(), 2u);
  r.now += std::chrono::seconds(59);
  EXPECT_EQ(error_of(secret_set(app, "settings.voice.cloudKey", "ck")), kRefused);
  EXPECT_EQ(r.writes(), 2u);
  // Taken: the refusal is forgotten and writes go straight on.
  app.clear_failure("keyring.store");
  r.now += std::chrono::seconds(1);
  ASSERT_TRUE(secret_set(app, "settings.voice.cloudKey", "ck"));
  ASSERT_TRUE(secret_set(app, "settings.ai.apiKey", "sk-2"));
  EXPECT_EQ(r.writes(), 4u);
  EXPECT_EQ(app.fake_keyring().contents(),
            (std::map<std::string, std::string>{{"settings.ai.apiKey", "sk-2"},
                                                {"settings.voice.cloudKey", "ck"}}));
}

TEST(SecretMemory, DuringTheMinuteAfterARefusalKnownNamesAreReadFromMemory) {
  RememberingApp r;
  FakeApp& app = r.app;
  ASSERT_TRUE(secret_set(app, "settings.ai.apiKey", "sk-taken"));
  ASSERT_EQ(*secret_get(app, "settings.voice.cloudKey"), json(nullptr));
  app.fail("keyring.store", kLocked);
  EXPECT_EQ(error_of(secret_set(app, "settings.voice.localKey", "lk")), kRefused);
  app.clear_log();
  // Each look-up of a locked keyring asks to unlock it: known names are not looked up.
  EXPECT_EQ(*secret_get(app, "settings.ai.apiKey"), json("sk-taken"));
  EXPECT_EQ(*secret_get(app, "settings.voice.cloudKey"), json(nullptr));
  EXPECT_EQ(*secret_get(app, "settings.voice.localKey"), json("lk"));
  EXPECT_TRUE(app.log().empty());
  EXPECT_EQ(*secret_get(app, "settings.calendar.accounts.wecom.secret"), json(nullptr));
  EXPECT_EQ(app.log(), (std::vector<std::string>{"keyring.lookup"})) << "a name not read yet is";
  // After the minute the keyring answers again.
  r.now += SecretMemory::kRetryAfter;
  app.clear_log();
  EXPECT_EQ(*secret_get(app, "settings.ai.apiKey"), json("sk-taken"));
  EXPECT_EQ(app.log(), (std::vector<std::string>{"keyring.lookup"}));
}

// A keyring whose write first lets another window read, as a slow unlock would.
class ReadingWhileWriting final : public fw::Keyring {
 public:
  explicit ReadingWhileWriting(FakeApp& app) : app_(app) {}
  std::optional<json> seen;
  Result<std::optional<std::string>> lookup(const std::string&) override {
    return std::optional<std::string>("sk-old");
  }
  Status store(const std::string& name, const std::string&) override {
    seen = *secret_get(app_, name);
    return {};
  }
  Status remove(const std::string&) override { return {}; }

 private:
  FakeApp& app_;
};

TEST(SecretMemory, AReadWhileTheKeyringIsAskedAnswersTheNewValue) {
  RememberingApp r;
  auto keyring = std::make_unique<ReadingWhileWriting>(r.app);
  auto* probe = keyring.get();
  r.app.use_keyring(std::move(keyring));
  ASSERT_TRUE(secret_set(r.app, "settings.ai.apiKey", "sk-new"));
  EXPECT_EQ(probe->seen, json("sk-new"));
  EXPECT_EQ(*secret_get(r.app, "settings.ai.apiKey"), json("sk-old"))
      << "once taken, the keyring answers";
}

// A keyring whose first write waits for the test to answer it; later writes succeed. Records
// every value written.
class GatedKeyring final : public fw::Keyring {
 public:
  std::promise<Status> answer;
  Result<std::optional<std::string>> lookup(const std::string&) override {
    return std::optional<std::string>();
  }
  Status store(const std::string&, const std::string& value) override {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = written_.empty();
      written_.push_back(value);
    }
    return first ? answer.get_future().get() : Status{};
  }
  Status remove(const std::string&) override { return {}; }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> written_;
};

TEST(SecretMemory, CallsThatArriveWhileTheKeyringIsAskedShareItsAnswer) {
  const std::string name = "settings.ai.apiKey";
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    RememberingApp r;
    auto gated = std::make_unique<GatedKeyring>();
    GatedKeyring* keyring = gated.get();
    r.app.use_keyring(std::move(gated));
    auto memory = r.app.state<SecretMemory>();
    std::optional<fw::CommandResult> answers[3];
    auto until = [](auto done) {
      while (!done()) std::this_thread::yield();
    };
    // The first window's write reaches the keyring; two more arrive while it waits.
    std::thread first([&] { answers[0] = secret_set(r.app, name, "sk-a"); });
    until([&] { return keyring->written().size() == 1; });
    std::thread second([&] { answers[1] = secret_set(r.app, name, "sk-b"); });
    until([&] { return memory->held(name) == "sk-b"; });
    std::thread third([&] { answers[2] = secret_set(r.app, name, "sk-c"); });
    until([&] { return memory->held(name) == "sk-c"; });
    keyring->answer.set_value(refused ? Status(fail(kLocked)) : Status{});
    for (auto* t : {&first, &second, &third}) t->join();
    for (auto& answer : answers) EXPECT_EQ(error_of(*answer), refused ? kRefused : "<ok>");
    if (refused) {
      EXPECT_EQ(keyring->written(), (std::vector<std::string>{"sk-a"})) << "asked once";
      EXPECT_EQ(memory->held(name), "sk-c");
    } else {
      EXPECT_EQ(keyring->written(), (std::vector<std::string>{"sk-a", "sk-c"}))
          << "the newest value follows once";
      EXPECT_EQ(memory->held(name), std::nullopt);
    }
  }
}
