// At rest: what the pages keep running when nobody touches them (animations,
// animation frames, changes to the page), visible and hidden, and how every
// window looks in every theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  waitFor, waitForOwnPaint, switchToLabel, screenshotDir, PET_TITLE, MAIN_TITLE, SETTINGS_TITLE, STICKY_TITLE,
} from './harness.mjs';
import { startPanel, inPage, settleScreen, passWelcome } from './panel-helpers.mjs';

const execFileP = promisify(execFile);

// Three in the afternoon of a fixed day: no quiet hours, no night, and no
// minute turns over while a test watches.
const PINNED_CLOCK = 'window.nowMs = () => new Date(2026, 4, 12, 15, 0, 0).getTime();';

// The names of the page's running animations (CSS animations by name,
// transitions by property), sorted.
const RUNNING = `return document.getAnimations().filter((a) => a.playState === 'running')
  .map((a) => a.animationName || a.transitionProperty || 'script').sort();`;

// How many start times the page's running animations have: the resting
// motions of a window change on the same instants only when they all
// started together (one start time), else each adds updates of its own.
const CLOCKS = `return new Set(document.getAnimations().filter((a) => a.playState === 'running')
  .map((a) => a.startTime)).size;`;

// Starts watching the page: calls of requestAnimationFrame by the page, every
// change of the document (a MutationObserver), calls of the page function
// `tick` (a timer's job), and, while the page is shown, frames (the test's
// own loop, which is not counted as the page's).
const WATCH = `
  const tick = arguments[0];
  const w = window.__rest = { raf: 0, mutations: [], ticks: 0, frames: 0 };
  const raf = window.__realRaf || (window.__realRaf = window.requestAnimationFrame.bind(window));
  window.requestAnimationFrame = (cb) => { w.raf += 1; return raf(cb); };
  const describe = (m) => m.type + ' ' + (m.target.id || m.target.className || m.target.nodeName)
    + (m.attributeName ? ' [' + m.attributeName + ']' : '');
  w.observer = new MutationObserver((list) => { for (const m of list) w.mutations.push(describe(m)); });
  w.observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  if (tick) {
    const real = window[tick];
    window[tick] = function (...args) { w.ticks += 1; return typeof real === 'function' ? real.apply(this, args) : undefined; };
  }
  const loop = () => { w.frames += 1; if (window.__rest === w) raf(loop); };
  raf(loop);
  return true;`;

const WATCHED = `const w = window.__rest; window.__rest = null; w.observer.disconnect();
  return { raf: w.raf, mutations: w.mutations, ticks: w.ticks, frames: w.frames };`;

// No animation of a finite length is running: what opening the panel or
// a tab started has ended, and only the resting motions are left.
const settled = (session) => waitFor(() => session.exec(`
  return document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity);`),
{ what: 'the opening animations to end' });

async function restingPanel(t) {
  const panel = await startPanel(t, { screen: '1920x1080' });
  const { session } = panel;
  await passWelcome(session);
  // Everything that shows the time is drawn once at the pinned time before
  // watching. The page takes the pinned day for the day it has drawn: a new
  // day would also store the day's mood entry, and that save reaches the pet
  // page a moment later, in the middle of a watch.
  await session.exec(`${PINNED_CLOCK} drawnDay = todayKey(); renderCare(); tickClock();`);
  return panel;
}

