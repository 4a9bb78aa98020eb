// Keys and secrets in the desktop: kept by the host's keyring (a fake one
// here), in memory in the pages, empty in the stored text and in every state
// broadcast; a plain browser and a keyring that does not answer keep the
// document's own fields.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { reject, ROOT } from './harness.mjs';
import { openMain, storedState } from './main-helpers.mjs';

// The names the host accepts (its header is generated from config/mirvo.json
// "shared") are the page's secret paths.
const SECRET_PATHS = JSON.parse(readFileSync(path.join(ROOT, 'config', 'mirvo.json'), 'utf8')).shared.secretNames;

test('the page keeps exactly the secrets the host accepts', async (t) => {
  assert.equal(SECRET_PATHS.length, 6);
  const h = await openMain(t, { bridge: false });
  assert.deepEqual(await h.page.evaluate(() => SECRET_PATHS), SECRET_PATHS);
});

// The host's keyring commands over an in-memory keyring. Like the host, while `refusing` holds
// an error text every write is refused and its value held in memory, and reads answer the held
// value until the keyring takes one.
function fakeKeyring(initial = {}) {
  const kept = new Map(Object.entries(initial));
  const held = new Map();
  const keyring = { kept, held, refusing: null };
  keyring.commands = {
    secret_get: ({ name }) => {
      if (held.has(name)) return held.get(name) || null;
      return kept.has(name) ? kept.get(name) : null;
    },
    secret_set: ({ name, value }) => {
      if (keyring.refusing) {
        held.set(name, value);
        return reject(keyring.refusing);
      }
      held.delete(name);
      if (value) kept.set(name, value); else kept.delete(name);
      return null;
    },
  };
  return keyring;
}

const pathValue = (doc, path) => path.split('.').reduce((o, k) => (o == null ? o : o[k]), doc);

function withSecrets(value) {
  return {
    version: 2,
    settings: {
      ai: { enabled: true, apiKey: value('settings.ai.apiKey') },
      voice: { cloudKey: value('settings.voice.cloudKey'), localKey: value('settings.voice.localKey') },
      calendar: {
        accounts: {
          feishu: { appSecret: value('settings.calendar.accounts.feishu.appSecret') },
          dingtalk: { appSecret: value('settings.calendar.accounts.dingtalk.appSecret') },
          wecom: { secret: value('settings.calendar.accounts.wecom.secret') },
        },
      },
    },
  };
}

const inMemory = (page, path) => page.evaluate((p) => getPath(S, p), path);
const keyringSettled = (page) => page.evaluate(() => keyringQueue.then(() => secretHome));

test('an old document with clear secrets moves them to the keyring and stores them empty', async (t) => {
  const keyring = fakeKeyring();
  const h = await openMain(t, {
    bridge: true, commands: keyring.commands, state: withSecrets((p) => `clear-${p}`),
  });
  await h.page.waitForFunction(() => secretHome === 'keyring');
  await keyringSettled(h.page);
  const stored = await storedState(h.page);
  for (const path of SECRET_PATHS) {
    assert.equal(keyring.kept.get(path), `clear-${path}`, `${path} moved to the keyring`);
    assert.equal(pathValue(stored, path), '', `${path} blank in storage`);
    assert.equal(await inMemory(h.page, path), `clear-${path}`, `${path} still in memory`);
  }
  assert.equal(stored.settings.ai.enabled, true, 'the rest of the document is untouched');
});

