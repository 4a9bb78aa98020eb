// The desktop pet in the real program: the mascot on the desktop in each
// colour theme, dragging and edge docking of the real window, the place kept
// across a restart, the click that toggles the main panel and the menu's quit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  startDesktop, exitWithin, waitFor, waitForOwnPaint, PET_TITLE, MAIN_TITLE,
} from './harness.mjs';
import {
  openPet, inPage, publishState, storedPlace, dragWindow, meanColour,
  colourDistance, programPid, isRunning, pressKey, slippedClick, PLACE_KEY,
} from './pet-desktop.mjs';

const SCREEN = { width: 1280, height: 800 };
// The pet's fixed geometry (physical pixels at scale 1).
const PET = { width: 220, height: 260 };
const GRIP = [110, 150]; // a point on the mascot's body, window coordinates
const PEEK_STRIP = 78;
const DOCK_BOTTOM = SCREEN.height - PET.height - 56; // lowest top of a docked pet
const RESTORE_BOTTOM = SCREEN.height - PET.height - 48; // lowest top of a restored pet

// A document the pet draws in `theme`; the mood is pinned so that the
// mascot looks the same at any hour.
const stateDoc = (theme) => ({ profile: { theme, petName: '毛球', petSize: 1 }, meta: { moodOverride: 'idle' } });

async function petDesktop(t) {
  const desktop = await startDesktop(t, { screen: `${SCREEN.width}x${SCREEN.height}` });
  const driver = await desktop.webdriver();
  return { desktop, driver };
}

test('the mascot stands on the desktop in each of the four themes', async (t) => {
  const { desktop, driver } = await petDesktop(t);
  const { session, pet } = await openPet(desktop, driver);
  t.after(() => session.close().catch(() => {}));
  const g = await desktop.geometry(pet.id);

  // Areas in the saved picture, which has a margin of desktop around the window.
  const margin = 24;
  const region = { x: g.x - margin, y: g.y - margin, width: PET.width + 2 * margin, height: PET.height + 2 * margin };
  const desk = { x: 2, y: 2, width: 12, height: 12 }; // desktop beside the window
  const corner = { x: margin + 2, y: margin + 2, width: 12, height: 12 }; // the window's own top-left corner
  const body = { x: margin + 96, y: margin + 112, width: 28, height: 14 }; // the mascot's forehead

  const seen = new Map();
  for (const theme of ['cream', 'mint', 'peach', 'night']) {
    await publishState(session, stateDoc(theme));
    await waitFor(() => session.exec(`return document.body.dataset.petTheme === ${JSON.stringify(theme)}`),
      { what: `the pet page to take the theme ${theme}` });
    // The picture is taken once the screen shows a body colour no earlier
    // theme had (the compositor paints a moment after the page).
    let file;
    let colour;
    await waitFor(async () => {
      file = await desktop.screenshot(`pet-theme-${theme}`, region);
      colour = await meanColour(file, body);
      return [...seen.values()].every((c) => colourDistance(c, colour) >= 4);
    }, { what: `the ${theme} mascot on screen` });
    seen.set(theme, colour);

    // The window is see-through: its empty corner shows the same desktop as
    // the screen beside it, and the mascot is drawn in light colours on it.
    const deskColour = await meanColour(file, desk);
    assert.ok(colourDistance(await meanColour(file, corner), deskColour) <= 3,
      `${theme}: the window's corner shows the desktop`);
    assert.ok(colourDistance(colour, deskColour) >= 60, `${theme}: the body ${colour} stands out from ${deskColour}`);
    assert.ok(Math.min(...colour) >= 180, `${theme}: a light body, got ${colour}`);
  }
  assert.equal(await session.exec('return document.getElementById("petNameLabel").textContent'), '毛球');

  // The night theme darkens the context menu too; Escape closes it.
  const menuArea = { x: margin + 120, y: margin + 30, width: 30, height: 10 };
  await desktop.click(pet.id, 20, 20, 3);
  await waitFor(async () => Math.max(...(await meanColour(await desktop.screenshot('pet-menu-night', region), menuArea))) <= 70,
    { what: 'the dark menu on screen' });
  await pressKey(desktop, 'Escape');
  await waitFor(() => session.exec('return document.getElementById("petContextMenu").hidden'),
    { what: 'Escape to close the menu' });
});

// Ends the session's program through the host's quit command and waits until
// the process is gone; the next openPet starts it again with the same HOME
// and XDG folders (the WebDriver keeps its environment).
async function quitProgram(driver, session) {
  const pid = await waitFor(() => programPid(driver), { what: 'the program process' });
  // The answer may never come back: the page goes away with the process.
  await inPage(session, (b) => { b.invoke('quit_mirvo').catch(() => {}); return true; }).catch(() => {});
  await waitFor(() => !isRunning(pid), { what: 'the program to end' });
  await session.close().catch(() => {});
}

