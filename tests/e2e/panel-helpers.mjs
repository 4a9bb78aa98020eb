// Helpers for the main panel's end-to-end tests: the real program under
// WebDriver with its main window opened from the tray, the settings window
// opened and clicked as a person does, scripts run in the panel's page,
// window-sized screenshots and a look at X pop-up windows.
import {
  startDesktop, waitFor, waitForOwnPaint, switchToLabel, pageCall, MAIN_TITLE, PET_TITLE, SETTINGS_TITLE,
} from './harness.mjs';

// Before anything acts on an element, the helpers below wait until it can take that action:
// a window shown late, a tab not yet switched, a bubble over a button or a field not yet
// focusable would otherwise turn a slow machine into a failed test.

// What keeps the first element matching `selector` from being acted on, as a few words, or ''
// when nothing does. `hit`: a pointer at its centre must reach it (nothing lies over it);
// `focus`: it must take the keyboard focus (focusing it is what typing into it does first).
const BLOCKER = `
  const [selector, hit, focus] = arguments;
  const el = document.querySelector(selector);
  if (!el) return 'it is not in the page';
  if (document.visibilityState !== 'visible') return 'its page is not shown';
  const box = el.getBoundingClientRect();
  if (!el.getClientRects().length || box.width === 0 || box.height === 0) return 'it is not displayed';
  if (getComputedStyle(el).visibility !== 'visible') return 'it is not visible';
  if (el.matches(':disabled')) return 'it is disabled';
  if (hit) {
    el.scrollIntoView({ block: 'center' });
    const b = el.getBoundingClientRect();
    const x = b.left + b.width / 2, y = b.top + b.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return 'it lies outside the view';
    const top = document.elementFromPoint(x, y);
    if (!top || (top !== el && !el.contains(top))) {
      return 'it is covered by ' + (top ? top.tagName.toLowerCase() + (top.id ? '#' + top.id : '')
        + (top.className && typeof top.className === 'string' ? '.' + top.className.trim().split(/\\s+/).join('.') : '') : 'nothing');
    }
  }
  if (focus) {
    el.focus();
    if (document.activeElement !== el) return 'it does not take the focus';
  }
  return '';`;

// Waits until the element matching `selector` in the session's current view is displayed,
// enabled and (with `hit`) not covered, (with `focus`) focusable. A time-out names what was
// in the way the last time it was looked at.
export async function waitForUsable(session, selector, { hit = false, focus = false, what = selector } = {}) {
  await waitFor(async () => {
    const blocker = await session.exec(BLOCKER, [selector, hit, focus]);
    if (blocker) throw new Error(blocker);
    return true;
  }, { what: `${what} to be ready` });
}

// A WebDriver click on the element once it is displayed, enabled and uncovered.
export async function clickWhenReady(session, selector, { what = selector } = {}) {
  await waitForUsable(session, selector, { hit: true, what });
  await session.req('POST', `/element/${await element(session, selector)}/click`, {});
}

// Types `text` (WebDriver key codes such as '\uE007' for Enter included) into the field once
// it is displayed, enabled and takes the focus.
export async function typeInto(session, selector, text, { what = selector } = {}) {
  await waitForUsable(session, selector, { focus: true, what });
  await session.req('POST', `/element/${await element(session, selector)}/value`, { text });
}

// Opens a tab of the main panel by a click on its button, as a person does, and waits until
// its pane is displayed. The once-per-launch welcome is let pass first and a bubble lying over
// the tab buttons put away (switching the tab puts it away too).
export async function showPanelTab(session, tab) {
  await waitForPanelReady(session);
  if (await session.exec('return activePanelTab === arguments[0];', [tab])) return;
  await passWelcome(session);
  await clickWhenReady(session, `.panel-tab[data-panel-tab="${tab}"]`, { what: `the ${tab} tab's button` });
  await waitFor(() => session.exec(`
    const pane = document.querySelector('.panel-pane[data-pane="' + arguments[0] + '"]');
    return activePanelTab === arguments[0] && !!pane && pane.getClientRects().length > 0;`, [tab]),
  { what: `the ${tab} tab's pane to show` });
}

