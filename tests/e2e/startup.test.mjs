// Start-up, the tray item and its menu, second launches and quitting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import {
  startDesktop, exitWithin, waitFor, WAIT_LIMIT, waitForOwnPaint, repoRoot, PET_TITLE, MAIN_TITLE,
} from './harness.mjs';

const MENU = [
  { id: 'show_main', label: '打开棠屿', type: 'standard' },
  { id: 'show_pet', label: '显示桌宠', type: 'standard' },
  { id: 'hide_pet', label: '隐藏桌宠', type: 'standard' },
  { id: null, label: null, type: 'separator' },
  { id: 'settings', label: '设置\u2026', type: 'standard' },
  { id: null, label: null, type: 'separator' },
  { id: 'quit', label: '退出棠屿', type: 'standard' },
];

test('start shows exactly the pet and the tray item; a second launch changes nothing but the pet', async (t) => {
  const desktop = await startDesktop(t);
  const mirvo = desktop.launch();

  const pet = await desktop.waitForWindow(PET_TITLE);
  const tray = await desktop.tray();
  assert.deepEqual(await desktop.windows(), [pet], 'only the pet window is visible');

  // The pet: 220 x 260, kept above, no taskbar button, near the bottom-right.
  const g = await desktop.geometry(pet.id);
  assert.equal(g.width, 220);
  assert.equal(g.height, 260);
  const state = await desktop.netState(pet.id);
  assert.ok(state.includes('_NET_WM_STATE_ABOVE'), `pet state ${state}`);
  assert.ok(state.includes('_NET_WM_STATE_SKIP_TASKBAR'), `pet state ${state}`);
  const screen = desktop.screenSize();
  assert.ok(g.x + g.width > screen.width * 0.75 && g.x + g.width <= screen.width,
    `pet at x=${g.x} is near the right edge`);
  assert.ok(g.y + g.height > screen.height * 0.75 && g.y + g.height <= screen.height,
    `pet at y=${g.y} is near the bottom edge`);
  await waitForOwnPaint(desktop, pet.id);
  await desktop.screenshot('startup-pet');

  // The tray item's properties.
  const props = await tray.props();
  assert.equal(props.Id, 'mirvo-tray');
  assert.equal(props.Category, 'ApplicationStatus');
  assert.equal(props.Status, 'Active');
  assert.equal(props.ItemIsMenu, false);
  assert.deepEqual(props.ToolTip, ['', [], '棠屿 Mirvo', '']);
  assert.equal(props.IconPixmap.length, 1, 'one icon image');
  const [w, h, pixels] = props.IconPixmap[0];
  assert.deepEqual([w, h], [32, 32]);
  assert.equal(pixels.bytes, w * h * 4, 'ARGB32 pixels');
  // The pixels are the program's icon in ARGB, network byte order (the icon
  // file is 16 bits per channel: allow 1 of rounding when it is reduced).
  const rgba = execFileSync('convert', [path.join(repoRoot, 'config/icons/mirvo-32.png'), '-depth', '8', 'rgba:-']);
  const argb = Buffer.from(pixels.base64, 'base64');
  let worst = 0;
  for (let i = 0; i < w * h; i++) {
    const expected = [rgba[i * 4 + 3], rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2]];
    for (let c = 0; c < 4; c++) worst = Math.max(worst, Math.abs(argb[i * 4 + c] - expected[c]));
  }
  assert.ok(worst <= 1, `icon pixels differ by up to ${worst}`);

  // A second launch ends with 0, adds no window and no tray item, and
  // leaves the pet where it was.
  const second = desktop.launch(['--ignored', 'args']);
  const ended = await exitWithin(second, WAIT_LIMIT);
  assert.deepEqual(ended, { code: 0, signal: null }, second.stderr);
  assert.equal(second.stderr, '');
  assert.deepEqual(await desktop.windows(), [pet]);
  assert.deepEqual(await desktop.geometry(pet.id), g);
  assert.equal(desktop.trayItems().length, 1, 'one tray item registered');
  assert.equal(mirvo.exitedWith, null, 'the first instance still runs');
});

test('the tray menu has seven entries; quit ends the program with 0', async (t) => {
  const desktop = await startDesktop(t);
  const mirvo = desktop.launch();
  const tray = await desktop.tray();
  await desktop.waitForWindow(PET_TITLE);

  const menu = await tray.menu();
  assert.deepEqual(menu.map(({ id, label, type }) => ({ id, label, type })), MENU);
  assert.ok(menu.every((e) => e.enabled), 'every entry is enabled');

  // Hiding the pet twice and showing it: the picks reach the program.
  await tray.click('隐藏桌宠');
  await desktop.waitForNoWindow(PET_TITLE);
  await tray.click('隐藏桌宠');
  await tray.click('显示桌宠');
  const pet = await desktop.waitForWindow(PET_TITLE);
  assert.ok((await desktop.netState(pet.id)).includes('_NET_WM_STATE_ABOVE'));

  // A middle click (SecondaryActivate) does nothing visible.
  await tray.secondary();
  const before = mirvo.stderr.length;
  await tray.click('退出棠屿');
  const ended = await exitWithin(mirvo, 60000);
  assert.deepEqual(ended, { code: 0, signal: null });
  assert.equal(mirvo.stderr.slice(before).trim(), '', 'quitting writes nothing to standard error');
  assert.equal((await desktop.windows({ names: [MAIN_TITLE, PET_TITLE] })).length, 0);

  // What the ended instance held is released: the next launch is the instance.
  const next = desktop.launch();
  await desktop.waitForWindow(PET_TITLE);
  await waitFor(() => desktop.trayItems().length === 2, { what: 'the next instance\'s tray item' });
  assert.equal(next.exitedWith, null);
});

test('a tray watcher that appears after start-up gets the item', async (t) => {
  const desktop = await startDesktop(t, { watcher: false });
  const mirvo = desktop.launch();
  await desktop.waitForWindow(PET_TITLE);
  assert.equal(mirvo.exitedWith, null, 'a bus without a watcher is not an error');

  await desktop.startWatcher();
  const tray = await desktop.tray();
  assert.equal((await tray.props()).Id, 'mirvo-tray');
  assert.equal((await tray.menu()).length, MENU.length);
});

test('without a session bus start-up ends with 101 and says why', async (t) => {
  const desktop = await startDesktop(t, { bus: false });
  const mirvo = desktop.launch();
  const ended = await exitWithin(mirvo, WAIT_LIMIT);
  assert.deepEqual(ended, { code: 101, signal: null }, mirvo.stderr);
  assert.match(mirvo.stderr, /Failed to setup app: /);
  assert.match(mirvo.stderr, /error encountered during setup hook: \S/);
  // The process is gone, so nothing it showed may stay.
  await waitFor(async () => (await desktop.windows()).length === 0, { what: 'no windows' });
});