const placeOf = async (desktop, id) => {
  const { x, y } = await desktop.geometry(id);
  return { x, y };
};

test('dragging moves the real window, a drop at the left edge docks it, and a restart brings it back', async (t) => {
  const { desktop, driver } = await petDesktop(t);
  let { session, pet } = await openPet(desktop, driver);
  t.after(() => session.close().catch(() => {}));
  assert.equal(await storedPlace(session), null, 'a fresh profile has no stored place');
  const first = await desktop.geometry(pet.id);

  // A drag to the middle of the screen: the window follows every motion and
  // the drop is stored as a free place.
  const dropped = await dragWindow(desktop, pet.id, GRIP, 400 - first.x, 200 - first.y);
  assert.deepEqual(dropped, { x: 400, y: 200 });
  await waitFor(async () => (await storedPlace(session))?.x === 400, { what: 'the dropped place to be stored' });
  assert.deepEqual(await storedPlace(session), { edge: '', x: 400, y: 200 });
  assert.deepEqual(await placeOf(desktop, pet.id), { x: 400, y: 200 }, 'a free drop stays where it fell');

  // After a restart the pet comes back to the stored place, not to the corner.
  await quitProgram(driver, session);
  ({ session, pet } = await openPet(desktop, driver));
  await waitFor(async () => (await desktop.geometry(pet.id)).x === 400, { what: 'the pet at its stored place' });
  assert.deepEqual(await placeOf(desktop, pet.id), { x: 400, y: 200 });

  // A drop 20 pixels from the left edge and below the lowest docking height:
  // the pet docks left, is lifted to the lowest docked top and withdraws to
  // its strip, the rest of the window off the screen.
  const peek = { x: PEEK_STRIP - PET.width, y: DOCK_BOTTOM };
  await dragWindow(desktop, pet.id, GRIP, 20 - 400, 520 - 200);
  await waitFor(async () => (await desktop.geometry(pet.id)).x === peek.x, { what: 'the pet to withdraw to its strip' });
  assert.deepEqual(await placeOf(desktop, pet.id), peek);
  await waitFor(async () => (await storedPlace(session))?.x === peek.x, { what: 'the docked place to be stored' });
  assert.deepEqual(await storedPlace(session), { edge: 'left', ...peek });
  await desktop.pointerTo(700, 300);
  await waitFor(() => session.exec('return getComputedStyle(document.getElementById("petBadge")).opacity === "0"'),
    { what: 'the hover hint to fade once the pointer left' });
  const shot = await desktop.screenshot('pet-docked-left', { x: 0, y: peek.y - 40, width: 320, height: SCREEN.height - peek.y + 40 });
  // The strip shows the mascot's right side at the screen's edge.
  const strip = await meanColour(shot, { x: 2, y: 40 + 120, width: 16, height: 30 });
  const desk = await meanColour(shot, { x: 200, y: 10, width: 20, height: 20 });
  assert.ok(colourDistance(strip, desk) >= 60, `the strip ${strip} shows the mascot on the desktop ${desk}`);

  // The pointer over the strip brings the pet fully out; leaving sends it back.
  await desktop.pointerTo(30, peek.y + GRIP[1]);
  await waitFor(async () => (await desktop.geometry(pet.id)).x === 0, { what: 'the docked pet to come out' });
  assert.equal((await storedPlace(session)).edge, 'left');
  await desktop.pointerTo(700, 300);
  await waitFor(async () => (await desktop.geometry(pet.id)).x === peek.x, { what: 'the pet to withdraw again' });

  // After a restart a docked pet stands fully inside its edge, and withdraws
  // the first time the pointer leaves it.
  await quitProgram(driver, session);
  ({ session, pet } = await openPet(desktop, driver));
  await waitFor(async () => (await desktop.geometry(pet.id)).x === 0, { what: 'the docked pet inside its edge' });
  assert.deepEqual(await placeOf(desktop, pet.id), { x: 0, y: Math.min(peek.y, RESTORE_BOTTOM) });
  await desktop.pointerTo(100, peek.y + GRIP[1]);
  await desktop.pointerTo(700, 300);
  await waitFor(async () => (await desktop.geometry(pet.id)).x === peek.x, { what: 'the restored pet to withdraw' });

  // The tray's show-pet entry undocks it: fully inside the edge, free again.
  await (await desktop.tray({ nth: 3 })).click('显示桌宠');
  await waitFor(async () => (await storedPlace(session))?.edge === '', { what: 'the undocked place to be stored' });
  assert.deepEqual(await storedPlace(session), { edge: '', x: 0, y: peek.y });
  assert.deepEqual(await placeOf(desktop, pet.id), { x: 0, y: peek.y });
  await desktop.pointerTo(100, peek.y + GRIP[1]);
  await desktop.pointerTo(700, 300);
  assert.deepEqual(await placeOf(desktop, pet.id), { x: 0, y: peek.y }, 'a free pet does not withdraw');

  // A stored place far off the screen is pulled back at the next start:
  // 60 pixels of the window stay on the screen, and it keeps above the bottom.
  await session.exec(`localStorage.setItem(${JSON.stringify(PLACE_KEY)}, arguments[0]); return true;`,
    [JSON.stringify({ edge: '', x: -5000, y: 99999 })]);
  await quitProgram(driver, session);
  ({ session, pet } = await openPet(desktop, driver));
  const pulledBack = { x: 60 - PET.width, y: RESTORE_BOTTOM };
  await waitFor(async () => (await desktop.geometry(pet.id)).x === pulledBack.x, { what: 'the pet pulled back onto the screen' });
  assert.deepEqual(await placeOf(desktop, pet.id), pulledBack);
});

