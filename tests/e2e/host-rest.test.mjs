// The settings window, the sticky note window and the product site, driven
// through the host commands the pages call, in the real program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  waitFor, switchToLabel, repoRoot, pictureStats, waitForOwnPaint,
  MAIN_TITLE, SETTINGS_TITLE, STICKY_TITLE,
} from './harness.mjs';
import { invoke, run, outlinedScreenshot, pictureDigest } from './host-rest-helpers.mjs';
import { startPanel, passWelcome, settleScreen } from './panel-helpers.mjs';

const execFileP = promisify(execFile);

// Closes the window through the window manager (by its id, whatever has the
// focus) and waits until it is gone from the screen.
async function closeThroughWindowManager(desktop, id, title) {
  await desktop.closeWindow(id);
  await desktop.waitForNoWindow(title);
}

// Records the calls of the two settings hooks in the settings page.
const RECORD_HOOKS = `
  window.__hookCalls = [];
  window.__MIRVO_OPEN_SETTINGS_TAB__ = (tab) => window.__hookCalls.push(['tab', tab]);
  window.__MIRVO_FOCUS_SETTING__ = (key) => window.__hookCalls.push(['focus', key]);`;

test('open_settings_window: a centred owned window, sanitised globals and hooks, close only hides', async (t) => {
  const { desktop, session, main, tray } = await startPanel(t);

  const opened = await invoke(session, 'open_settings_window', { tab: "x');alert(1)//", focus: "a-b_c d'" });
  assert.deepEqual(opened, { value: null });
  const settings = await desktop.waitForWindow(SETTINGS_TITLE);

  const g = await desktop.geometry(settings.id);
  const area = await desktop.workArea();
  assert.equal(g.width, 940);
  assert.equal(g.height, 690);
  const cx = area.x + (area.width - g.width) / 2;
  const cy = area.y + (area.height - g.height) / 2;
  assert.ok(Math.abs(g.x - cx) <= 1 && Math.abs(g.y - cy) <= 1, `settings at ${g.x},${g.y}; centre is ${cx},${cy}`);
  assert.equal(await desktop.transientFor(settings.id), Number(main.id), 'owned by the main window');

  // The start-up script ran before the page's scripts, with the hostile tab
  // reduced to letters and digits and the focus key to letters, digits, - and _.
  await switchToLabel(session, 'settings');
  const globals = await session.exec(`return [window.__MIRVO_SETTINGS_MODE__, window.__MIRVO_SETTINGS_TAB__,
    window.__MIRVO_SETTINGS_FOCUS__, document.title, typeof window.alert]`);
  assert.deepEqual(globals, [true, 'xalert1', 'a-b_cd', SETTINGS_TITLE, 'function']);
  await session.exec(RECORD_HOOKS);
  await session.exec('window.__samePage = true;');

  // Later calls reach the existing window through its hooks. The delayed
  // tab step of the new window (tab 'xalert1', no focus key) may land in the
  // record around the first calls; it is left out.
  const cases = [
    [{ tab: 'calendar', focus: 'feishu' }, 'calendar', 'feishu'],
    [{}, 'pet', ''],
    [{ tab: null, focus: null }, 'pet', ''],
    [{ tab: '日程！', focus: "it's (x)" }, 'pet', 'itsx'],
    [{ tab: 'a-b', focus: 'a-b' }, 'ab', 'a-b'],
    [{ tab: "');window.__pwned=1;('", focus: '"];x' }, 'windowpwned1', 'x'],
  ];
  for (const [args, tab, focus] of cases) {
    await switchToLabel(session, 'settings');
    await session.exec('window.__hookCalls.length = 0;');
    await switchToLabel(session, 'main');
    assert.deepEqual(await invoke(session, 'open_settings_window', args), { value: null }, JSON.stringify(args));
    await switchToLabel(session, 'settings');
    const calls = await waitFor(async () => {
      const c = await session.exec('return window.__hookCalls');
      return c.some(([k]) => k === 'focus') && c;
    }, { what: `the hooks for ${JSON.stringify(args)}` });
    const ofCall = calls.filter(([k, v]) => !(k === 'tab' && v === 'xalert1'));
    assert.deepEqual(ofCall, [['tab', tab], ['focus', focus]], JSON.stringify(args));
  }
  assert.equal(await session.exec('return window.__pwned'), null, 'no script escaped its quotes');
  assert.equal((await desktop.windows({ names: [SETTINGS_TITLE] })).length, 1, 'still one settings window');

  await outlinedScreenshot(desktop, 'host-rest-settings', [
    { id: main.id, label: 'main', paints: true }, { id: settings.id, label: 'settings 940x690' }]);

  // The window manager's close only hides it; the program keeps running and
  // the next call shows the same page again, minimised or not.
  await closeThroughWindowManager(desktop, settings.id, SETTINGS_TITLE);
  const hidden = await desktop.windows({ visible: false, names: [SETTINGS_TITLE] });
  assert.deepEqual(hidden.map((w) => w.id), [settings.id], 'hidden, not destroyed');

  await switchToLabel(session, 'main');
  assert.deepEqual(await invoke(session, 'open_settings_window', { tab: 'about' }), { value: null });
  const again = await desktop.waitForWindow(SETTINGS_TITLE);
  assert.equal(again.id, settings.id);
  await desktop.minimize(settings.id);
  await desktop.waitForNoWindow(SETTINGS_TITLE);
  await switchToLabel(session, 'settings');
  await session.exec('window.__hookCalls.length = 0;');
  await switchToLabel(session, 'main');
  assert.deepEqual(await invoke(session, 'open_settings_window', { tab: 'calendar', focus: 'feishu' }), { value: null });
  await desktop.waitForWindow(SETTINGS_TITLE);
  assert.ok(!(await desktop.netState(settings.id)).includes('_NET_WM_STATE_HIDDEN'), 'restored');
  await waitFor(async () => (await desktop.activeWindow()) === settings.id, { what: 'settings to take the focus' });
  await switchToLabel(session, 'settings');
  await waitFor(async () => (await session.exec('return window.__hookCalls.length')) >= 2, { what: 'the hooks' });
  assert.deepEqual(await session.exec(`return [window.__samePage, window.__MIRVO_SETTINGS_TAB__,
    window.__hookCalls]`), [true, 'xalert1', [['tab', 'calendar'], ['focus', 'feishu']]],
  'the same page instance: no second start-up script, no second delayed tab step');

  // The tray's entry passes no tab: the existing window goes back to "pet".
  await session.exec('window.__hookCalls.length = 0;');
  await tray.click('设置\u2026');
  await waitFor(async () => (await session.exec('return window.__hookCalls.length')) >= 2, { what: 'the hooks' });
  assert.deepEqual(await session.exec('return window.__hookCalls'), [['tab', 'pet'], ['focus', '']]);

  // Hiding the main window to the pet hides the settings window with it.
  await closeThroughWindowManager(desktop, main.id, MAIN_TITLE);
  await desktop.waitForNoWindow(SETTINGS_TITLE);
});