// The once-per-launch welcome comes by itself 900 ms after the main page
// starts and stays 9 s over the top of the panel: waits for it and puts it
// away, so that it covers neither a click nor a picture nor a later bubble.
export async function passWelcome(session) {
  await waitFor(() => session.exec(`return JSON.parse(sessionStorage.getItem('mirvo.session.v2') || '{}').welcomed === true;`),
    { what: 'the welcome' });
  await session.exec('hideBubble();');
}

// Runs `body` (an async function source) in the current view with the
// arguments; resolves its value or rejects with the page's error text.
export async function inPage(session, body, args = []) {
  const answer = await pageCall(session, body, args);
  if (answer && 'type' in answer) throw new Error(`page script failed: ${answer.stack}`);
  return answer ? answer.value : undefined;
}

// The main page has run its start-up (the tabs are bound and "now" is open).
export const waitForPanelReady = (session) => waitFor(() => session.exec(`
  return document.readyState === 'complete' && typeof S !== 'undefined' && !!S
    && typeof activePanelTab !== 'undefined' && !!document.querySelector('.panel-tab.is-active');`),
{ what: 'the main page to start' });

// The real program on its own desktop under WebDriver: the tray item
// registered and the pet window mapped, then (unless `open` is false) its
// main window opened through the tray's "打开棠屿", the session switched to
// it and its first paint awaited. whenReady(session), when given, runs as
// soon as the main page has started, before that paint; env adds to the
// program's environment; the other options are startDesktop's.
// -> { desktop, driver, session, tray, pet, main (when opened) }
export async function startPanel(t, { open = true, whenReady, env = {}, ...options } = {}) {
  const desktop = await startDesktop(t, options);
  Object.assign(desktop.env, env);
  const driver = await desktop.webdriver();
  const started = { desktop, driver, ...(await driveProgram(t, desktop, driver)) };
  if (!open) return started;
  started.main = await openPanel(started);
  if (whenReady) await whenReady(started.session);
  await waitForOwnPaint(desktop, started.main.id);
  return started;
}

// A new WebDriver session, which starts the program (again, after a quit,
// with the same folders: then its tray item is the nth to register), closed
// when the test ends. -> { session, tray, pet } once the pet window is mapped.
export async function driveProgram(t, desktop, driver, { nth = 1 } = {}) {
  const session = await driver.session();
  t.after(() => session.close().catch(() => {}));
  const tray = await desktop.tray({ nth });
  const pet = await desktop.waitForWindow(PET_TITLE);
  return { session, tray, pet };
}

// Opens the main window through the tray and switches the session to its
// started page. -> the main window { id, name }
export async function openPanel({ desktop, session, tray }) {
  await tray.click('打开棠屿');
  const main = await desktop.waitForWindow(MAIN_TITLE);
  await switchToLabel(session, 'main');
  await waitForPanelReady(session);
  // The window is mapped before its view hears that it is shown.
  await waitFor(() => session.exec('return document.visibilityState === "visible";'), { what: 'the main page to be shown' });
  return main;
}

// The settings page has started and shows its sheet.
const waitForSheet = (session) => waitFor(() => session.exec(`
  return typeof pageStarted !== 'undefined' && pageStarted && document.body.classList.contains('settings-window')
    && !document.getElementById('settingsModal').hidden;`), { what: 'the settings sheet' });

// [heading, active nav items, active panels] of the settings sheet.
export const shownSettingsTab = (session) => session.exec(`
  return [document.getElementById('settingsHeading').textContent,
    Array.from(document.querySelectorAll('.settings-nav-item.is-active')).map((b) => b.dataset.settingsTab).join(),
    Array.from(document.querySelectorAll('.settings-panel.is-active')).map((p) => p.dataset.settingsPanel).join()];`);

// Opens the settings window through the tray's entry, as a person does, and
// switches the session to it. -> the settings window { id, name }
export async function openSettingsFromTray(desktop, session, tray) {
  await tray.click('设置\u2026');
  const settings = await desktop.waitForWindow(SETTINGS_TITLE);
  await switchToLabel(session, 'settings');
  await waitForSheet(session);
  // A new window applies its tab once more 420 ms after it was made (the page and the
  // host both do): choices made before that would be undone. The page's own step is a timer
  // of 420 ms set at its start: one of the same length set now runs after it, however late
  // a busy machine runs either. The host's step was due 420 ms after the window was made,
  // long before the page ran its start-up; the page's clock gives it seconds more.
  await session.execAsync('setTimeout(arguments[arguments.length - 1], 420);');
  await waitFor(() => session.exec('return performance.now() > 3000'), { what: 'the later tab steps to pass' });
  return settings;
}

