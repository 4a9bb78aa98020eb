// Keys in the system keyring, in the real program with gnome-keyring's Secret Service on its
// bus: a model-service key typed into the settings window is sent with the chat's request,
// is sent again after a restart, and never lands in the web view's storage on disk; a locked
// keyring that refuses every write loses no key, is not asked at every save, and a key typed
// while it is locked still reaches the chat; over the real unlock prompt a key typed at a
// person's pace is held whole, a dismissed prompt does not come back with later saves, and a
// refused clear key the person cleared is gone after a restart; importing a backup keeps the key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor, switchToLabel, runCommand, PET_TITLE, SETTINGS_TITLE } from './harness.mjs';
import {
  startPanel, driveProgram, openPanel, openSettingsFromTray, showSettingsTab, clickElement, element, inPage,
  windowShot, settleScreen, showPanelTab, typeInto,
} from './panel-helpers.mjs';
import { startModelService } from './model-service.mjs';

const KEY = 'settings.ai.apiKey';
const stored = (session) => session.exec(`return JSON.parse(localStorage.getItem('mirvo.state.v1'));`);

// The page has asked the keyring at start and keeps its secrets there.
const keyringInUse = (session) => waitFor(
  () => session.exec('return typeof secretsInKeyring === "function" && secretsInKeyring()'),
  { what: 'the page to keep its secrets in the keyring' });

// Sends `text` from the chat tab's composer; -> the request the model service got.
async function ask(session, service, text) {
  const before = service.requests.length;
  await showPanelTab(session, 'chat');
  await typeInto(session, '#chatInput', text);
  await typeInto(session, '#chatInput', '\uE007');
  await waitFor(() => service.requests.length > before, { what: 'the chat request at the model service' });
  return service.requests.at(-1);
}

// Quits through the tray and waits until the program and its web processes are gone.
async function quit(desktop, tray, session) {
  await tray.click('退出棠屿');
  await desktop.waitForNoWindow(PET_TITLE);
  await session.close().catch(() => {});
  await waitFor(() => !desktop.processes().some((p) => /^(mirvo$|WebKit(?!WebDriver))/.test(p.name)),
    { what: 'the program and its web processes to end' });
}

const filesUnder = (dir) => fs.readdirSync(dir, { recursive: true, withFileTypes: true })
  .filter((e) => e.isFile()).map((e) => path.join(e.parentPath ?? e.path, e.name));

// Files under the folders whose bytes hold `text` in UTF-8 or in UTF-16LE (WebKit's local
// storage keeps its values as UTF-16 in SQLite).
function filesHolding(dirs, text) {
  const forms = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  return dirs.flatMap(filesUnder).filter((file) => {
    const bytes = fs.readFileSync(file);
    return forms.some((form) => bytes.includes(form));
  });
}

// The settings window on its key field, focused for real key presses. -> the window.
async function focusKeyField(desktop, session, tray) {
  const settings = await openSettingsFromTray(desktop, session, tray);
  await keyringInUse(session);
  await showSettingsTab(desktop, session, settings.id, 'voice');
  await clickElement(desktop, session, settings.id, '#aiKeyInput');
  await waitFor(() => session.exec('return document.activeElement && document.activeElement.id === "aiKeyInput"'),
    { what: 'the key field to take the focus' });
  await waitFor(async () => (await desktop.activeWindow()) === settings.id, { what: 'the settings window to have the focus' });
  return settings;
}

const fieldValue = (session) => session.exec('return document.getElementById("aiKeyInput").value');