// Where the sticky window must sit for a main window at `m` (client area of
// an undecorated window, so outer and inner coincide) at scale 1 on a
// monitor starting at x = 0.
function docked(m, collapsed) {
  const [extra, above, width, height] = collapsed ? [4, 112, 34, 112] : [212, 238, 242, 294];
  return { x: Math.max(m.x + 10 - extra, 8), y: m.y - above + Math.trunc(m.height / 2), width, height };
}

async function assertDocked(desktop, sticky, main, collapsed, what) {
  let last;
  await waitFor(async () => {
    const m = await desktop.geometry(main.id);
    last = { want: docked(m, collapsed), got: await desktop.geometry(sticky.id), main: m };
    return JSON.stringify(last.want) === JSON.stringify(last.got);
  }, { what: `${what}: ${JSON.stringify(last)}` }).catch((err) => {
    assert.fail(`${what}: sticky at ${JSON.stringify(last?.got)}, expected ${JSON.stringify(last?.want)} ` +
      `for main ${JSON.stringify(last?.main)} (${err.message})`);
  });
}

// The centre of the element found by `find` (a script body returning an
// element) in window coordinates, and whether it is the topmost element there.
async function target(session, find, args) {
  return session.exec(`
    const el = (() => { ${find} })(...arguments);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
    const top = document.elementFromPoint(x, y);
    return { x, y, hit: !!top && (top === el || el.contains(top)) };`, args);
}