test('a typed key goes to the keyring only: never into the stored text or a broadcast', async (t) => {
  const keyring = fakeKeyring({ 'settings.ai.apiKey': 'sk-old' });
  const h = await openMain(t, { bridge: true, commands: keyring.commands });
  await h.page.waitForFunction(() => secretHome === 'keyring');
  assert.equal(await inMemory(h.page, 'settings.ai.apiKey'), 'sk-old', 'filled from the keyring at start');
  for (const key of ['sk-n', 'sk-ne', 'sk-new-密钥']) {
    await h.page.evaluate((k) => { setPath(S, 'settings.ai.apiKey', k); saveState(); }, key);
  }
  await keyringSettled(h.page);
  await h.page.clock.runFor(1000);
  assert.equal(keyring.kept.get('settings.ai.apiKey'), 'sk-new-密钥', 'the last value wins');
  const sets = h.invocations.filter((i) => i.command === 'secret_set').map((i) => i.args.value);
  assert.deepEqual(sets, ['sk-n', 'sk-ne', 'sk-new-密钥'], 'written in the order typed');
  const raw = await h.page.evaluate(() => localStorage.getItem('mirvo.state.v1'));
  assert.ok(!raw.includes('sk-'), 'no key in the stored text');
  const broadcasts = await h.pageEmitted('mirvo:state');
  assert.ok(broadcasts.length > 0, 'the change was broadcast');
  for (const b of broadcasts) assert.ok(!b.payload.json.includes('sk-'), 'no key in a broadcast');
  assert.equal(await inMemory(h.page, 'settings.ai.apiKey'), 'sk-new-密钥');

  // Clearing the field removes the secret.
  await h.page.evaluate(() => { setPath(S, 'settings.ai.apiKey', ''); saveState(); });
  await keyringSettled(h.page);
  assert.equal(keyring.kept.has('settings.ai.apiKey'), false);
});

test('a key typed in one window reaches the other through the keyring', async (t) => {
  const keyring = fakeKeyring();
  const main = await openMain(t, { bridge: true, commands: keyring.commands });
  const settings = await main.openSecond('index.html?settings=1', { commands: keyring.commands });
  await settings.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted === true);
  for (const h of [main, settings]) await h.page.waitForFunction(() => secretHome === 'keyring');

  await settings.page.evaluate(() => { setPath(S, 'settings.ai.apiKey', 'sk-from-settings'); saveState(); });
  await keyringSettled(settings.page);
  await settings.page.clock.runFor(200);
  await main.page.waitForFunction(() => getPath(S, 'settings.ai.apiKey') === 'sk-from-settings');

  await main.page.evaluate(() => { setPath(S, 'settings.voice.cloudKey', 'ck-from-main'); saveState(); });
  await keyringSettled(main.page);
  await main.page.clock.runFor(200);
  await settings.page.waitForFunction(() => getPath(S, 'settings.voice.cloudKey') === 'ck-from-main');
  assert.equal(await inMemory(settings.page, 'settings.ai.apiKey'), 'sk-from-settings',
    'a snapshot with empty secrets does not wipe the ones in memory');
});

// A fake keyring command whose answers wait until open() (each is worked out when asked).
function held(command) {
  let open;
  const gate = new Promise((resolve) => { open = resolve; });
  return { open, command: (args) => { const answer = command(args); return gate.then(() => answer); } };
}

test('a key typed while the keyring is slow reaches the other window whole', async (t) => {
  const keyring = fakeKeyring();
  const slowSet = held(keyring.commands.secret_set);
  const main = await openMain(t, { bridge: true, commands: keyring.commands });
  const settings = await main.openSecond('index.html?settings=1',
    { commands: { ...keyring.commands, secret_set: (args) => slowSet.command(args) } });
  await settings.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted === true);
  for (const h of [main, settings]) await h.page.waitForFunction(() => secretHome === 'keyring');

  for (const key of ['sk-s', 'sk-sl', 'sk-slow']) {
    await settings.page.evaluate((k) => { setPath(S, 'settings.ai.apiKey', k); saveState(); }, key);
  }
  // The broadcast's time passes while the keyring still holds the writes: it waits for them.
  await settings.page.clock.runFor(500);
  assert.deepEqual(await settings.pageEmitted('mirvo:state'), [], 'no broadcast before the keyring answered');
  slowSet.open();
  await keyringSettled(settings.page);
  await main.page.waitForFunction(() => getPath(S, 'settings.ai.apiKey') === 'sk-slow');
  assert.equal((await settings.pageEmitted('mirvo:state')).length, 1, 'one broadcast');
});

