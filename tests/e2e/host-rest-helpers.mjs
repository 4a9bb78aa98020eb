// Helpers for driving the program's host commands through its own pages
// with WebDriver, and for captures in which a person can find every window.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { waitForOwnPaint, pageCall, screenshotDir } from './harness.mjs';

const execFileP = promisify(execFile);

// Runs an async script in the session's current view: `body` gets the
// bridge as `b` and the extra arguments; it comes back as {value} or
// {error, type}.
export const run = async (session, body, args = []) => {
  const out = await pageCall(session, body, args, { bridge: true });
  if (!out || !('type' in out)) return out;
  return 'error' in out ? { error: out.error, type: out.type } : { type: out.type };
};

export const invoke = (session, command, args = {}) =>
  run(session, '(b, c, a) => b.invoke(c, a)', [command, args]);

// A digest of the pixels of a window's own picture, or of a rectangle
// { x, y, width, height } of it.
export async function pictureDigest(desktop, id, crop) {
  const args = ['-window', id];
  if (crop) args.push('-crop', `${crop.width}x${crop.height}+${crop.x}+${crop.y}`);
  const { stdout } = await execFileP('import', [...args, '-format', '%#', 'info:'], { env: desktop.env });
  return stdout.trim();
}

// Saves a capture of the whole screen with a labelled outline around each
// given window, so that windows whose pages draw nothing (transparent
// placeholders) can still be found in the picture.
// windows: [{ id, label, paints }]; the capture waits for the first paint of
// those marked `paints` (before it they show only the desktop's grey).
export async function outlinedScreenshot(desktop, name, windows) {
  for (const { id, paints } of windows) if (paints) await waitForOwnPaint(desktop, id);
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  const draw = [];
  for (const { id, label } of windows) {
    const g = await desktop.geometry(id);
    draw.push('-fill', 'none', '-stroke', '#d0306080', '-strokewidth', '1',
      '-draw', `rectangle ${g.x},${g.y} ${g.x + g.width - 1},${g.y + g.height - 1}`,
      '-fill', '#d03060', '-stroke', 'none', '-pointsize', '11',
      '-draw', `text ${g.x + 3},${Math.max(g.y - 3, 11)} '${label.replace(/'/g, '')}'`);
  }
  const raw = path.join(desktop.tmp, `${name}.raw.png`);
  await execFileP('import', ['-window', 'root', raw], { env: desktop.env });
  await execFileP('convert', [raw, ...draw, file], { env: desktop.env });
  fs.rmSync(raw, { force: true });
  return file;
}