// A real click on the main page's tab with this text, done once the screen
// shows the tab selected. The speech bubble can cover the tab row; a person
// closes it first, and so does this.
async function clickTab(desktop, session, main, text) {
  const findTab = `return Array.from(document.querySelectorAll('button, [role="tab"]'))
    .find((e) => e.textContent.trim() === arguments[0]);`;
  const at = await waitFor(async () => {
    const tab = await target(session, findTab, [text]);
    assert.ok(tab, `the main page has a "${text}" tab`);
    if (tab.hit) return tab;
    const close = await target(session, "return document.getElementById('bubbleClose');");
    if (close?.hit) await desktop.click(main.id, close.x, close.y);
    return null;
  }, { what: `the "${text}" tab to be uncovered` });

  // The tab row as the window shows it, with the pointer already over the
  // tab: after the click only the selection changes it. (The screen can lag
  // the page by a second or more on a busy machine.)
  await waitForOwnPaint(desktop, main.id);
  const row = await session.exec(`const r = (() => { ${findTab} })(...arguments).parentElement.getBoundingClientRect();
    return { x: Math.floor(r.left), y: Math.floor(r.top), width: Math.ceil(r.width), height: Math.ceil(r.height) };`,
  [text]);
  await desktop.hover(main.id, at.x, at.y);
  let before = null;
  await waitFor(async () => {
    const now = await pictureDigest(desktop, main.id, row);
    const still = now === before;
    before = now;
    return still;
  }, { interval: 300, what: 'the tab row to settle under the pointer' });

  await desktop.click(main.id, at.x, at.y);
  await waitFor(() => session.exec(`const t = (() => { ${findTab} })(...arguments);
    return t.getAttribute('aria-selected') === 'true' || t.classList.contains('is-active');`, [text]),
  { what: `the "${text}" tab to be selected` });
  await waitFor(async () => (await pictureDigest(desktop, main.id, row)) !== before,
    { what: `the screen to show the "${text}" tab selected` });
}

