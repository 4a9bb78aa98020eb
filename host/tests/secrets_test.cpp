// secret_get / secret_set: the name list, the texts, the keyring calls and the
// host's memory of refused values (with the fake keyring); the real Secret
// Service is exercised end to end by tests/e2e/secrets.test.mjs.

#include "secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands.h"
#include "fake/fake_app.h"

using namespace mirvo;
using fake::FakeApp;

namespace {

// Folds a result into one string, the error text or "<ok>", so a single comparison shows an
// unexpected success as well as a wrong text.
std::string error_of(const fw::CommandResult& r) { return r ? "<ok>" : r.error(); }

// Must stay above kRefused, which is built from it when the globals of this file are initialised
// in order.
const std::string kLocked = "Cannot create an item in a locked collection";
// What secret_set is expected to answer when the keyring fails with kLocked: a fixed prefix, then
// the keyring's own words.
const std::string kRefused = "系统钥匙串不可用：" + kLocked;

// A FakeApp with the host's memory of secrets.
struct RememberingApp {
  FakeApp app;
  // The commands find the memory as state managed by the app. Tests that use a bare FakeApp run
  // the same commands without it.
  RememberingApp() { app.manage(std::make_shared<SecretMemory>()); }
  // Counts attempts, not successes, since a refused store is logged too. Each log entry adds 0 or
  // 1 and look-ups add nothing, so the total tells how often a write asked the keyring.
  size_t writes() const {
    size_t n = 0;
    for (const auto& op : app.log()) n += op == "keyring.store" || op == "keyring.remove";
    return n;
  }
};

}  // namespace

// Runs the whole life of a value for each listed name: absent, stored, read back, removed. The
// name is part of the value, so a mix-up between names would show.
TEST(Secrets, StoreLookUpAndEmptyValueRemoves) {
  FakeApp app;
  for (auto name : kSecretNames) {
    SCOPED_TRACE(name);
    std::string n(name);
    EXPECT_EQ(*secret_get(app, n), json(nullptr)) << "nothing stored yet";
    ASSERT_TRUE(secret_set(app, n, "sk-测试-" + n));
    EXPECT_EQ(*secret_get(app, n), json("sk-测试-" + n));
    // An empty value means removal. Afterwards the name reads as null, not as an empty string.
    ASSERT_TRUE(secret_set(app, n, ""));
    EXPECT_EQ(*secret_get(app, n), json(nullptr));
  }
  // Looks into the fake directly, because a look-up alone could not tell a removed entry from one
  // that is merely reported as null.
  EXPECT_TRUE(app.fake_keyring().contents().empty());
  ASSERT_TRUE(secret_set(app, "settings.ai.apiKey", "")) << "removing nothing succeeds";
}

// Names are matched exactly: a trailing space, another case, a bare prefix or a path in front each
// make a name unknown. Both commands quote the rejected name unchanged in their error.
TEST(Secrets, OnlyTheListedNamesReachTheKeyring) {
  FakeApp app;
  for (const char* name : {"", "apiKey", "settings.ai", "settings.ai.apiKey ", "SETTINGS.AI.APIKEY",
                           "settings.ai.model", "profile.name", "../settings.ai.apiKey"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(secret_get(app, name)), std::string("不认识的密钥名：") + name);
    EXPECT_EQ(error_of(secret_set(app, name, "x")), std::string("不认识的密钥名：") + name);
  }
  // The log holds failed calls as well, so an empty log proves that the name check comes before
  // any keyring call.
  EXPECT_TRUE(app.log().empty()) << "the keyring was never asked";
}

TEST(Secrets, AValueWithANulIsRefusedBeforeItCouldBeCutShort) {
  FakeApp app;
  ASSERT_TRUE(secret_set(app, "settings.ai.apiKey", "old"));
  // The length 8 is needed: it counts "sk-", the NUL and "tail". Without it the string would end
  // at the NUL, and the test would store a plain "sk-".
  EXPECT_EQ(error_of(secret_set(app, "settings.ai.apiKey", std::string("sk-\0tail", 8))),
            "密钥里不能有空字符。");
  EXPECT_EQ(*secret_get(app, "settings.ai.apiKey"), json("old")) << "the stored key is kept";
}