test('a click on the pet toggles the main window, and the pet says so', async (t) => {
  const { desktop, driver } = await petDesktop(t);
  const { session, pet } = await openPet(desktop, driver);
  t.after(() => session.close().catch(() => {}));
  await publishState(session, stateDoc('cream')); // the mood word is then "在呢" at any hour
  await waitFor(() => session.exec('return document.getElementById("petStateLabel").textContent === "在呢"'),
    { what: 'the pet to take the document' });
  // Every status word the pet shows, in order.
  await session.exec(`window.__said = [];
    new MutationObserver(() => window.__said.push(document.getElementById('petStateLabel').textContent))
      .observe(document.getElementById('petStateLabel'), { childList: true, characterData: true, subtree: true });
    window.__hearts = 0;
    new MutationObserver((records) => { for (const r of records) window.__hearts += r.addedNodes.length; })
      .observe(document.getElementById('petHeartLayer'), { childList: true });
    return true;`);
  const said = () => session.exec('return window.__said.filter((w, i, all) => w !== all[i - 1])');

  // A press that slips by 3 pixels is still a click.
  const place = await placeOf(desktop, pet.id);
  await slippedClick(desktop, pet.id, GRIP, 3, 0);
  await desktop.waitForWindow(MAIN_TITLE);
  assert.deepEqual(await placeOf(desktop, pet.id), place, 'the pet did not move');
  await waitFor(async () => (await said()).at(-1) === '在呢', { what: 'the pet to settle after opening' });
  assert.deepEqual(await said(), ['来啦', '在呢']);

  await desktop.click(pet.id, ...GRIP);
  await desktop.waitForNoWindow(MAIN_TITLE);
  await waitFor(async () => (await said()).at(-1) === '在呢' && (await said()).length > 2,
    { what: 'the pet to settle after putting the panel away' });
  assert.deepEqual(await said(), ['来啦', '在呢', '来啦', '收好啦', '在呢']);
  assert.equal(await session.exec('return window.__hearts'), 4, 'two hearts a click');
  assert.deepEqual((await desktop.windows()).map((w) => w.name), [PET_TITLE], 'only the pet is left');
  assert.equal(await storedPlace(session), null, 'a click is no drag: nothing is stored');
});

test('the right-click menu opens at the pointer and its quit entry ends the program with 0', async (t) => {
  const desktop = await startDesktop(t, { screen: `${SCREEN.width}x${SCREEN.height}` });
  const mirvo = desktop.launch();
  const pet = await desktop.waitForWindow(PET_TITLE);
  await waitForOwnPaint(desktop, pet.id);
  const g = await desktop.geometry(pet.id);
  const region = { x: g.x, y: g.y, width: PET.width, height: PET.height };
  // Opened at (20, 20) the menu covers this bare part of the window.
  const menuArea = { x: 120, y: 30, width: 30, height: 10 };
  const before = await meanColour(await desktop.screenshot('pet-menu-closed', region), menuArea);

  await desktop.click(pet.id, 20, 20, 3);
  let shot;
  await waitFor(async () => {
    shot = await desktop.screenshot('pet-context-menu', region);
    return Math.min(...(await meanColour(shot, menuArea))) >= 240;
  }, { what: 'the menu to open at the pointer' });
  assert.ok(Math.max(...before) < 200, `the window was bare there before (${before})`);

  // Entries from the top: open, settings, divider, hide, quit (31 px each,
  // 5 px of padding, 9 px of divider).
  await desktop.click(pet.id, 90, 20 + 5 + 31 * 3 + 9 + 15);
  const ended = await exitWithin(mirvo, 60000);
  assert.deepEqual(ended, { code: 0, signal: null }, mirvo.stderr);
  await desktop.waitForNoWindow(PET_TITLE);
});
