// Helpers for the pet page tests, on top of harness.mjs.
//
//   openPet(t, options)      opens pet.html in a 220 x 260 viewport. Options are
//                            those of openPage plus:
//                              state     a state document (object or text) stored
//                                        under "mirvo.state.v1" before the load
//                              place     a place record (object or text) stored
//                                        under "mirvo.pet.window.v1"
//                              failOps   window operations that reject (e.g.
//                                        ["currentMonitor"]); the page is loaded
//                                        again with them failing, and the record
//                                        of window calls starts afresh
//                            The fake window defaults to a 220 x 260 pet at
//                            (1658, 728) on a 1920 x 1080 monitor at scale 1.
//   doc(overrides)           a small state document; overrides are merged per section
//   reloadPet(h, { place, window })  the page loaded again in the same context
//                            with that record and fake window (a fresh start for
//                            one row of a table of cases)
//   pet(h)                   Promise of what the page shows: theme, mood, name,
//                            status, label, scale, hasCustom, src, noIdle
//   positions(h)             the setPosition arguments the page sent, in order
//   storedPlace(h)           Promise of the stored place record (parsed) or null
//   settle(h)                lets the page finish its pending bridge calls
//   dragBy(h, dx, dy)        press on the pet, move by (dx, dy) CSS pixels, release
import { openPage } from './harness.mjs';

export const STATE_KEY = 'mirvo.state.v1';
export const PLACE_KEY = 'mirvo.pet.window.v1';

export const DEFAULT_WINDOW = {
  position: { x: 1658, y: 728 },
  size: { width: 220, height: 260 },
  monitor: { name: 'Xvfb', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 },
  scale: 1,
};

export function doc(overrides = {}) {
  const base = {
    version: 2,
    profile: { name: '', petName: '毛球', theme: 'cream', petSize: 1, customImage: null },
    settings: {
      appearance: { idleAnimations: true },
      reminders: { quietStart: '22:30', quietEnd: '08:00' },
      voice: { enabled: false, wakeWord: '' },
    },
    focus: { running: false },
    meta: { moodOverride: 'auto' },
  };
  for (const [section, value] of Object.entries(overrides)) {
    base[section] = value && typeof value === 'object' && !Array.isArray(value)
      ? { ...(base[section] || {}), ...value } : value;
  }
  return base;
}

export async function openPet(t, options = {}) {
  const { state, place, failOps, window: win, localStorage: extra, ...rest } = options;
  const localStorage = { ...(extra || {}) };
  if (state !== undefined) localStorage[STATE_KEY] = typeof state === 'string' ? state : JSON.stringify(state);
  if (place !== undefined) localStorage[PLACE_KEY] = typeof place === 'string' ? place : JSON.stringify(place);
  const h = await openPage('pet.html', {
    viewport: { width: 220, height: 260 },
    test: t,
    ...rest,
    localStorage,
    window: { ...DEFAULT_WINDOW, ...(win || {}) },
  });
  if (failOps && failOps.length) {
    await settle(h);
    await h.page.addInitScript((ops) => {
      const w = window.__MIRVO_BRIDGE__ && window.__MIRVO_BRIDGE__.window;
      for (const op of ops) if (w) w[op] = () => Promise.reject(`${op} failed`);
    }, failOps);
    await reloadPet(h, { place: place === undefined ? null : place, window: win || {} });
    return h;
  }
  await h.page.waitForLoadState('load');
  await settle(h);
  return h;
}

// Loads the page again in the same context (cheaper than a new one for a table
// of cases): `place` is stored first (null removes it), the fake window gets
// DEFAULT_WINDOW with `window` over it, and the records of calls start afresh.
export async function reloadPet(h, { place, window: win = {} } = {}) {
  if (place !== undefined) {
    await h.page.evaluate(([k, v]) => (v === null ? localStorage.removeItem(k) : localStorage.setItem(k, v)),
      [PLACE_KEY, place === null || typeof place === 'string' ? place : JSON.stringify(place)]);
  }
  Object.assign(h.window, structuredClone(DEFAULT_WINDOW), win);
  h.windowCalls.length = 0;
  h.invocations.length = 0;
  await h.page.reload();
  await h.page.waitForLoadState('load');
  await settle(h);
}

export function pet(h) {
  return h.page.evaluate(() => {
    const avatar = document.getElementById('petAvatar');
    const img = document.getElementById('customPetImage');
    return {
      theme: document.body.getAttribute('data-pet-theme'),
      mood: avatar.getAttribute('data-mood'),
      name: document.getElementById('petNameLabel').textContent,
      status: document.getElementById('petStateLabel').textContent,
      label: document.getElementById('petShell').getAttribute('aria-label'),
      scale: avatar.style.getPropertyValue('--pet-scale'),
      hasCustom: avatar.classList.contains('has-custom'),
      src: img.getAttribute('src'),
      noIdle: document.body.classList.contains('no-idle'),
    };
  });
}

export function positions(h) {
  return h.windowCalls.filter((c) => c.op === 'setPosition').map((c) => c.args);
}

export async function storedPlace(h) {
  const raw = await h.page.evaluate((k) => localStorage.getItem(k), PLACE_KEY);
  return raw === null ? null : JSON.parse(raw);
}

// Lets the page finish what it started: round trips through its task queue
// until a few pass without a new bridge call (moves take several awaited calls).
export async function settle(h, { quiet = 3, most = 200 } = {}) {
  let calm = 0;
  for (let i = 0; i < most && calm < quiet; i++) {
    const before = h.windowCalls.length + h.invocations.length;
    // A message-channel task: unlike setTimeout it also runs under a paused fake clock.
    await h.page.evaluate(() => new Promise((r) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => r();
      ch.port2.postMessage(0);
    }));
    calm = h.windowCalls.length + h.invocations.length === before ? calm + 1 : 0;
  }
}

export async function shellCentre(h) {
  const box = await h.page.locator('#petShell .pet-scaler').boundingBox();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

export async function dragBy(h, dx, dy, { release = true } = {}) {
  const c = await shellCentre(h);
  await h.page.mouse.move(c.x, c.y);
  const asked = h.windowCalls.filter((w) => w.op === 'scaleFactor').length;
  await h.page.mouse.down();
  if (h.bridge) await h.waitFor(() => h.windowCalls.filter((w) => w.op === 'scaleFactor').length > asked);
  await settle(h);
  await h.page.mouse.move(c.x + dx, c.y + dy);
  await settle(h);
  if (release) {
    await h.page.mouse.up();
    await settle(h);
  }
}