test('a key typed in the settings window goes with every chat request, across a restart, and never into web storage', async (t) => {
  const service = await startModelService(t, { first: ['嗯，我在。'] });
  const key = `sk-${crypto.randomBytes(16).toString('hex')}`;
  // A model name of its own: the search below must find it where the document is stored.
  const model = `loop-model-${crypto.randomBytes(4).toString('hex')}`;
  const { desktop, driver, session, tray } = await startPanel(t, { keyring: true });
  await keyringInUse(session);
  await inPage(session, async (endpoint, name) => {
    Object.assign(S.settings.ai, { enabled: true, protocol: 'openai', endpoint, model: name });
    saveState();
  }, [`${service.origin}/v1`, model]);

  // Typed into the settings window's key field with real key presses.
  const settings = await focusKeyField(desktop, session, tray);
  // Quick typing: the key goes to the keyring once the person leaves the field, whole.
  await desktop.run('xdotool', ['type', '--delay', '5', key]);
  await waitFor(() => session.exec('return document.getElementById("aiKeyInput").value === arguments[0]', [key]),
    { what: 'the typed key in the field' });
  await desktop.run('xdotool', ['key', 'Tab']);
  await waitFor(async () => (await desktop.keyringItem('settings.ai.apiKey')) === key, { what: 'the key in the keyring' });
  await settleScreen(desktop, session, settings.id);
  await windowShot(desktop, settings.id, 'secrets-key-typed');

  await switchToLabel(session, 'main');
  const first = await ask(session, service, '今天先做哪件事？');
  assert.equal(first.headers.authorization, `Bearer ${key}`);
  assert.equal(first.body.model, model);
  assert.equal((await stored(session)).settings.ai.apiKey, '', 'stored without the key');

  // Started again with the same folders: the key comes back from the keyring.
  await quit(desktop, tray, session);
  const again = { desktop, ...(await driveProgram(t, desktop, driver, { nth: 2 })) };
  await openPanel(again);
  await keyringInUse(again.session);
  const second = await ask(again.session, service, '还记得我吗？');
  assert.equal(second.headers.authorization, `Bearer ${key}`);
  await quit(desktop, again.tray, again.session);

  // Every file the web view keeps: the document is there, and not even the key's first eight
  // characters are (nothing was stored half-way through the typing either).
  const storage = [path.join(desktop.dirs.data, 'mirvo'), path.join(desktop.dirs.cache, 'mirvo')];
  assert.notDeepEqual(filesHolding(storage, model), [], 'the stored document is where the search looks');
  assert.deepEqual(filesHolding(storage, key.slice(0, 8)), []);
});

// ---- A locked keyring (gnome-keyring on a bus that starts no unlock prompt) ----------------

const LOGIN = '/org/freedesktop/secrets/collection/login';

const gdbus = (desktop, args) => runCommand('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', ...args], desktop.env);

const loginLocked = async (desktop) => (await gdbus(desktop, ['--object-path', LOGIN,
  '--method', 'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.Secret.Collection', 'Locked'])).stdout.trim();

// The unlock prompters cannot start on this bus: a locked keyring then refuses every write at
// once, as it does after a person dismissed the prompt.
function noPrompter(desktop) {
  const services = path.join(desktop.dirs.data, 'dbus-1', 'services');
  for (const name of ['org.gnome.keyring.SystemPrompter', 'org.gnome.keyring.PrivatePrompter']) {
    fs.writeFileSync(path.join(services, `${name}.service`), `[D-BUS Service]\nName=${name}\nExec=/bin/false\n`);
  }
}

async function lockKeyring(desktop) {
  const locked = await gdbus(desktop, ['--object-path', '/org/freedesktop/secrets',
    '--method', 'org.freedesktop.Secret.Service.Lock', `['${LOGIN}']`]);
  assert.equal(locked.code, 0, locked.stderr);
  await waitFor(async () => (await loginLocked(desktop)) === '(<true>,)', { what: 'the login keyring to lock' });
}

// A keyring daemon that replaces the running one and unlocks the login keyring with its password.
async function unlockKeyring(desktop) {
  desktop.start('sh', ['-c', 'printf %s e2e-password | exec gnome-keyring-daemon --replace --foreground --unlock --components=secrets']);
  await waitFor(async () => (await loginLocked(desktop)) === '(<false>,)', { what: 'the login keyring to unlock' });
}