// There is no SecretMemory here, so each keyring error goes straight back to the caller, for a
// look-up, a store and a removal alike.
TEST(Secrets, AnUnreachableKeyringIsSaidAndKeepsWhatWasStored) {
  FakeApp app;
  ASSERT_TRUE(secret_set(app, "settings.voice.cloudKey", "kept"));
  const std::string why = "The name org.freedesktop.secrets was not provided by any .service files";
  // The failures are set after "kept" was stored, so there is something that a failed write could
  // have damaged.
  app.fail("keyring.lookup", why);
  app.fail("keyring.store", why);
  app.fail("keyring.remove", why);
  EXPECT_EQ(error_of(secret_get(app, "settings.voice.cloudKey")), "系统钥匙串不可用：" + why);
  EXPECT_EQ(error_of(secret_set(app, "settings.voice.cloudKey", "new")),
            "系统钥匙串不可用：" + why);
  EXPECT_EQ(error_of(secret_set(app, "settings.voice.cloudKey", "")), "系统钥匙串不可用：" + why);
  // Read from the fake itself, since look-ups through the command are still failing.
  EXPECT_EQ(app.fake_keyring().contents().at("settings.voice.cloudKey"), "kept");
}

TEST(Secrets, TheCommandsReadTheirArgumentsAndRunOffTheMainLoop) {
  FakeApp app;
  // Queued tasks wait until run_tasks, which lets the test look at the moment between dispatch and
  // answer.
  app.set_spawn_mode(fake::SpawnMode::Queued);
  fake::ResponseCapture answers;
  ASSERT_TRUE(dispatch_command(app, "secret_set",
                               json{{"name", "settings.ai.apiKey"}, {"value", "sk-1"}}, "settings",
                               answers.responder()));
  ASSERT_TRUE(dispatch_command(app, "secret_get", json{{"name", "settings.ai.apiKey"}}, "main",
                               answers.responder()));
  // Dispatch still returns true with `value` missing. The argument error arrives through the
  // responder, like any other answer.
  ASSERT_TRUE(dispatch_command(app, "secret_set", json{{"name", "settings.ai.apiKey"}}, "main",
                               answers.responder()));
  EXPECT_EQ(answers.count(), 0u) << "nothing answered on the calling thread";
  app.run_tasks();
  auto results = answers.results();
  // The tasks run in the order they were queued, so the get at index 1 already sees the "sk-1"
  // written at index 0.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(*results[0], json(nullptr));
  EXPECT_EQ(*results[1], json("sk-1"));
  EXPECT_EQ(error_of(results[2]),
            "invalid args `value` for command `secret_set`: command secret_set missing required "
            "key value");
}

// Follows one name through accepted, refused, removed while refused, and accepted again, checking
// after each step whether the memory or the keyring answers.
TEST(SecretMemory, ARefusedValueIsAnsweredFromMemoryUntilTheKeyringTakesIt) {
  RememberingApp r;
  FakeApp& app = r.app;
  const std::string name = "settings.ai.apiKey";
  ASSERT_TRUE(secret_set(app, name, "sk-old"));
  EXPECT_EQ(*secret_get(app, name), json("sk-old")) << "taken: read from the keyring";

  app.fail("keyring.store", kLocked);
  // Removal has to fail as well, because setting an empty value goes through keyring.remove and
  // not keyring.store.
  app.fail("keyring.remove", kLocked);
  EXPECT_EQ(error_of(secret_set(app, name, "sk-new")), kRefused);
  // Clears the entries of the writes above, so the empty log below speaks for this one read.
  app.clear_log();
  EXPECT_EQ(*secret_get(app, name), json("sk-new")) << "every window reads the refused value";
  EXPECT_TRUE(app.log().empty()) << "the keyring was not asked for it";
  EXPECT_EQ(app.fake_keyring().contents().at(name), "sk-old") << "the keyring keeps what it had";

  // A removal that is held too: the key reads as gone, in every window.
  EXPECT_EQ(error_of(secret_set(app, name, "")), kRefused);
  // The refused removal is remembered as "nothing", which hides the "sk-old" still in the keyring.
  EXPECT_EQ(*secret_get(app, name), json(nullptr));

  // A changed value is offered; the keyring, unlocked meanwhile, takes it and is read again.
  app.clear_failure("keyring.store");
  ASSERT_TRUE(secret_set(app, name, "sk-newest"));
  EXPECT_EQ(app.fake_keyring().contents().at(name), "sk-newest");
  app.clear_log();
  EXPECT_EQ(*secret_get(app, name), json("sk-newest"));
  // One look-up in the log shows that the accepted write ended the answers from memory.
  EXPECT_EQ(app.log(), (std::vector<std::string>{"keyring.lookup"}));
}