test('the resting panel runs only the small pet\'s motions, and the hidden panel nothing', async (t) => {
  const { desktop, session } = await restingPanel(t);

  // The small pet floats when idle; asleep it breathes and its "z z" pulses.
  for (const [mood, motions] of [['idle', ['mini-float']], ['rest', ['mini-breathe', 'mini-zz']]]) {
    await session.exec(`S.meta.moodOverride = arguments[0]; saveState(); applyMood();`, [mood]);
    await settled(session);
    await session.exec(WATCH, ['updateQuietIndicators']);
    // Watch across a run of the panel's 5 s timer and a second of frames.
    await waitFor(() => session.exec('return window.__rest.ticks >= 1 && window.__rest.frames >= 60;'),
      { what: `a timer run and frames of the resting panel (${mood})` });
    const watched = await session.exec(WATCHED);
    assert.deepEqual(await session.exec(RUNNING), motions, `${mood}: running animations`);
    assert.equal(await session.exec(CLOCKS), 1, `${mood}: the motions keep one clock`);
    assert.deepEqual({ raf: watched.raf, mutations: watched.mutations }, { raf: 0, mutations: [] },
      `${mood}: the resting panel asks for no frames and changes nothing`);
  }

  // Hidden to the pet: nothing runs, and the 15 s checks change nothing.
  await inPage(session, () => window.__MIRVO_BRIDGE__.invoke('hide_main_to_pet'));
  await desktop.waitForNoWindow(MAIN_TITLE);
  await waitFor(() => session.exec('return document.visibilityState === "hidden";'), { what: 'the page to be hidden' });
  await waitFor(async () => (await session.exec(RUNNING)).length === 0, { what: 'the hidden panel to stop its animations' });
  await session.exec(WATCH, ['checkCareReminders']);
  await waitFor(() => session.exec('return window.__rest.ticks >= 1;'), { timeout: 40000, what: 'a 15 s check' });
  const watched = await session.exec(WATCHED);
  assert.deepEqual(await session.exec(RUNNING), [], 'hidden panel: running animations');
  assert.deepEqual({ raf: watched.raf, frames: watched.frames, mutations: watched.mutations },
    { raf: 0, frames: 0, mutations: [] }, 'the hidden panel draws and changes nothing');

  // Shown again, the small pet moves again.
  await inPage(session, () => window.__MIRVO_BRIDGE__.invoke('show_main_window'));
  await desktop.waitForWindow(MAIN_TITLE);
  await waitFor(async () => (await session.exec(RUNNING)).join() === 'mini-breathe,mini-zz',
    { what: 'the shown panel to move again' });
});

test('the pet at rest runs its idle motions, fewer with them switched off, and none while hidden', async (t) => {
  const { desktop, session } = await restingPanel(t);
  await switchToLabel(session, 'pet');
  const publish = (doc) => inPage(session, async (json) => {
    localStorage.setItem('mirvo.state.v1', json);
    await window.__MIRVO_BRIDGE__.emit('mirvo:state', { json });
  }, [JSON.stringify(doc)]);
  const doc = (mood, idleAnimations) => ({
    profile: { theme: 'cream', petName: '毛球', petSize: 1 },
    settings: { appearance: { idleAnimations } },
    meta: { moodOverride: mood },
  });
  const cases = [
    ['idle', true, ['pet-aura', 'pet-blink', 'pet-blink', 'pet-breathe', 'pet-float', 'pet-ground', 'pet-sway']],
    ['idle', false, ['pet-blink', 'pet-blink']],
    // Back on: the blink ran on meanwhile, the others start again with it.
    ['idle', true, ['pet-aura', 'pet-blink', 'pet-blink', 'pet-breathe', 'pet-float', 'pet-ground', 'pet-sway']],
    ['rest', true, ['pet-aura', 'pet-float', 'pet-ground', 'pet-zzz', 'pet-zzz-2', 'pet-zzz-3']],
    ['rest', false, ['pet-zzz', 'pet-zzz-2', 'pet-zzz-3']],
  ];
  for (const [mood, idle, motions] of cases) {
    await publish(doc(mood, idle));
    await waitFor(() => session.exec(`return document.getElementById('petAvatar').dataset.mood === arguments[0]
      && document.body.classList.contains('no-idle') === !arguments[1];`, [mood, idle]), { what: `the pet in ${mood}` });
    await session.exec(WATCH, ['']);
    await waitFor(() => session.exec('return window.__rest.frames >= 60;'), { what: 'frames of the resting pet' });
    const watched = await session.exec(WATCHED);
    assert.deepEqual(await session.exec(RUNNING), motions, `${mood}, idle animations ${idle}`);
    assert.equal(await session.exec(CLOCKS), 1, `${mood}, idle animations ${idle}: the motions keep one clock`);
    assert.deepEqual({ raf: watched.raf, mutations: watched.mutations }, { raf: 0, mutations: [] },
      `${mood}, idle animations ${idle}: no frames asked for, nothing changed`);
  }

  await inPage(session, () => window.__MIRVO_BRIDGE__.invoke('hide_pet_window'));
  await desktop.waitForNoWindow(PET_TITLE);
  await waitFor(() => session.exec('return document.visibilityState === "hidden";'), { what: 'the pet page to be hidden' });
  await waitFor(async () => (await session.exec(RUNNING)).length === 0, { what: 'the hidden pet to stop' });
});