test('the sticky window docks to the main window, follows it and hides', async (t) => {
  const { desktop, session, main } = await startPanel(t);
  assert.equal((await desktop.windows({ visible: false, names: [STICKY_TITLE] })).length, 0, 'no sticky window yet');
  await passWelcome(session);

  // The notes tab shows it through the main page's own call.
  await clickTab(desktop, session, main, '便签');
  const sticky = await desktop.waitForWindow(STICKY_TITLE);
  assert.equal(await desktop.transientFor(sticky.id), Number(main.id), 'owned by the main window');
  await assertDocked(desktop, sticky, main, false, 'opened by the notes tab');
  assert.ok((await desktop.netState(sticky.id)).includes('_NET_WM_STATE_SKIP_TASKBAR'));
  assert.notEqual(await desktop.activeWindow(), sticky.id, 'it does not take the focus');

  await outlinedScreenshot(desktop, 'host-rest-sticky-docked', [
    { id: main.id, label: 'main', paints: true }, { id: sticky.id, label: 'sticky' }]);

  // Collapsing and opening change the docked size and place, not visibility.
  for (const collapsed of [true, false, true]) {
    assert.deepEqual(await invoke(session, 'set_sticky_collapsed', { collapsed }), { value: null });
    await assertDocked(desktop, sticky, main, collapsed, `set_sticky_collapsed ${collapsed}`);
    assert.equal((await desktop.windows({ names: [STICKY_TITLE] })).length, 1, 'still shown');
  }

  // Moving the main window re-docks it in its current (collapsed) state; so
  // close to the left edge that the note would leave the screen, it stops 8
  // pixels in.
  for (const [x, y] of [[600, 120], [20, 60], [400, 30]]) {
    await execFileP('xdotool', ['windowmove', '--sync', main.id, String(x), String(y)], { env: desktop.env });
    await assertDocked(desktop, sticky, main, true, `main moved to ${x},${y}`);
  }
  assert.deepEqual(await invoke(session, 'set_sticky_collapsed', { collapsed: false }), { value: null });
  await assertDocked(desktop, sticky, main, false, 'opened again');
  await execFileP('xdotool', ['windowmove', '--sync', main.id, '60', '40'], { env: desktop.env });
  await assertDocked(desktop, sticky, main, false, 'open note near the left edge');
  await outlinedScreenshot(desktop, 'host-rest-sticky-left-edge', [
    { id: main.id, label: 'main', paints: true }, { id: sticky.id, label: 'sticky' }]);

  // Another tab hides it (the page's call); the commands hide and show it.
  await clickTab(desktop, session, main, '此刻');
  await desktop.waitForNoWindow(STICKY_TITLE);
  assert.deepEqual(await invoke(session, 'show_sticky_window', { collapsed: true }), { value: null });
  await desktop.waitForWindow(STICKY_TITLE);
  await assertDocked(desktop, sticky, main, true, 'show_sticky_window collapsed');
  assert.deepEqual(await invoke(session, 'hide_sticky_window'), { value: null });
  await desktop.waitForNoWindow(STICKY_TITLE);

  // Shown again without a state after the main window moved: docked to the
  // new place in the last state stored.
  await execFileP('xdotool', ['windowmove', '--sync', main.id, '500', '80'], { env: desktop.env });
  assert.deepEqual(await invoke(session, 'show_sticky_window', {}), { value: null });
  await desktop.waitForWindow(STICKY_TITLE);
  await assertDocked(desktop, sticky, main, true, 'show_sticky_window with the stored state');

  // The window manager's close only hides it and tells the pages.
  await session.exec(`window.__stickyHidden = [];
    window.__MIRVO_BRIDGE__.listen('mirvo://sticky-hidden', (e) => window.__stickyHidden.push(e.payload));`);
  await closeThroughWindowManager(desktop, sticky.id, STICKY_TITLE);
  await waitFor(() => session.exec('return window.__stickyHidden.length === 1'), { what: 'mirvo://sticky-hidden' });
  assert.deepEqual(await session.exec('return window.__stickyHidden'), [null]);
  assert.deepEqual((await desktop.windows({ visible: false, names: [STICKY_TITLE] })).map((w) => w.id), [sticky.id]);
  assert.deepEqual(await invoke(session, 'show_sticky_window', {}), { value: null });
  await desktop.waitForWindow(STICKY_TITLE);

  // A text for the flag is refused before the command runs; nothing moves.
  const refused = await invoke(session, 'set_sticky_collapsed', { collapsed: 'yes' });
  assert.match(refused.error, /^invalid args `collapsed` for command `set_sticky_collapsed`/);
  await assertDocked(desktop, sticky, main, true, 'after a refused call');
  assert.equal((await desktop.windows({ visible: false, names: [STICKY_TITLE] })).length, 1, 'one sticky window');
});