// Counts the keyring writes (items to create) every process on the bus asks for. libsecret
// makes one write as CreateItem, then on a locked collection Unlock and CreateItem again: a
// CreateItem that follows its sender's Unlock is the same write.
async function watchKeyringWrites(desktop) {
  const monitor = desktop.start('dbus-monitor', ['--session',
    "type='method_call',interface='org.freedesktop.Secret.Collection',member='CreateItem'",
    "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'"]);
  await waitFor(() => monitor.stdout.includes('NameAcquired'), { what: 'the bus monitor' });
  return () => {
    const last = new Map();
    let writes = 0;
    for (const [, sender, member] of monitor.stdout.matchAll(/^method call .* sender=(\S+) .*member=(\w+)$/gm)) {
      if (member === 'CreateItem' && last.get(sender) !== 'Unlock') writes += 1;
      last.set(sender, member);
    }
    return writes;
  };
}

test('a prompt dismissed when the program reads a locked keyring at start does not come back with later saves', async (t) => {
  const key = `sk-${crypto.randomBytes(10).toString('hex')}`;
  const { desktop, driver, session, tray } = await startPanel(t, { keyring: true, prompter: true });
  await keyringInUse(session);
  await inPage(session, async (k) => { setPath(S, 'settings.ai.apiKey', k); saveState(); await keyringWritesSettled(); }, [key]);
  await waitFor(async () => (await desktop.keyringItem(KEY)) === key, { what: 'the key in the keyring' });
  await quit(desktop, tray, session);

  // Started again over the locked keyring: reading the key asks to unlock it; the person says no.
  await lockKeyring(desktop);
  const again = { desktop, ...(await driveProgram(t, desktop, driver, { nth: 2 })) };
  const opened = openPanel(again);
  const [prompt] = await waitFor(async () => { const w = await promptWindows(desktop); return w.length > 0 && w; },
    { what: 'the unlock prompt' });
  await waitFor(async () => (await desktop.activeWindow()) === prompt, { what: 'the prompt to take the keyboard' });
  await desktop.run('xdotool', ['key', 'Escape']);
  await waitFor(async () => (await promptWindows(desktop)).length === 0, { what: 'the prompt to go' });
  await opened;
  await keyringInUse(again.session);

  // Saves in the main panel and the settings window, each read by the other: no prompt again.
  const watch = watchForPrompt(desktop);
  await openSettingsFromTray(desktop, again.session, again.tray);
  await keyringInUse(again.session);
  for (let n = 0; n < 10; n += 1) {
    for (const label of ['main', 'settings']) {
      await switchToLabel(again.session, label);
      await inPage(again.session, async (i, where) => { S.profile.name = `${where}${i}`; saveState(); }, [n, label]);
      await waitFor(() => again.session.exec('return keyringWritesSettled().then(() => true)'), { what: 'the save to settle' });
    }
  }
  await switchToLabel(again.session, 'main');
  await waitFor(() => again.session.exec('return S.profile.name === "settings9"'), { what: 'the last save to reach the main panel' });
  assert.equal(await watch.stop(), false, 'no unlock prompt after the dismissed one');
  assert.equal(await desktop.keyringItem(KEY), null, 'still locked');
});

// The program with an older version's document that holds `oldKey` in clear, started again
// over a locked keyring that cannot prompt: the start offers the clear key and is refused.
// -> { desktop, driver, locked (the second start), writes (keyring writes asked since) }
async function startOverClearKey(t, service, oldKey) {
  const { desktop, driver, session, tray } = await startPanel(t, { keyring: true });
  noPrompter(desktop);
  await keyringInUse(session);
  await inPage(session, async (endpoint, key) => {
    secretHome = 'document';
    Object.assign(S.settings.ai, { enabled: true, protocol: 'openai', endpoint, model: 'loop-model', apiKey: key });
    saveState();
  }, [`${service.origin}/v1`, oldKey]);
  assert.equal((await stored(session)).settings.ai.apiKey, oldKey);
  await quit(desktop, tray, session);

  await lockKeyring(desktop);
  const writes = await watchKeyringWrites(desktop);
  const locked = { desktop, ...(await driveProgram(t, desktop, driver, { nth: 2 })) };
  await openPanel(locked);
  await keyringInUse(locked.session);
  await waitFor(() => locked.session.exec('return keyringUnwritten.has(arguments[0])', [KEY]), { what: 'the refusal' });
  return { desktop, driver, locked, writes };
}

