// Helpers for the main panel's end-to-end tests: the real program under
// WebDriver with its main window opened from the tray, scripts run in the
// panel's page, window-sized screenshots and a look at X pop-up windows.
import { startDesktop, waitFor, waitForOwnPaint, switchToLabel, pageCall, MAIN_TITLE, PET_TITLE } from './harness.mjs';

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

// The real program on its own desktop under WebDriver, its main window
// opened through the tray's "打开棠屿" and the session switched to it.
// whenReady(session), when given, runs as soon as the page has started,
// before its first paint is awaited; env adds to the program's environment.
export async function startPanel(t, { whenReady, env = {}, ...options } = {}) {
  const desktop = await startDesktop(t, options);
  Object.assign(desktop.env, env);
  const driver = await desktop.webdriver();
  const session = await driver.session();
  t.after(() => session.close().catch(() => {}));
  const tray = await desktop.tray();
  await desktop.waitForWindow(PET_TITLE);
  await tray.click('打开棠屿');
  const main = await desktop.waitForWindow(MAIN_TITLE);
  await switchToLabel(session, 'main');
  await waitForPanelReady(session);
  if (whenReady) await whenReady(session);
  await waitForOwnPaint(desktop, main.id);
  return { desktop, session, tray, main };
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