test('open_site_in_browser writes the site into a private folder and opens its page', async (t) => {
  const launchLog = path.join(fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), 'mirvo-launch-')), 'launch.log');
  t.after(() => fs.rmSync(path.dirname(launchLog), { recursive: true, force: true }));
  const { desktop, session } = await startPanel(t, { open: false, env: { MIRVO_TEST_LAUNCH_LOG: launchLog } });
  await switchToLabel(session, 'pet');

  const folder = path.join(desktop.dirs.run, 'mirvo-official-site');
  const records = () => (fs.existsSync(launchLog) ? fs.readFileSync(launchLog, 'utf8') : '')
    .split('\n').filter(Boolean).map((l) => JSON.parse(l));

  // A link planted where the folder goes is not followed: nothing is written
  // through it and nothing is opened.
  const elsewhere = fs.mkdtempSync(path.join(desktop.tmp, 'elsewhere-'));
  fs.symlinkSync(elsewhere, folder);
  const planted = await invoke(session, 'open_site_in_browser');
  assert.equal(planted.type, 'string');
  assert.match(planted.error, /^无法准备官网页面：/);
  assert.deepEqual(fs.readdirSync(elsewhere), []);
  assert.deepEqual(records(), []);
  fs.unlinkSync(folder);

  // The embedded bytes, as the program serves them to its pages.
  const served = (await run(session, `async () => {
    const out = {};
    for (const p of ['/site/index.html', '/site/site.css']) {
      out[p] = Array.from(new Uint8Array(await (await fetch(location.origin + p)).arrayBuffer()));
    }
    return out;
  }`)).value;

  // Two calls write the pair twice and open the page twice; each call
  // replaces what it finds (a changed page file comes back whole).
  for (const round of [1, 2]) {
    assert.deepEqual(await invoke(session, 'open_site_in_browser'), { value: null }, `call ${round}`);
    const st = fs.lstatSync(folder);
    assert.ok(st.isDirectory());
    assert.equal(st.mode & 0o777, 0o700, 'private folder');
    for (const [file, page] of [['index.html', '/site/index.html'], ['site.css', '/site/site.css']]) {
      const bytes = fs.readFileSync(path.join(folder, file));
      assert.ok(bytes.equals(Buffer.from(served[page])), `${file} holds the embedded ${page}`);
      assert.ok(bytes.equals(fs.readFileSync(path.join(repoRoot, 'web', page))), `${file} matches web${page}`);
    }
    assert.deepEqual(records().length, round);
    const last = records().at(-1);
    assert.ok(Object.values(last).includes(path.join(folder, 'index.html')), JSON.stringify(last));
    fs.appendFileSync(path.join(folder, 'index.html'), 'stale');
  }
  assert.deepEqual(fs.readdirSync(folder).sort(), ['index.html', 'site.css']);

  // A runtime folder others can write into is not used: the site goes to the
  // private cache folder instead.
  fs.chmodSync(desktop.dirs.run, 0o777);
  try {
    assert.deepEqual(await invoke(session, 'open_site_in_browser'), { value: null });
  } finally {
    fs.chmodSync(desktop.dirs.run, 0o700);
  }
  const cached = path.join(desktop.dirs.cache, 'mirvo-official-site');
  assert.equal(fs.statSync(cached).mode & 0o777, 0o700);
  assert.ok(fs.readFileSync(path.join(cached, 'index.html')).equals(Buffer.from(served['/site/index.html'])));
  assert.ok(Object.values(records().at(-1)).includes(path.join(cached, 'index.html')), JSON.stringify(records().at(-1)));
});

test('captures under WebDriver automation show what the pages draw', async (t) => {
  const { desktop, session, main } = await startPanel(t);
  // The main page paints an opaque panel: its window's own picture, the
  // screen under it and WebKit's snapshot all show it once it has painted.
  // Nothing may change it between the pictures: the welcome is put away
  // first, and the settings window, which lies over the panel once it has
  // painted, comes afterwards.
  await passWelcome(session);
  await waitFor(() => session.exec(`const b = document.getElementById('petBubble');
    return !b.classList.contains('is-visible') && getComputedStyle(b).opacity === '0';`), { what: 'the welcome to go' });
  await waitForOwnPaint(desktop, main.id);
  await settleScreen(desktop, session, main.id);
  // The panel's middle (clear of the rounded corners and the shadow) on the
  // screen and in the window's own picture.
  const g = await desktop.geometry(main.id);
  const middle = { x: g.width / 4, y: g.height / 4, width: g.width / 2, height: g.height / 2 };
  const inWindow = await pictureStats(desktop, main.id, middle);
  const onScreen = await pictureStats(desktop, 'root', { ...middle, x: g.x + middle.x, y: g.y + middle.y });
  assert.ok(inWindow.mean > 0.5 && Math.abs(onScreen.mean - inWindow.mean) < 0.02,
    `screen ${JSON.stringify(onScreen)} vs window ${JSON.stringify(inWindow)}`);
  await switchToLabel(session, 'main');
  const shot = await session.screenshot('host-rest-webdriver-main');
  const { stdout } = await execFileP('convert', [shot, '-format', '%[fx:mean]', 'info:']);
  assert.ok(Number(stdout) > 0.5, `WebDriver capture of the main page is light, not black (${stdout})`);
  await invoke(session, 'open_settings_window', {});
  const settings = await desktop.waitForWindow(SETTINGS_TITLE);

  // Windows whose pages draw nothing keep a transparent background: the
  // screen shows the desktop through them and WebKit's snapshot, which has
  // no alpha, shows black there.
  t.diagnostic(`settings window's own picture: ${JSON.stringify(await pictureStats(desktop, settings.id))}`);
  await outlinedScreenshot(desktop, 'host-rest-automation', [
    { id: main.id, label: 'main', paints: true }, { id: settings.id, label: 'settings' }]);
});