test('an older keyring answer that comes last does not replace a newer one', async (t) => {
  const keyring = fakeKeyring({ 'settings.ai.apiKey': 'sk-1' });
  let slowGet = null;
  const commands = {
    ...keyring.commands,
    secret_get: (args) => (slowGet ? slowGet.command(args) : keyring.commands.secret_get(args)),
  };
  const h = await openMain(t, { bridge: true, commands });
  await h.page.waitForFunction(() => secretHome === 'keyring');
  const snapshot = async () => {
    const json = await h.page.evaluate(() => localStorage.getItem('mirvo.state.v1'));
    await h.emitHost('mirvo:state', { json, source: 'settings' });
    await h.page.clock.runFor(50);
  };
  keyring.kept.set('settings.ai.apiKey', 'sk-2');
  slowGet = held(keyring.commands.secret_get);
  const older = slowGet;
  await snapshot();
  keyring.kept.set('settings.ai.apiKey', 'sk-3');
  slowGet = null;
  await snapshot();
  await h.page.waitForFunction(() => getPath(S, 'settings.ai.apiKey') === 'sk-3');
  // The older read goes on with the other names once its first answer came; one more call
  // through the bridge comes back after its last answer.
  const asked = () => h.invocations.filter((i) => i.command === 'secret_get').length;
  const before = asked();
  older.open();
  await h.waitFor(() => asked() === before + SECRET_PATHS.length - 1);
  await h.page.evaluate(() => invokeHost('secret_get', { name: 'settings.ai.apiKey' }));
  assert.equal(await inMemory(h.page, 'settings.ai.apiKey'), 'sk-3');
});

test('without a keyring, and in a plain browser, keys stay in the document as typed', async (t) => {
  const cases = [
    { name: 'no Secret Service', bridge: true,
      commands: { secret_get: () => reject('系统钥匙串不可用：no service'), secret_set: () => reject('x') } },
    { name: 'plain browser', bridge: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (tt) => {
      const h = await openMain(tt, { bridge: c.bridge, commands: c.commands, state: withSecrets(() => 'sk-keep') });
      await h.page.clock.runFor(50);
      if (c.bridge) await h.waitFor(() => h.invocations.some((i) => i.command === 'secret_get'));
      assert.equal(await h.page.evaluate(() => secretHome), 'document');
      await h.page.evaluate(() => { setPath(S, 'settings.ai.apiKey', 'sk-typed'); saveState(); });
      const stored = await storedState(h.page);
      assert.equal(stored.settings.ai.apiKey, 'sk-typed');
      assert.equal(stored.settings.voice.cloudKey, 'sk-keep');
      assert.ok(!h.invocations.some((i) => i.command === 'secret_set'), 'nothing written to a keyring');
    });
  }
});

const LOCKED = '系统钥匙串不可用：Cannot create an item in a locked collection';
const rawStored = (page) => page.evaluate(() => localStorage.getItem('mirvo.state.v1'));
const setsOf = (h) => h.invocations.filter((i) => i.command === 'secret_set').map((i) => i.args.value);
const spyToasts = (page) => page.evaluate(() => {
  window.__told = [];
  const shown = toast;
  window.toast = (text, ...rest) => { window.__told.push(text); return shown(text, ...rest); };
});
const toldAboutKeyring = (page) => page.evaluate(() => window.__told.filter((m) => m.includes('钥匙串')));
// Five saves that change no key.
async function unrelatedSaves(page) {
  for (let i = 0; i < 5; i += 1) {
    await page.evaluate((n) => { S.profile.name = `小满${n}`; saveState(); }, i);
    await keyringSettled(page);
  }
}