test('a locked keyring loses no key: the clear key survives every save and goes with the chat, a key typed over it in the settings window reaches the main panel and no file, and supersedes the clear key for good', async (t) => {
  const service = await startModelService(t, { first: ['嗯，我在。'] });
  const oldKey = `sk-old-${crypto.randomBytes(12).toString('hex')}`;
  const typedKey = `sk-typed-${crypto.randomBytes(12).toString('hex')}`;
  const { desktop, driver, locked, writes } = await startOverClearKey(t, service, oldKey);
  await waitFor(() => locked.session.exec(`return document.getElementById('toastStack').textContent.includes('钥匙串暂时写不进去')`),
    { what: 'the refusal told' });
  assert.equal(writes(), 1);

  // Five saves of other things: the stored text keeps the clear key, the keyring is not asked.
  for (let i = 0; i < 5; i += 1) {
    await inPage(locked.session, async (n) => { S.profile.name = `第${n}次`; saveState(); await keyringWritesSettled(); }, [i]);
  }
  const afterSaves = await stored(locked.session);
  assert.deepEqual([afterSaves.profile.name, afterSaves.settings.ai.apiKey], ['第4次', oldKey]);
  assert.equal(writes(), 1, 'no keyring write for five saves after the refusal');
  assert.equal((await ask(locked.session, service, '还在吗？')).headers.authorization, `Bearer ${oldKey}`);

  // A key typed into the settings window while the keyring is locked: the main panel's chat sends it.
  const settings = await focusKeyField(desktop, locked.session, locked.tray);
  // The field shows the older key: selected whole and typed over, as a person replaces it.
  await desktop.run('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  await desktop.run('xdotool', ['type', '--delay', '5', typedKey]);
  await waitFor(() => locked.session.exec('return document.getElementById("aiKeyInput").value === arguments[0]', [typedKey]),
    { what: 'the typed key in the field' });
  await desktop.run('xdotool', ['key', 'Tab']);
  await settleScreen(desktop, locked.session, settings.id);
  await windowShot(desktop, settings.id, 'secrets-key-typed-locked');
  await switchToLabel(locked.session, 'main');
  await waitFor(() => locked.session.exec('return S.settings.ai.apiKey === arguments[0]', [typedKey]),
    { what: 'the typed key in the main panel' });
  assert.equal((await ask(locked.session, service, '换了新钥匙。')).headers.authorization, `Bearer ${typedKey}`);
  const raw = await locked.session.exec(`return localStorage.getItem('mirvo.state.v1');`);
  assert.equal(JSON.parse(raw).settings.ai.apiKey, '', 'the stored text keeps neither the new key nor the older copy');
  await quit(desktop, locked.tray, locked.session);
  const everyFolder = Object.values(desktop.dirs);
  assert.deepEqual(filesHolding(everyFolder, typedKey.slice(0, 12)), [], 'no file holds the typed key');


  // Started again with the keyring unlocked: the replaced key does not come back (the typed one
  // lived in this run only, as the person was told).
  await unlockKeyring(desktop);
  const unlocked = { desktop, ...(await driveProgram(t, desktop, driver, { nth: 3 })) };
  await openPanel(unlocked);
  await keyringInUse(unlocked.session);
  assert.equal((await ask(unlocked.session, service, '又见面了。')).headers.authorization, undefined);
  assert.equal(await desktop.keyringItem('settings.ai.apiKey'), null);
  assert.equal((await stored(unlocked.session)).settings.ai.apiKey, '');
  await quit(desktop, unlocked.tray, unlocked.session);
});

// ---- gnome-keyring's real unlock prompt (gcr-prompter) on the test's bus ------------------------

// The visible windows of gcr-prompter (the unlock prompt), by its process.
async function promptWindows(desktop) {
  const ids = [];
  for (const p of desktop.processes().filter((q) => q.name === 'gcr-prompter')) {
    const found = await runCommand('xdotool', ['search', '--onlyvisible', '--pid', String(p.pid)], desktop.env);
    ids.push(...found.stdout.split('\n').filter(Boolean));
  }
  return ids;
}

// Watches for a prompt window until stop(); -> { stop(): whether one was seen }.
function watchForPrompt(desktop) {
  let seen = false;
  let running = true;
  const loop = (async () => {
    while (running) {
      if ((await promptWindows(desktop)).length > 0) seen = true;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();
  return { stop: async () => { running = false; await loop; return seen; } };
}

test('over a locked keyring a key typed at a person\'s pace is held whole, and a dismissed prompt does not come back with later saves', async (t) => {
  const service = await startModelService(t, { first: ['嗯，我在。'] });
  const key = `sk-${crypto.randomBytes(10).toString('hex')}`;
  const { desktop, session, tray } = await startPanel(t, { keyring: true, prompter: true });
  await keyringInUse(session);
  await inPage(session, async (endpoint) => {
    Object.assign(S.settings.ai, { enabled: true, protocol: 'openai', endpoint, model: 'loop-model' });
    saveState();
  }, [`${service.origin}/v1`]);
  await lockKeyring(desktop);

  const settings = await focusKeyField(desktop, session, tray);
  // About eight characters a second, as a person types.
  const watch = watchForPrompt(desktop);
  await desktop.run('xdotool', ['type', '--delay', '125', key]);
  assert.equal(await watch.stop(), false, 'no unlock prompt while the key was typed');
  assert.equal(await fieldValue(session), key, 'the field holds the whole key');

  // Done with the field: the keyring is asked now, and the person dismisses its prompt.
  await desktop.run('xdotool', ['key', 'Tab']);
  const [prompt] = await waitFor(async () => { const w = await promptWindows(desktop); return w.length > 0 && w; },
    { what: 'the unlock prompt' });
  await desktop.screenshot('keyring-unlock-prompt');
  await waitFor(async () => (await desktop.activeWindow()) === prompt, { what: 'the prompt to take the keyboard' });
  await desktop.run('xdotool', ['key', 'Escape']);
  await waitFor(async () => (await promptWindows(desktop)).length === 0, { what: 'the prompt to go' });
  await waitFor(() => session.exec('return keyringUnwritten.has(arguments[0])', [KEY]), { what: 'the refusal' });
  assert.equal(await fieldValue(session), key);
  await settleScreen(desktop, session, settings.id);
  await windowShot(desktop, settings.id, 'keyring-prompt-dismissed');

  // The host holds the whole key for this run: the main panel's chat sends it.
  await switchToLabel(session, 'main');
  await waitFor(() => session.exec('return S.settings.ai.apiKey === arguments[0]', [key]), { what: 'the key in the main panel' });
  assert.equal((await ask(session, service, '在吗？')).headers.authorization, `Bearer ${key}`);

  // 75 s of saves of other things in both windows: no prompt comes back.
  const after = watchForPrompt(desktop);
  const start = Date.now();
  for (let n = 0; Date.now() - start < 75 * 1000; n += 1) {
    for (const label of ['main', 'settings']) {
      await switchToLabel(session, label);
      await inPage(session, async (i, where) => { S.profile.name = `${where}${i}`; saveState(); }, [n, label]);
    }
    await waitFor(() => Date.now() - start >= (n + 1) * 5000, { what: 'the next round of saves' });
  }
  assert.equal(await after.stop(), false, 'no unlock prompt after the dismissed one');
  await switchToLabel(session, 'main');
  assert.equal((await ask(session, service, '还在吗？')).headers.authorization, `Bearer ${key}`);
  assert.ok(!JSON.stringify(await stored(session)).includes(key.slice(0, 8)), 'the key is not in the stored text');
});

test('a clear key of an older document that the keyring refused and the person cleared is nowhere after a restart', async (t) => {
  const service = await startModelService(t, { first: ['嗯，我在。'] });
  const oldKey = `sk-old-${crypto.randomBytes(12).toString('hex')}`;
  const { desktop, driver, locked } = await startOverClearKey(t, service, oldKey);
  assert.equal((await stored(locked.session)).settings.ai.apiKey, oldKey, 'the refused clear copy is kept');

  // The person empties the key field and leaves it.
  await focusKeyField(desktop, locked.session, locked.tray);
  await desktop.run('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  await desktop.run('xdotool', ['key', 'BackSpace']);
  await desktop.run('xdotool', ['key', 'Tab']);
  await waitFor(async () => (await stored(locked.session)).settings.ai.apiKey === '', { what: 'the clear copy to leave' });
  await switchToLabel(locked.session, 'main');
  await inPage(locked.session, async () => { S.profile.name = '清空以后'; saveState(); });
  assert.equal((await stored(locked.session)).settings.ai.apiKey, '');
  await quit(desktop, locked.tray, locked.session);

  // Started again with the keyring unlocked: the old key comes back nowhere.
  await unlockKeyring(desktop);
  const unlocked = { desktop, ...(await driveProgram(t, desktop, driver, { nth: 3 })) };
  await openPanel(unlocked);
  await keyringInUse(unlocked.session);
  await waitFor(() => unlocked.session.exec('return keyringWritesSettled().then(() => true)'), { what: 'the start to settle' });
  const sent = await ask(unlocked.session, service, '还记得钥匙吗？');
  assert.equal(sent.headers.authorization, undefined, 'the chat sends no key');
  assert.equal(await desktop.keyringItem(KEY), null, 'the keyring holds no key');
  assert.equal(await unlocked.session.exec('return S.settings.ai.apiKey'), '');
  assert.ok(!JSON.stringify(await stored(unlocked.session)).includes(oldKey));
  await quit(desktop, unlocked.tray, unlocked.session);
});

async function acceptConfirm(session, text) {
  const shown = await waitFor(() => session.req('GET', '/alert/text').catch(() => null), { what: 'the confirmation dialog' });
  assert.equal(shown, text);
  await session.req('POST', '/alert/accept', {});
}

test('importing a backup (confirmed) leaves the key in the keyring, and the chat sends it', async (t) => {
  const service = await startModelService(t, { first: ['嗯，我在。'] });
  const key = `sk-${crypto.randomBytes(16).toString('hex')}`;
  const { desktop, session, tray } = await startPanel(t, { keyring: true });
  await keyringInUse(session);
  await inPage(session, async (endpoint, apiKey) => {
    Object.assign(S.settings.ai, { enabled: true, protocol: 'openai', endpoint, model: 'loop-model', apiKey });
    S.profile.name = '备份里的人';
    saveState();
  }, [`${service.origin}/v1`, key]);
  await waitFor(async () => (await desktop.keyringItem('settings.ai.apiKey')) === key, { what: 'the key in the keyring' });

  // The backup as the program writes it, then a change the import undoes.
  const backup = await inPage(session, async () => {
    const text = backupText(exportBackupCopy());
    S.profile.name = '后来改的';
    saveState();
    return text;
  });
  assert.ok(!backup.includes(key), 'the backup carries no key');
  const file = path.join(desktop.tmp, 'mirvo-backup.json');
  fs.writeFileSync(file, backup);

  const settings = await openSettingsFromTray(desktop, session, tray);
  await showSettingsTab(desktop, session, settings.id, 'data');
  await session.req('POST', `/element/${await element(session, '#importInput')}/value`, { text: file });
  await acceptConfirm(session, '导入会用备份内容覆盖当前数据，继续吗？');
  await desktop.waitForNoWindow(SETTINGS_TITLE);
  await switchToLabel(session, 'main');
  await waitFor(() => session.exec(`return S.profile.name === '备份里的人'`), { what: 'the main window to take the backup' });
  const sent = await ask(session, service, '导入以后还能聊吗？');
  assert.equal(sent.headers.authorization, `Bearer ${key}`);
  assert.equal(await desktop.keyringItem('settings.ai.apiKey'), key, 'the keyring keeps the key');
  assert.equal((await stored(session)).settings.ai.apiKey, '', 'stored without the key');
});