// A real click on the element (scrolled into view) in the window, once it is displayed,
// enabled and nothing lies over it.
export async function clickElement(desktop, session, id, selector) {
  await waitForUsable(session, selector, { hit: true });
  const at = await elementCentre(session, selector);
  await desktop.click(id, at.x, at.y);
}

// Shows a settings tab by a real click on its nav item.
export async function showSettingsTab(desktop, session, id, tab) {
  await clickElement(desktop, session, id, `[data-settings-tab="${tab}"]`);
  await waitFor(async () => (await shownSettingsTab(session))[1] === tab, { what: `the ${tab} tab` });
}

// The WebDriver reference of the first element matching the CSS selector.
export async function element(session, css) {
  const found = await session.req('POST', '/element', { using: 'css selector', value: css });
  return Object.values(found)[0];
}

// Saves the window's area of the screen as tests/e2e/screenshots/<name>.png.
export const windowShot = async (desktop, id, name) => desktop.screenshot(name, await desktop.geometry(id));

// The colour of one screen pixel at (px, py) inside the window, as [r, g, b].
export async function pixel(desktop, id, px, py) {
  const g = await desktop.geometry(id);
  const out = await desktop.run('import', ['-window', 'root', '-crop', `1x1+${g.x + px}+${g.y + py}`,
    '-depth', '8', 'txt:-']);
  const m = /\((\d+),(\d+),(\d+)/.exec(out.split('\n')[1] ?? '');
  if (!m) throw new Error(`no pixel colour in: ${out}`);
  return m.slice(1, 4).map(Number);
}

// Ids of the mapped override-redirect top-level windows: pop-up menus,
// tooltips and the like, which the window manager never sees.
export async function popupWindows(desktop) {
  const tree = await desktop.run('xwininfo', ['-root', '-children']);
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+)/gim)].map((m) => m[1]);
  const infos = await Promise.all(ids.map((id) => desktop.run('xwininfo', ['-id', id]).catch(() => '' /* gone meanwhile */)));
  return ids.filter((id, i) => /Map State: IsViewable/.test(infos[i]) && /Override Redirect State: yes/.test(infos[i]));
}

// Where an element of the page is, in the window's client coordinates
// (the view fills the window, and the page is not zoomed).
export async function elementCentre(session, selector) {
  const r = await session.exec(`
    const el = document.querySelector(arguments[0]);
    if (!el) return null;
    const b = el.getBoundingClientRect();
    return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2), ratio: window.devicePixelRatio };`,
  [selector]);
  if (!r) throw new Error(`no element ${selector}`);
  return { x: Math.round(r.x * r.ratio), y: Math.round(r.y * r.ratio) };
}

// Waits until everything the page has drawn so far is on the screen: a
// small marker of a colour the page never uses is put in the window's
// transparent corner, awaited on screen, removed, and its removal awaited.
// Frames reach the screen in order, so what came before is shown by then.
// `read(x, y)` gives a pixel of the window (default: the screen's).
export async function settleScreen(desktop, session, id, read = (px, py) => pixel(desktop, id, px, py)) {
  const MARK = [255, 0, 255];
  const isMark = (p) => !!p && p[0] === MARK[0] && p[1] === MARK[1] && p[2] === MARK[2];
  await session.exec(`
    const m = document.createElement('div');
    m.id = '__screenMark';
    m.style.cssText = 'position:fixed;left:0;top:0;width:4px;height:4px;z-index:99999;background:rgb(255,0,255);pointer-events:none';
    document.documentElement.append(m);`);
  // Generous limits: under load a frame can take long to reach the screen.
  await waitFor(async () => isMark(await read(1, 1)), { timeout: 120000, interval: 100, what: 'the screen marker to show' });
  await session.exec(`document.getElementById('__screenMark').remove();`);
  await waitFor(async () => !isMark(await read(1, 1)), { timeout: 120000, interval: 100, what: 'the screen marker to go' });
}