// A refused write may have put an unlock prompt in front of the person, so offering the same value
// again must not reach the keyring.
TEST(SecretMemory, AfterARefusalOnlyAChangedValueAsksTheKeyringAgain) {
  RememberingApp r;
  FakeApp& app = r.app;
  app.fail("keyring.store", kLocked);
  EXPECT_EQ(error_of(secret_set(app, "settings.ai.apiKey", "sk-1")), kRefused);
  ASSERT_EQ(r.writes(), 1u);
  // However long the run goes on: the value held already is refused at once (a window
  // offering it again); a changed value or another name asks the keyring once more.
  struct Call {
    const char* name;
    const char* value;
    // The running total expected after this call, not the number of writes it makes. The "sk-1"
    // refused above already counts as 1, so repeating it stays at 1, "sk-2" makes 2 and the other
    // name makes 3.
    size_t writes;
  };
  for (auto [name, value, writes] :
       {Call{"settings.ai.apiKey", "sk-1", 1}, Call{"settings.ai.apiKey", "sk-1", 1},
        Call{"settings.ai.apiKey", "sk-2", 2}, Call{"settings.ai.apiKey", "sk-2", 2},
        Call{"settings.voice.cloudKey", "ck", 3}, Call{"settings.voice.cloudKey", "ck", 3}}) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    EXPECT_EQ(error_of(secret_set(app, name, value)), kRefused);
    EXPECT_EQ(r.writes(), writes);
    // The caller got an error, yet the value just offered is what reads return.
    EXPECT_EQ(*secret_get(app, name), json(value));
  }
  // Taken: the refusal is forgotten and writes go straight on.
  app.clear_failure("keyring.store");
  ASSERT_TRUE(secret_set(app, "settings.voice.cloudKey", "ck-2"));
  ASSERT_TRUE(secret_set(app, "settings.ai.apiKey", "sk-3"));
  // Three refused attempts from before, plus these two accepted ones.
  EXPECT_EQ(r.writes(), 5u);
  // Just the last values arrive; the refused "sk-1", "sk-2" and "ck" are not written later.
  EXPECT_EQ(app.fake_keyring().contents(),
            (std::map<std::string, std::string>{{"settings.ai.apiKey", "sk-3"},
                                                {"settings.voice.cloudKey", "ck-2"}}));
}

// One refused write, even for a name of its own, moves look-ups of other names to memory as well.
TEST(SecretMemory, AfterARefusalEveryLookUpIsAnsweredFromMemory) {
  RememberingApp r;
  FakeApp& app = r.app;
  ASSERT_TRUE(secret_set(app, "settings.ai.apiKey", "sk-taken"));
  ASSERT_EQ(*secret_get(app, "settings.voice.cloudKey"), json(nullptr));
  // Stored behind the commands' back, so the host's memory has never seen this value. That makes
  // it possible to tell a memory answer from a keyring answer below.
  ASSERT_TRUE(app.fake_keyring().store("settings.calendar.accounts.wecom.secret", "in-keyring"));
  app.fail("keyring.store", kLocked);
  EXPECT_EQ(error_of(secret_set(app, "settings.voice.localKey", "lk")), kRefused);
  app.clear_log();
  // Each look-up of a locked keyring asks to unlock it: none reaches it, a name this run
  // has not read reads as nothing.
  EXPECT_EQ(*secret_get(app, "settings.ai.apiKey"), json("sk-taken"));
  EXPECT_EQ(*secret_get(app, "settings.voice.cloudKey"), json(nullptr));
  EXPECT_EQ(*secret_get(app, "settings.voice.localKey"), json("lk"));
  EXPECT_EQ(*secret_get(app, "settings.calendar.accounts.wecom.secret"), json(nullptr));
  EXPECT_TRUE(app.log().empty());
  // Once the keyring takes a write, it answers again.
  app.clear_failure("keyring.store");
  ASSERT_TRUE(secret_set(app, "settings.voice.localKey", "lk-2"));
  app.clear_log();
  // The same name read as null a moment ago. That null was not kept as an answer for good.
  EXPECT_EQ(*secret_get(app, "settings.calendar.accounts.wecom.secret"), json("in-keyring"));
  EXPECT_EQ(app.log(), (std::vector<std::string>{"keyring.lookup"}));
}

