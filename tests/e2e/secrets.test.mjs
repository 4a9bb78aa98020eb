// Keys in the system keyring, in the real program with gnome-keyring's Secret Service on its
// bus: a model-service key typed into the settings window is sent with the chat's request,
// is sent again after a restart, and never lands in the web view's storage on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor, switchToLabel, PET_TITLE } from './harness.mjs';
import {
  startPanel, driveProgram, openPanel, openSettingsFromTray, showSettingsTab, clickElement, inPage,
  windowShot, settleScreen, showPanelTab, typeInto,
} from './panel-helpers.mjs';
import { startModelService } from './model-service.mjs';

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
  const settings = await openSettingsFromTray(desktop, session, tray);
  await keyringInUse(session);
  await showSettingsTab(desktop, session, settings.id, 'voice');
  await clickElement(desktop, session, settings.id, '#aiKeyInput');
  await waitFor(() => session.exec('return document.activeElement && document.activeElement.id === "aiKeyInput"'),
    { what: 'the key field to take the focus' });
  await waitFor(async () => (await desktop.activeWindow()) === settings.id, { what: 'the settings window to have the focus' });
  // Quick typing: every key press is a keyring write, and the other windows must end with the
  // whole key, not one typed half-way.
  await desktop.run('xdotool', ['type', '--delay', '5', key]);
  await waitFor(() => session.exec('return document.getElementById("aiKeyInput").value === arguments[0]', [key]),
    { what: 'the typed key in the field' });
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
