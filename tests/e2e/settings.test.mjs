// The settings window in the real program: opened from the tray on the pet tab, every tab in
// the four themes, a theme chosen there reaching the panel and the pet, a backup written
// through the real save dialog and imported again, and the about tab's way to the product page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor, waitForOwnPaint, switchToLabel, PET_TITLE, SETTINGS_TITLE } from './harness.mjs';
import {
  startPanel, inPage, windowShot, settleScreen, openSettingsFromTray, showSettingsTab, shownSettingsTab, clickElement, element,
} from './panel-helpers.mjs';
import { dragWindow } from './pet-desktop.mjs';

const TABS = ['pet', 'mood', 'care', 'calendar', 'voice', 'apps', 'data', 'about'];
const SECRET_KEYS = ['apiKey', 'cloudKey', 'localKey', 'appSecret', 'secret'];

const stored = (session) => session.exec(`return JSON.parse(localStorage.getItem('mirvo.state.v1'));`);

test('the tray opens the settings window on the pet tab; a theme chosen there reaches the panel and the pet', async (t) => {
  const { desktop, session, tray, main } = await startPanel(t);
  const settings = await openSettingsFromTray(desktop, session, tray);
  await waitForOwnPaint(desktop, settings.id);
  assert.deepEqual(await shownSettingsTab(session), ['形象与行为', 'pet', 'pet']);
  assert.equal(await session.exec('return document.title'), SETTINGS_TITLE);
  const g = await desktop.geometry(settings.id);
  assert.deepEqual([g.width, g.height], [940, 690]);

  // A press on the heading's text (not on the head's bare background) drags the window.
  const heading = await session.exec(`const range = document.createRange();
    range.selectNodeContents(document.getElementById('settingsHeading'));
    const r = range.getBoundingClientRect();
    const x = r.x + r.width / 2, y = r.y + r.height / 2;
    return { x: Math.round(x), y: Math.round(y), hit: document.elementFromPoint(x, y).id };`);
  assert.equal(heading.hit, 'settingsHeading');
  await dragWindow(desktop, settings.id, [heading.x, heading.y], 60, 40);
  await waitFor(async () => {
    const moved = await desktop.geometry(settings.id);
    return moved.x - g.x === 60 && moved.y - g.y === 40;
  }, { what: 'the settings window to stay where the drag left it' });
  // And back, so that the pet (kept above every window) covers none of the choices clicked below.
  await dragWindow(desktop, settings.id, [heading.x, heading.y], -60, -40);
  await waitFor(async () => {
    const back = await desktop.geometry(settings.id);
    return back.x === g.x && back.y === g.y;
  }, { what: 'the settings window back in its place' });

  // Every tab in every theme, as the window shows it.
  for (const theme of ['cream', 'mint', 'peach', 'night']) {
    await clickElement(desktop, session, settings.id, `[data-theme-choice="${theme}"]`);
    await waitFor(() => session.exec('return document.body.dataset.petTheme === arguments[0]', [theme]), { what: `theme ${theme}` });
    for (const tab of TABS) {
      await showSettingsTab(desktop, session, settings.id, tab);
      await session.exec(`document.getElementById('settingsScroll').scrollTop = 0;`);
      await settleScreen(desktop, session, settings.id);
      await windowShot(desktop, settings.id, `settings-${theme}-${tab}`);
    }
    await showSettingsTab(desktop, session, settings.id, 'pet');
  }

  // The night theme chosen in the settings window: the panel and the pet follow.
  assert.equal((await stored(session)).profile.theme, 'night');
  await switchToLabel(session, 'main');
  await waitFor(() => session.exec(`return document.body.dataset.petTheme === 'night'`), { what: 'the panel in night' });
  await switchToLabel(session, 'pet');
  await waitFor(() => session.exec(`return document.body.dataset.petTheme === 'night'`), { what: 'the pet in night' });
  const pet = await desktop.waitForWindow(PET_TITLE);
  await waitForOwnPaint(desktop, pet.id);
  await settleScreen(desktop, session, pet.id);
  await windowShot(desktop, pet.id, 'settings-pet-night');
  await switchToLabel(session, 'main');
  await settleScreen(desktop, session, main.id);
  await windowShot(desktop, main.id, 'settings-main-night');

  // Its close button only hides the window.
  await switchToLabel(session, 'settings');
  await clickElement(desktop, session, settings.id, '#settingsCloseBtn');
  await desktop.waitForNoWindow(SETTINGS_TITLE);
  assert.equal((await desktop.windows({ visible: false, names: [SETTINGS_TITLE] })).length, 1);
});

// Answers the web view's confirmation dialog once it is up.
async function acceptConfirm(session, text) {
  const shown = await waitFor(() => session.req('GET', '/alert/text').catch(() => null), { what: 'the confirmation dialog' });
  assert.equal(shown, text);
  await session.req('POST', '/alert/accept', {});
}