test('a refused key stays out of the stored text, is held by the host, and is offered again only when the person changes it', async (t) => {
  const refusals = [
    // The host holds a value the keyring refused; a value with a NUL it refuses outright.
    { what: 'an unlock prompt dismissed', refusal: LOCKED, holds: true },
    { what: 'a NUL in a value', refusal: '密钥里不能有空字符。', holds: false },
  ];
  for (const { what, refusal, holds } of refusals) {
    await t.test(what, async (tt) => {
      const keyring = fakeKeyring({ 'settings.ai.apiKey': 'sk-kept', 'settings.voice.cloudKey': 'ck-kept' });
      const commands = {
        secret_get: keyring.commands.secret_get,
        secret_set: (args) => (keyring.refusing && !holds ? reject(refusal) : keyring.commands.secret_set(args)),
      };
      const h = await openMain(tt, { bridge: true, commands });
      await h.page.waitForFunction(() => secretHome === 'keyring');
      await spyToasts(h.page);
      keyring.refusing = refusal;
      for (const key of ['sk-typed', 'sk-typed-2']) {
        await h.page.evaluate((k) => { setPath(S, 'settings.ai.apiKey', k); saveState(); }, key);
        await keyringSettled(h.page);
      }
      await unrelatedSaves(h.page);
      await h.page.clock.runFor(1000);
      assert.deepEqual(setsOf(h), ['sk-typed', 'sk-typed-2'], 'unchanged refused values are not offered at every save');
      assert.equal(await h.page.evaluate(() => secretHome), 'keyring', 'the page stays with the keyring');
      const raw = await rawStored(h.page);
      assert.ok(!/sk-|ck-/.test(raw), 'no key in the stored text');
      const broadcasts = await h.pageEmitted('mirvo:state');
      assert.ok(broadcasts.length > 0);
      for (const b of broadcasts) assert.ok(!/sk-|ck-/.test(b.payload.json), 'no key in a broadcast');
      assert.deepEqual([keyring.kept.get('settings.ai.apiKey'), keyring.kept.get('settings.voice.cloudKey')], ['sk-kept', 'ck-kept'],
        'the keyring keeps what it held');
      assert.equal(await inMemory(h.page, 'settings.ai.apiKey'), 'sk-typed-2', 'the typed key is not lost');
      assert.equal(await inMemory(h.page, 'settings.voice.cloudKey'), 'ck-kept');
      assert.deepEqual(await toldAboutKeyring(h.page), ['钥匙串暂时写不进去，这个密钥只留在本次运行里。'], 'told once');

      // Another window's document (secrets empty): the page reads what the host answers, the
      // held value when it holds one.
      const reads = () => h.invocations.filter((i) => i.command === 'secret_get').length;
      const before = reads();
      await h.emitHost('mirvo:state', { json: raw, source: 'settings' });
      await h.page.clock.runFor(50);
      await h.waitFor(() => reads() >= before + SECRET_PATHS.length);
      await h.page.evaluate(() => invokeHost('secret_get', { name: 'settings.ai.apiKey' }));
      const current = holds ? 'sk-typed-2' : 'sk-kept';
      assert.equal(await inMemory(h.page, 'settings.ai.apiKey'), current);

      // Minutes of saves offer nothing again: on a desktop each offer can bring back the unlock
      // prompt the person dismissed.
      for (let minute = 0; minute < 3; minute += 1) {
        await h.page.clock.runFor(61 * 1000);
        await unrelatedSaves(h.page);
      }
      assert.deepEqual(setsOf(h), ['sk-typed', 'sk-typed-2'], 'not offered again by time or saves');

      // The person changes the key: that is offered, and the keyring, unlocked by now, takes it.
      keyring.refusing = null;
      await h.page.evaluate(() => { setPath(S, 'settings.ai.apiKey', 'sk-typed-3'); saveState(); });
      await keyringSettled(h.page);
      assert.deepEqual(setsOf(h), ['sk-typed', 'sk-typed-2', 'sk-typed-3']);
      assert.equal(keyring.kept.get('settings.ai.apiKey'), 'sk-typed-3');
      assert.ok(!/sk-|ck-/.test(await rawStored(h.page)));
    });
  }
});

// The main page over a locked keyring, started with an older document that holds the model
// key in clear. -> { keyring, h }
async function openOverLockedKeyring(t) {
  const keyring = fakeKeyring();
  keyring.refusing = LOCKED;
  const old = withSecrets((p) => (p === 'settings.ai.apiKey' ? 'sk-old-clear' : ''));
  const h = await openMain(t, { bridge: true, commands: keyring.commands, state: old });
  await h.page.waitForFunction(() => secretHome === 'keyring');
  await keyringSettled(h.page);
  return { keyring, h };
}