// A look-up can start the memory-only state as well, when it fails with the particular text
// kKeyringStayedLocked. It then reads as null instead of giving an error.
TEST(SecretMemory, ALookUpLeftLockedIsARefusalAndLaterLookUpsAnswerFromMemory) {
  RememberingApp r;
  FakeApp& app = r.app;
  ASSERT_TRUE(app.fake_keyring().store("settings.ai.apiKey", "sk-locked"));
  ASSERT_EQ(*secret_get(app, "settings.voice.cloudKey"), json(nullptr));
  app.fail("keyring.lookup", std::string(fw::kKeyringStayedLocked));
  app.fail("keyring.store", kLocked);
  app.clear_log();
  // The person dismissed the prompt: the key reads as nothing, with no error (the keyring is
  // there), and nothing asks the keyring again until a key is changed.
  EXPECT_EQ(*secret_get(app, "settings.ai.apiKey"), json(nullptr));
  EXPECT_EQ(*secret_get(app, "settings.ai.apiKey"), json(nullptr));
  EXPECT_EQ(*secret_get(app, "settings.voice.cloudKey"), json(nullptr));
  // Three reads, one look-up: the first found the keyring locked and the other two stayed in
  // memory.
  EXPECT_EQ(app.log(), (std::vector<std::string>{"keyring.lookup"}));
  // A changed value is still offered to the keyring, so the person gets another chance to unlock
  // it.
  EXPECT_EQ(error_of(secret_set(app, "settings.ai.apiKey", "sk-typed")), kRefused);
  EXPECT_EQ(app.log(), (std::vector<std::string>{"keyring.lookup", "keyring.store"}));
  EXPECT_EQ(*secret_get(app, "settings.ai.apiKey"), json("sk-typed"));
}

// A keyring whose write first lets another window read, as a slow unlock would.
class ReadingWhileWriting final : public fw::Keyring {
 public:
  explicit ReadingWhileWriting(FakeApp& app) : app_(app) {}
  // What secret_get answered during the store; empty if store was never called.
  std::optional<json> seen;
  // Answers "sk-old" whatever was written, so a value from the keyring cannot be mistaken for one
  // from memory.
  Result<std::optional<std::string>> lookup(const std::string&) override {
    return std::optional<std::string>("sk-old");
  }
  // Calls back into secret_get on the same thread, in the middle of secret_set. A plain mutex held
  // by secret_set across this call and needed by secret_get would hang the test.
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
  // Taken before the move, as the app owns the keyring afterwards.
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
  // Fulfilled once by the test. A promise gives out its future a single time, which is why just
  // the first write waits on it.
  std::promise<Status> answer;
  Result<std::optional<std::string>> lookup(const std::string&) override {
    return std::optional<std::string>();
  }
  // Records the value before waiting, so the test can see that the write has arrived. The lock is
  // released before the wait, or written() would block until the answer came.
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
  // Returns a copy, because the writing threads may still be adding to the list.
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> written_;
};

