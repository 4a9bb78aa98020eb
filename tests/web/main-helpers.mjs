// Helpers for the main panel's page tests: opening index.html and waiting for its start,
// spies for Web Audio and notifications, and a place for screenshots.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { openPage, ROOT } from './harness.mjs';

export const SCREENSHOTS = path.join(ROOT, 'tests', 'web', 'screenshots');

// 2026-03-10 (a Tuesday) at 10:00 in Asia/Shanghai: daytime, outside the default quiet hours.
export const MORNING = new Date('2026-03-10T10:00:00+08:00').getTime();

export function screenshotPath(name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  return path.join(SCREENSHOTS, name);
}

/**
 * Opens the main page (or `path`) and resolves once its start sequence has run. The fake
 * clock stands still at MORNING unless `clock` says otherwise (`clock: null` keeps real
 * time): the page's start timers (welcome, weather) then fire only when a test runs the clock.
 */
export async function openMain(t, options = {}) {
  const { path: pagePath = 'index.html', state, initScripts = [], clock = MORNING, ...rest } = options;
  if (clock !== null) rest.clock = clock;
  const localStorage = { ...(rest.localStorage || {}) };
  if (state !== undefined) localStorage['mirvo.state.v1'] = state;
  const handle = await openPage(pagePath, { ...rest, localStorage, test: t });
  if (initScripts.length) {
    // The harness navigates at once; scripts that must run before the page's own go in
    // with a reload (local and session storage survive it).
    for (const [fn, arg] of initScripts) await handle.context.addInitScript(fn, arg);
    await handle.page.reload();
  }
  await handle.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted === true);
  return handle;
}

/**
 * Opens the main page on a fake clock at MORNING, lets the welcome pass and then stops time:
 * the clock moves only when the test runs it.
 */
export async function openQuiet(t, options = {}) {
  const h = await openMain(t, { bridge: false, clock: MORNING, ...options });
  await h.page.clock.pauseAt(MORNING + 10000);
  await h.page.evaluate(() => hideBubble());
  return h;
}

/** The stored state document as an object. */
export async function storedState(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem('mirvo.state.v1') || 'null'));
}

/** Runs the fake clock forward; the page must have been opened with `clock`. */
export async function advance(page, ms) {
  await page.clock.runFor(ms);
}

/**
 * Init script: replaces AudioContext with a recorder. window.__toneLog gets one entry per
 * oscillator: { frequency, type, start, stop, gains: [[method, value, time], ...] }.
 */
export function installAudioSpy() {
  window.__toneLog = [];
  window.__audioContexts = 0;
  class FakeParam {
    constructor(log) { this.log = log; this.value = 0; }
    setValueAtTime(v, t) { this.log.push(['set', v, t]); }
    exponentialRampToValueAtTime(v, t) { this.log.push(['exp', v, t]); }
  }
  class FakeAudioContext {
    constructor() { window.__audioContexts += 1; this.state = 'suspended'; this.currentTime = 5; this.destination = {}; }
    resume() { this.state = 'running'; return Promise.resolve(); }
    createGain() { const gains = []; return { gains, gain: new FakeParam(gains), connect() {} }; }
    createOscillator() {
      const entry = { frequency: 0, type: '', start: null, stop: null, gains: null };
      const osc = {
        frequency: { set value(v) { entry.frequency = v; }, get value() { return entry.frequency; } },
        set type(v) { entry.type = v; },
        connect(node) { entry.gains = node.gains; },
        start(t) { entry.start = t; },
        stop(t) { entry.stop = t; },
      };
      window.__toneLog.push(entry);
      return osc;
    }
  }
  window.AudioContext = FakeAudioContext;
  window.webkitAudioContext = FakeAudioContext;
}

/** Init script: a Notification stand-in with a fixed permission; window.__notified records shows. */
export function installNotificationSpy(permission) {
  window.__notified = [];
  window.__permissionAsked = 0;
  class FakeNotification {
    constructor(title, options) { window.__notified.push({ title, options }); }
    static get permission() { return permission; }
    static requestPermission() { window.__permissionAsked += 1; return Promise.resolve(permission === 'default' ? 'denied' : permission); }
  }
  window.Notification = FakeNotification;
}

/** Replaces a page function (declared or not yet written) by a recorder; calls land in window.__calls[name]. */
export async function spyOn(page, names) {
  await page.evaluate((list) => {
    window.__calls = window.__calls || {};
    for (const name of list) {
      window.__calls[name] = [];
      window[name] = (...args) => { window.__calls[name].push(args); };
    }
  }, names);
}

export async function calls(page, name) {
  return page.evaluate((n) => (window.__calls && window.__calls[n]) || [], name);
}