test('a backup goes through the real save dialog and comes back by import; the about tab opens the product page', async (t) => {
  const launchLog = path.join(fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), 'mirvo-launch-')), 'launch.log');
  t.after(() => fs.rmSync(path.dirname(launchLog), { recursive: true, force: true }));
  const { desktop, session, tray } = await startPanel(t, { env: { MIRVO_TEST_LAUNCH_LOG: launchLog } });
  const settings = await openSettingsFromTray(desktop, session, tray);

  // A document with a name to find again and secrets that must stay out of the file.
  await inPage(session, `async () => {
    S.profile.name = '备份的人';
    S.settings.ai.apiKey = 'sk-secret';
    S.settings.calendar.accounts.wecom.secret = 'wecom-secret';
    S.settings.calendar.accounts.feishu.connected = true;
    saveState();
    syncSettingsUI();
  }`);
  await showSettingsTab(desktop, session, settings.id, 'data');

  // The save dialog: the suggested name replaced by a full path typed into it.
  const target = path.join(desktop.tmp, 'backups', 'mine.json');
  fs.mkdirSync(path.dirname(target));
  const before = await desktop.activeWindow();
  await clickElement(desktop, session, settings.id, '#exportBtn');
  const dialog = await waitFor(async () => {
    const id = await desktop.activeWindow().catch(() => '');
    return id && id !== before && id !== settings.id && id;
  }, { timeout: 60000, what: 'the save dialog to take the focus' });
  // Keys go to the focused dialog through XTEST, as a person's typing does.
  await waitForOwnPaint(desktop, dialog);
  await desktop.screenshot('settings-save-dialog');
  await desktop.activate(dialog);
  await desktop.run('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  await desktop.run('xdotool', ['type', '--delay', '30', target]);
  await waitFor(async () => (await desktop.activeWindow()) === dialog, { what: 'the dialog to keep the focus' });
  await desktop.screenshot('settings-save-dialog-typed');
  await desktop.run('xdotool', ['key', 'Return']);
  await waitFor(() => fs.existsSync(target) && fs.statSync(target).size > 0, { timeout: 60000, what: 'the backup file' });
  const text = fs.readFileSync(target, 'utf8');
  const backup = JSON.parse(text);
  assert.equal(text, JSON.stringify(backup, null, 2));
  assert.equal(backup.profile.name, '备份的人');
  assert.equal(backup.meta.exportVersion, 2);
  for (const key of SECRET_KEYS) assert.ok(!text.includes(`"${key}"`), key);
  await waitFor(() => session.exec(`return document.getElementById('toastStack').textContent.includes(arguments[0])`,
    ['备份已保存到：' + target]), { what: 'the saved toast' });
  assert.equal((await stored(session)).settings.ai.apiKey, 'sk-secret', 'the document keeps its key');

  // Changed afterwards, then the file chosen in the import field brings the backup back.
  await inPage(session, `async () => { S.profile.name = '后来改的'; saveState(); }`);
  await session.req('POST', `/element/${await element(session, '#importInput')}/value`, { text: target });
  await acceptConfirm(session, '导入会用备份内容覆盖当前数据，继续吗？');
  await desktop.waitForNoWindow(SETTINGS_TITLE);
  const restored = await stored(session);
  assert.equal(restored.profile.name, '备份的人');
  // The backup carries no keys: the ones the document held stay (here in it: no keyring runs).
  assert.deepEqual([restored.settings.ai.apiKey, restored.settings.calendar.accounts.wecom.secret], ['sk-secret', 'wecom-secret']);
  assert.equal(restored.settings.calendar.accounts.feishu.connected, true);
  await switchToLabel(session, 'main');
  await waitFor(() => session.exec(`return S.profile.name === '备份的人' && activePanelTab === 'now'`), { what: 'the main window to take the backup' });

  // The about tab's button writes the product page and hands it to the default handler.
  await tray.click('设置\u2026');
  await desktop.waitForWindow(SETTINGS_TITLE);
  await switchToLabel(session, 'settings');
  // The tray passes no tab: the window goes back to "pet" before anything else is clicked.
  await waitFor(async () => (await shownSettingsTab(session))[1] === 'pet', { what: 'the pet tab again' });
  await showSettingsTab(desktop, session, settings.id, 'about');
  assert.equal(await session.exec(`return document.getElementById('runtimeLabel').textContent`), '桌面版');
  await clickElement(desktop, session, settings.id, '#openSiteBtn');
  const page = path.join(desktop.dirs.run, 'mirvo-official-site', 'index.html');
  const record = await waitFor(() => fs.existsSync(launchLog) && fs.readFileSync(launchLog, 'utf8').trim(), { what: 'a launch' });
  assert.ok(Object.values(JSON.parse(record.split('\n')[0])).includes(page), record);
  assert.ok(fs.readFileSync(page, 'utf8').includes('把今天，<br>放小一点。'));
  assert.ok(fs.existsSync(path.join(path.dirname(page), 'site.css')));
  assert.equal(await session.exec(`return document.querySelectorAll('#toastStack .toast.is-alert').length`), 0);
});
