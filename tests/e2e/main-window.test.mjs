// The main window as the tray and a second launch reveal it, and closing it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  startDesktop, exitWithin, waitFor, WAIT_LIMIT, waitForOwnPaint, PET_TITLE, MAIN_TITLE, SETTINGS_TITLE,
} from './harness.mjs';
import { outlinedScreenshot } from './host-rest-helpers.mjs';

async function assertCentredMain(desktop, win) {
  const g = await desktop.geometry(win.id);
  assert.equal(g.width, 520);
  assert.equal(g.height, 720);
  const area = await desktop.workArea();
  const cx = area.x + (area.width - g.width) / 2;
  const cy = area.y + (area.height - g.height) / 2;
  assert.ok(Math.abs(g.x - cx) <= 1 && Math.abs(g.y - cy) <= 1,
    `main window at ${g.x},${g.y}; centre of the work area is ${cx},${cy}`);
}

test('"打开棠屿" reveals the centred main window; closing it hides it to the pet', async (t) => {
  const desktop = await startDesktop(t, { screen: '1280x900' });
  const mirvo = desktop.launch();
  const tray = await desktop.tray();
  const pet = await desktop.waitForWindow(PET_TITLE);
  assert.equal((await desktop.windows({ names: [MAIN_TITLE] })).length, 0, 'no main window at start');

  await tray.click('打开棠屿');
  const main = await desktop.waitForWindow(MAIN_TITLE);
  await assertCentredMain(desktop, main);
  await waitForOwnPaint(desktop, main.id);
  await desktop.screenshot('main-from-tray');

  // The window manager's close hides the panel; the pet stays, the program runs.
  await desktop.closeWindow(main.id);
  await desktop.waitForNoWindow(MAIN_TITLE);
  assert.deepEqual(await desktop.windows(), [pet]);
  assert.equal(mirvo.exitedWith, null);

  // A second launch while the panel is hidden and the pet shown: the pet
  // stays, the panel stays hidden.
  const second = desktop.launch();
  assert.deepEqual(await exitWithin(second, WAIT_LIMIT), { code: 0, signal: null });
  assert.deepEqual(await desktop.windows(), [pet]);

  // With the pet hidden too, a second launch shows the pet again.
  await tray.click('隐藏桌宠');
  await desktop.waitForNoWindow(PET_TITLE);
  const third = desktop.launch();
  assert.deepEqual(await exitWithin(third, WAIT_LIMIT), { code: 0, signal: null });
  await desktop.waitForWindow(PET_TITLE);
  assert.equal((await desktop.windows({ names: [MAIN_TITLE] })).length, 0);
});

test('a left click on the tray icon reveals the main window and never hides it', async (t) => {
  const desktop = await startDesktop(t);
  desktop.launch();
  const tray = await desktop.tray();
  await desktop.waitForWindow(PET_TITLE);

  await tray.activate();
  const main = await desktop.waitForWindow(MAIN_TITLE);
  await assertCentredMain(desktop, main);

  // A second click (and a double click: two more) leaves it shown.
  await tray.activate();
  await tray.activate();
  await tray.activate();
  const again = await desktop.waitForWindow(MAIN_TITLE);
  assert.equal(again.id, main.id, 'the same window, not a new one');
  assert.equal((await desktop.windows({ names: [MAIN_TITLE] })).length, 1);

  // A second launch while the panel is visible keeps it, adds nothing and
  // gives it the focus back.
  const [pet] = await desktop.windows({ names: [PET_TITLE] });
  await desktop.activate(pet.id);
  const second = desktop.launch();
  assert.deepEqual(await exitWithin(second, WAIT_LIMIT), { code: 0, signal: null });
  await waitFor(async () => (await desktop.activeWindow()) === main.id, { what: 'the main window to take the focus' });
  assert.equal((await desktop.windows({ names: [MAIN_TITLE] })).length, 1);
  assert.equal((await desktop.windows({ names: [PET_TITLE] })).length, 1);

  // Minimised but not hidden: a second launch restores it.
  await desktop.minimize(main.id);
  await desktop.waitForNoWindow(MAIN_TITLE);
  const third = desktop.launch();
  assert.deepEqual(await exitWithin(third, WAIT_LIMIT), { code: 0, signal: null });
  const restored = await desktop.waitForWindow(MAIN_TITLE);
  assert.equal(restored.id, main.id);
  assert.ok(!(await desktop.netState(main.id)).includes('_NET_WM_STATE_HIDDEN'));
});

test('"设置…" with no main window creates it first and opens settings owned by it', async (t) => {
  const desktop = await startDesktop(t);
  desktop.launch();
  const tray = await desktop.tray();
  await desktop.waitForWindow(PET_TITLE);

  await tray.click('设置\u2026');
  const main = await desktop.waitForWindow(MAIN_TITLE);
  const settings = await desktop.waitForWindow(SETTINGS_TITLE);
  await assertCentredMain(desktop, main);
  assert.equal(await desktop.transientFor(settings.id), Number(main.id), 'settings is owned by the main window');
  // The settings page draws nothing yet: the capture outlines its window and
  // waits for the main window's own first paint.
  await outlinedScreenshot(desktop, 'settings-from-tray', [
    { id: main.id, label: 'main', paints: true }, { id: settings.id, label: 'settings' }]);
});

test('clicking the pet toggles the main window', async (t) => {
  const desktop = await startDesktop(t);
  desktop.launch();
  await desktop.tray();
  const pet = await desktop.waitForWindow(PET_TITLE);
  await waitForOwnPaint(desktop, pet.id);
  const g = await desktop.geometry(pet.id);
  const centre = [Math.round(g.width / 2), Math.round(g.height * 0.4)];

  await desktop.click(pet.id, ...centre);
  const main = await desktop.waitForWindow(MAIN_TITLE);
  await assertCentredMain(desktop, main);

  await desktop.click(pet.id, ...centre);
  await desktop.waitForNoWindow(MAIN_TITLE);
  assert.equal((await desktop.windows({ names: [PET_TITLE] })).length, 1, 'the pet stays');
});