// ---------------------------------------------------------------- every window, every theme

// The window's own picture (under the compositor: what it draws, whatever
// lies above or below it), or one pixel of it as [r, g, b].
const ownPicture = (desktop, id, file) => execFileP('import', ['-window', id, file], { env: desktop.env });
async function ownPixel(desktop, id, x, y) {
  const { stdout } = await execFileP('import', ['-window', id, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-'],
    { env: desktop.env });
  const m = /\((\d+),(\d+),(\d+)/.exec(stdout.split('\n')[1] ?? '');
  return m ? m.slice(1, 4).map(Number) : null;
}

// Holds the page's endless motions at their start, so that two pictures of
// a window can be compared, and waits until that frame is in the window's
// own picture.
async function stillFrame(desktop, session, id) {
  await settled(session);
  await session.exec(`window.__held = document.getAnimations().filter((a) => a.playState === 'running');
    for (const a of window.__held) { a.pause(); a.currentTime = 0; }`);
  await settleScreen(desktop, session, id, (x, y) => ownPixel(desktop, id, x, y));
}

// The program's window of `title` that has the size of the page shown in
// the session (under WebDriver the session's own blank view has one too).
async function windowOf(desktop, session, title) {
  const [width, height] = await session.exec('return [window.innerWidth, window.innerHeight]');
  return waitFor(async () => {
    for (const w of await desktop.windows({ names: [title] })) {
      const g = await desktop.geometry(w.id);
      if (g.width === width && g.height === height) return w;
    }
    return null;
  }, { what: `the window "${title}"` });
}

test('every window in every theme, held still for comparison', async (t) => {
  const { desktop, session } = await restingPanel(t);
  await session.exec(`S.meta.moodOverride = 'idle'; saveState(); applyMood(); setPanelTab('notes');`);
  await desktop.waitForWindow(STICKY_TITLE);
  await inPage(session, () => window.__MIRVO_BRIDGE__.invoke('open_settings_window', { tab: 'pet' }));
  await desktop.waitForWindow(SETTINGS_TITLE);

  const windows = [['pet', PET_TITLE], ['main', MAIN_TITLE], ['sticky', STICKY_TITLE], ['settings', SETTINGS_TITLE]];
  const ids = {};
  for (const [label, title] of windows) {
    await switchToLabel(session, label);
    ids[label] = (await windowOf(desktop, session, title)).id;
  }
  await waitForOwnPaint(desktop, ids.pet);
  await waitForOwnPaint(desktop, ids.main);

  fs.mkdirSync(screenshotDir, { recursive: true });
  for (const theme of ['cream', 'mint', 'peach', 'night']) {
    await switchToLabel(session, 'main');
    await session.exec(`S.profile.theme = arguments[0]; saveState(); applyTheme();`, [theme]);
    for (const [label] of windows) {
      await switchToLabel(session, label);
      if (label !== 'sticky') {
        await waitFor(() => session.exec('return document.body.dataset.petTheme === arguments[0];', [theme]),
          { what: `${label} in ${theme}` });
      }
      await stillFrame(desktop, session, ids[label]);
      await ownPicture(desktop, ids[label], path.join(screenshotDir, `idle-${label}-${theme}.png`));
      await session.exec('for (const a of window.__held) a.play();');
    }
  }
});