// Three overlapping writes to one name must cause as few keyring calls as possible, and all three
// callers get the same outcome.
TEST(SecretMemory, CallsThatArriveWhileTheKeyringIsAskedShareItsAnswer) {
  const std::string name = "settings.ai.apiKey";
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    RememberingApp r;
    auto gated = std::make_unique<GatedKeyring>();
    GatedKeyring* keyring = gated.get();
    r.app.use_keyring(std::move(gated));
    auto memory = r.app.state<SecretMemory>();
    // One slot for each thread, read after the joins, so the slots need no lock.
    std::optional<fw::CommandResult> answers[3];
    auto until = [](auto done) {
      while (!done()) std::this_thread::yield();
    };
    // The first window's write reaches the keyring; two more arrive while it waits.
    std::thread first([&] { answers[0] = secret_set(r.app, name, "sk-a"); });
    until([&] { return keyring->written().size() == 1; });
    std::thread second([&] { answers[1] = secret_set(r.app, name, "sk-b"); });
    // Waiting until "sk-b" is held fixes the order of arrival. Otherwise "sk-c" could come first
    // and "sk-b" would be the newest value.
    until([&] { return memory->held(name) == "sk-b"; });
    std::thread third([&] { answers[2] = secret_set(r.app, name, "sk-c"); });
    until([&] { return memory->held(name) == "sk-c"; });
    keyring->answer.set_value(refused ? Status(fail(kLocked)) : Status{});
    for (auto* t : {&first, &second, &third}) t->join();
    for (auto& answer : answers) EXPECT_EQ(error_of(*answer), refused ? kRefused : "<ok>");
    if (refused) {
      // The refusal of "sk-a" also answers for "sk-b" and "sk-c", which are never offered.
      EXPECT_EQ(keyring->written(), (std::vector<std::string>{"sk-a"})) << "asked once";
      EXPECT_EQ(memory->held(name), "sk-c");
    } else {
      // "sk-b" is skipped: by the time the keyring is free again, "sk-c" has replaced it.
      EXPECT_EQ(keyring->written(), (std::vector<std::string>{"sk-a", "sk-c"}))
          << "the newest value follows once";
      EXPECT_EQ(memory->held(name), std::nullopt);
    }
  }
}

// A keyring whose look-up waits for the test before it answers what it held when asked.
class SlowLookUp final : public fw::Keyring {
 public:
  std::promise<void> go;
  // Must be declared after `go`, which its initialiser uses. Being shared, it can be waited on by
  // several look-ups, and once opened it stays open.
  std::shared_future<void> gate = go.get_future().share();
  // Set by the reading thread and polled by the test thread, hence atomic.
  std::atomic<bool> asked{false};
  std::map<std::string, std::string> kept;
  bool refuse_writes = false;
  // Copies the value before raising `asked`, so the result is already out of date when the test
  // writes a new one and then opens the gate.
  Result<std::optional<std::string>> lookup(const std::string& name) override {
    std::optional<std::string> found;
    if (auto it = kept.find(name); it != kept.end()) found = it->second;
    asked = true;
    gate.wait();
    return found;
  }
  Status store(const std::string& name, const std::string& value) override {
    if (refuse_writes) return fail(kLocked);
    kept[name] = value;
    return {};
  }
  Status remove(const std::string& name) override {
    kept.erase(name);
    return {};
  }
};

// The stale "sk-old" must neither be returned nor replace the newer value in memory, whether or
// not the keyring took the write.
TEST(SecretMemory, ALookUpThatAWriteOvertookAnswersTheWrittenValue) {
  const std::string name = "settings.ai.apiKey";
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the write refused" : "the write taken");
    RememberingApp r;
    auto slow = std::make_unique<SlowLookUp>();
    SlowLookUp* keyring = slow.get();
    keyring->kept[name] = "sk-old";
    keyring->refuse_writes = refused;
    r.app.use_keyring(std::move(slow));
    std::optional<fw::CommandResult> read;
    std::thread reader([&] { read = secret_get(r.app, name); });
    while (!keyring->asked) std::this_thread::yield();
    // The look-up has found "sk-old"; a new value is accepted before it answers.
    EXPECT_EQ(error_of(secret_set(r.app, name, "sk-new")), refused ? kRefused : "<ok>");
    keyring->go.set_value();
    reader.join();
    EXPECT_EQ(**read, json("sk-new"));
    // Refused from now on, look-ups answer from memory: it kept the newer value.
    keyring->refuse_writes = true;
    // Refusing a write to another name switches look-ups to memory, which exposes what is
    // remembered for the first name.
    EXPECT_EQ(error_of(secret_set(r.app, "settings.voice.cloudKey", "ck")), kRefused);
    EXPECT_EQ(*secret_get(r.app, name), json("sk-new"));
  }
}
