// Helpers for the end-to-end tests of the desktop pet: its page through
// WebDriver, real pointer gestures through xdotool, and pixels of the screen.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { promisify } from 'node:util';
import { waitFor, waitForOwnPaint, pageCall, mirvoBinary, PET_TITLE } from './harness.mjs';

const execFileP = promisify(execFile);

export const STATE_KEY = 'mirvo.state.v1';
export const PLACE_KEY = 'mirvo.pet.window.v1';

const xdotool = (desktop, ...args) => desktop.run('xdotool', args);

// Runs `body` (an async function of the page's bridge) in the session's
// current page; resolves with its value, rejects with what the page threw.
export async function inPage(session, body, args = []) {
  const out = await pageCall(session, String(body), args, { bridge: true });
  if (out && 'type' in out) throw new Error(`page script failed: ${out.message}`);
  return out?.value;
}

// A new session of the program, switched to the pet page once its script ran,
// with the pet's window mapped and painted.
export async function openPet(desktop, driver) {
  const session = await driver.session();
  await session.findHandle((url) => url === 'app://localhost/pet.html');
  await waitFor(() => session.exec(
    'return document.readyState === "complete" && !!window.__MIRVO_BRIDGE__ && typeof window.__MIRVO_PET_UNDOCK__ === "function"'),
  { what: 'the pet page and its bridge' });
  const pet = await desktop.waitForWindow(PET_TITLE);
  await waitForOwnPaint(desktop, pet.id);
  return { session, pet };
}

// The program's process among the WebDriver's children.
export function programPid(driver) {
  const binary = fs.realpathSync(mirvoBinary);
  const children = (pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  const walk = (pid) => children(pid).flatMap((c) => [c, ...walk(c)]);
  return walk(driver.proc.pid).find((pid) => {
    try { return fs.realpathSync(`/proc/${pid}/exe`) === binary; } catch { return false; }
  });
}

export const isRunning = (pid) => fs.existsSync(`/proc/${pid}`) &&
  !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));

// The stored place record, parsed (null when there is none).
export async function storedPlace(session) {
  const raw = await session.exec(`return localStorage.getItem(${JSON.stringify(PLACE_KEY)})`);
  return raw === null ? null : JSON.parse(raw);
}

// Stores `doc` as the application state and announces it the way the main
// page does after a save.
export function publishState(session, doc) {
  return inPage(session, async (b, key, json) => {
    localStorage.setItem(key, json);
    await b.emit('mirvo:state', { json });
    return true;
  }, [STATE_KEY, JSON.stringify(doc)]);
}

// Moves the pointer to (x, y) on the screen and waits until `reached()` holds.
// A motion can be swallowed (the first one after a press, or one the page saw
// before it knew where its window was); then the pointer is nudged and put
// back so the page gets the same place again.
async function moveUntil(desktop, x, y, reached, what) {
  await desktop.pointerTo(x, y);
  let polls = 0;
  await waitFor(async () => {
    if (await reached()) return true;
    if (++polls % 20 === 0) {
      await desktop.pointerTo(x, y + 1);
      await desktop.pointerTo(x, y);
    }
    return false;
  }, { what });
}

// A real press-drag-release: the primary button goes down at `grip` (inside
// the window, window coordinates), the pointer travels by (dx, dy) in `steps`
// motions, each awaited until the window has followed, and the button comes
// up. Returns the window's place just before the release.
export async function dragWindow(desktop, id, grip, dx, dy, { steps = 6 } = {}) {
  const start = await desktop.geometry(id);
  const px = start.x + grip[0];
  const py = start.y + grip[1];
  await desktop.pointerTo(px, py);
  await xdotool(desktop, 'mousedown', 1);
  try {
    for (let i = 1; i <= steps; i++) {
      const sx = Math.round((dx * i) / steps);
      const sy = Math.round((dy * i) / steps);
      await moveUntil(desktop, px + sx, py + sy, async () => {
        const g = await desktop.geometry(id);
        return g.x === start.x + sx && g.y === start.y + sy;
      }, `the window to follow the pointer to (${start.x + sx}, ${start.y + sy})`);
    }
  } finally {
    await xdotool(desktop, 'mouseup', 1);
  }
  return { x: start.x + dx, y: start.y + dy };
}

// A press at `grip` (window coordinates) that slips by (dx, dy) before the
// release, without waiting for anything to follow.
export async function slippedClick(desktop, id, grip, dx, dy) {
  const g = await desktop.geometry(id);
  await desktop.pointerTo(g.x + grip[0], g.y + grip[1]);
  await xdotool(desktop, 'mousedown', 1);
  try {
    await desktop.pointerTo(g.x + grip[0] + dx, g.y + grip[1] + dy);
  } finally {
    await xdotool(desktop, 'mouseup', 1);
  }
}

// A real key press on the focused window.
export const pressKey = (desktop, key) => xdotool(desktop, 'key', key);

// The mean colour [r, g, b] (0-255) of a rectangle of an image file.
export async function meanColour(file, { x, y, width, height }) {
  const { stdout } = await execFileP('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '+repage',
    '-format', '%[fx:round(255*mean.r)] %[fx:round(255*mean.g)] %[fx:round(255*mean.b)]', 'info:']);
  return stdout.trim().split(/\s+/).map(Number);
}

export const colourDistance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