test('a clear key of an older document that the keyring refuses keeps its stored copy, is not offered again, and a key typed over it supersedes it', async (t) => {
  const { keyring, h } = await openOverLockedKeyring(t);
  await spyToasts(h.page);
  assert.equal(await inMemory(h.page, 'settings.ai.apiKey'), 'sk-old-clear');
  await h.page.waitForFunction(() => document.getElementById('toastStack').textContent.includes('钥匙串暂时写不进去'));

  // Every later save keeps the copy the older text held; broadcasts carry no key at all.
  await unrelatedSaves(h.page);
  assert.equal((await storedState(h.page)).settings.ai.apiKey, 'sk-old-clear');
  assert.equal((await storedState(h.page)).profile.name, '小满4');
  assert.deepEqual(setsOf(h), ['sk-old-clear'], 'asked once at start, not at every save');
  await h.page.clock.runFor(61 * 1000);
  await unrelatedSaves(h.page);
  assert.deepEqual(setsOf(h), ['sk-old-clear'], 'nor a minute later');
  assert.equal((await storedState(h.page)).settings.ai.apiKey, 'sk-old-clear');

  // A key typed over it is held by the host, never stored, and the person's new key
  // supersedes the older copy: the stored text holds neither.
  await h.page.evaluate(() => { setPath(S, 'settings.ai.apiKey', 'sk-typed-new'); saveState(); });
  await keyringSettled(h.page);
  await unrelatedSaves(h.page);
  await h.page.clock.runFor(1000);
  const raw = await rawStored(h.page);
  assert.equal(JSON.parse(raw).settings.ai.apiKey, '');
  assert.ok(!/sk-/.test(raw));
  const broadcasts = await h.pageEmitted('mirvo:state');
  assert.ok(broadcasts.length > 0);
  for (const b of broadcasts) assert.ok(!/sk-/.test(b.payload.json), 'no key in a broadcast');
  assert.equal(keyring.held.get('settings.ai.apiKey'), 'sk-typed-new');
  assert.equal(await inMemory(h.page, 'settings.ai.apiKey'), 'sk-typed-new');
  assert.deepEqual(await toldAboutKeyring(h.page), [], 'not told again');
  assert.deepEqual(setsOf(h), ['sk-old-clear', 'sk-typed-new']);
});

test('a refused clear key that the person clears, or that a reset clears, leaves the stored text at once', async (t) => {
  const ways = [
    ['the field emptied', (page) => page.evaluate(() => { setPath(S, 'settings.ai.apiKey', ''); saveState(); })],
    ['恢复初始数据', async (page) => {
      await page.evaluate(() => { window.confirm = () => true; resetAllData(); });
    }],
  ];
  for (const [what, clear] of ways) {
    await t.test(what, async (tt) => {
      const { keyring, h } = await openOverLockedKeyring(tt);
      assert.equal((await storedState(h.page)).settings.ai.apiKey, 'sk-old-clear');
      await clear(h.page);
      assert.ok(!(await rawStored(h.page)).includes('sk-old-clear'), 'gone from the stored text at once');
      await keyringSettled(h.page);
      await unrelatedSaves(h.page);
      assert.ok(!(await rawStored(h.page)).includes('sk-old-clear'), 'and stays gone');
      assert.equal(await inMemory(h.page, 'settings.ai.apiKey'), '');
      assert.deepEqual(setsOf(h), ['sk-old-clear', ''], 'the removal is handed to the keyring');
      assert.equal(keyring.held.get('settings.ai.apiKey'), '', 'the host reads the key as gone');
    });
  }
});

test('while a clear copy is kept, the settings window keeps it too, and a key typed there reaches the main page', async (t) => {
  const { keyring, h: main } = await openOverLockedKeyring(t);
  const settings = await main.openSecond('index.html?settings=1', { commands: keyring.commands });
  await settings.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted === true);
  await settings.page.waitForFunction(() => secretHome === 'keyring');
  await keyringSettled(settings.page);
  await settings.page.evaluate(() => { S.profile.name = '设置窗口'; saveState(); });
  assert.equal((await storedState(settings.page)).settings.ai.apiKey, 'sk-old-clear', 'the settings window keeps the copy');
  await settings.page.clock.runFor(200);
  await main.page.waitForFunction(() => S.profile.name === '设置窗口');
  await main.page.clock.runFor(200);

  await settings.page.evaluate(() => { setPath(S, 'settings.ai.apiKey', 'sk-from-settings'); saveState(); });
  await keyringSettled(settings.page);
  await settings.page.clock.runFor(200);
  await main.page.waitForFunction(() => getPath(S, 'settings.ai.apiKey') === 'sk-from-settings');
  const raw = await rawStored(main.page);
  assert.equal(JSON.parse(raw).settings.ai.apiKey, '', 'the typed key superseded the stored copy');
  assert.ok(!raw.includes('sk-from-settings'));

  // The main page's next save does not bring the clear copy back.
  await unrelatedSaves(main.page);
  const after = await storedState(main.page);
  assert.deepEqual([after.profile.name, after.settings.ai.apiKey], ['小满4', '']);
  assert.equal(keyring.held.get('settings.ai.apiKey'), 'sk-from-settings');
});

// Main and settings pages over the fake keyring, the settings page showing the key field.
async function openSettingsOver(t, keyring) {
  const main = await openMain(t, { bridge: true, commands: keyring.commands });
  const settings = await main.openSecond('index.html?settings=1', { commands: keyring.commands });
  await settings.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted === true);
  for (const h of [main, settings]) await h.page.waitForFunction(() => secretHome === 'keyring');
  await settings.page.evaluate(() => setSettingsTab('voice'));
  await settings.page.click('#aiKeyInput');
  return { main, settings };
}

test('a key typed into its field goes to the keyring once the person is done with the field, never per keystroke', async (t) => {
  const ways = [
    ['the field left', (page) => page.keyboard.press('Tab')],
    ['Enter', (page) => page.keyboard.press('Enter')],
    ['the window hidden', (page) => page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    })],
  ];
  for (const [what, done] of ways) {
    await t.test(what, async (tt) => {
      const keyring = fakeKeyring({ 'settings.ai.apiKey': 'sk-before' });
      const { main, settings } = await openSettingsOver(tt, keyring);
      await settings.page.keyboard.press('Control+A');
      await settings.page.keyboard.type('sk-whole-密钥-1', { delay: 5 });
      // Other saves go on while the person types, here and in the main window.
      await settings.page.evaluate(() => { S.profile.name = '打字中'; saveState(); });
      await main.page.evaluate(() => { S.profile.petName = '毛球二号'; saveState(); });
      await settings.page.clock.runFor(500);
      await keyringSettled(settings.page);
      assert.deepEqual(setsOf(settings), [], 'nothing handed to the keyring while typing');
      assert.equal(await settings.page.inputValue('#aiKeyInput'), 'sk-whole-密钥-1');
      assert.equal(await inMemory(settings.page, 'settings.ai.apiKey'), 'sk-whole-密钥-1', 'the page holds it whole');
      assert.ok(!(await rawStored(settings.page)).includes('sk-'), 'not in the stored text');

      await done(settings.page);
      await keyringSettled(settings.page);
      assert.deepEqual(setsOf(settings), ['sk-whole-密钥-1'], 'one write, the whole key');
      assert.equal(keyring.kept.get('settings.ai.apiKey'), 'sk-whole-密钥-1');
      await settings.page.clock.runFor(200);
      await main.page.waitForFunction(() => getPath(S, 'settings.ai.apiKey') === 'sk-whole-密钥-1');
      assert.ok(!(await rawStored(main.page)).includes('sk-'));
    });
  }
});

test('a snapshot from another window while a key is typed keeps the typed text and writes nothing', async (t) => {
  const keyring = fakeKeyring({ 'settings.ai.apiKey': 'sk-before' });
  const { main, settings } = await openSettingsOver(t, keyring);
  await settings.page.keyboard.press('Control+A');
  await settings.page.keyboard.type('sk-half', { delay: 5 });
  await main.page.evaluate(() => { S.profile.name = '主窗口'; saveState(); });
  await main.page.clock.runFor(200);
  await settings.page.waitForFunction(() => S.profile.name === '主窗口');
  await settings.page.keyboard.type('-done', { delay: 5 });
  await keyringSettled(settings.page);
  assert.equal(await inMemory(settings.page, 'settings.ai.apiKey'), 'sk-half-done');
  assert.deepEqual(setsOf(settings), []);
  await settings.page.keyboard.press('Tab');
  await keyringSettled(settings.page);
  assert.deepEqual(setsOf(settings), ['sk-half-done']);
});
