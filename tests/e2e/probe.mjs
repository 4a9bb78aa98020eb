// The framework's probe program (build/tools/fw_probe) under WebDriver on a
// desktop of harness.mjs: a session that knows each window's handle. Used by
// tests/e2e/framework.test.mjs and bench/.
import assert from 'node:assert/strict';
import path from 'node:path';
import { startDesktop, waitFor, pageCall, buildDir } from './harness.mjs';

export const PROBE = path.join(buildDir, 'tools', 'fw_probe');

// Runs an async function body in the session's current view; `args` holds
// the extra arguments. Resolves { ok: value } or { err: text } (a thrown
// value that is not text comes back as "non-text: <it>").
export async function callIn(session, body, ...args) {
  const r = await pageCall(session, `async (...args) => { ${body} }`, args);
  if (r && 'type' in r) return { err: r.type === 'string' ? r.error : `non-text: ${r.text}` };
  return { ok: r?.value ?? null };
}

// Starts WebKitWebDriver on the desktop and a session on the probe; finds
// the handle of each labelled window. `driver` is the session.
export async function openProbeSession(desk, extraEnv = {}) {
  const webdriver = await desk.webdriver({ env: extraEnv });
  const driver = await webdriver.session({ binary: PROBE });
  assert.equal(driver.capabilities.browserName, 'Mirvo');
  const labels = {};
  await waitFor(async () => {
    for (const h of await driver.handles()) {
      await driver.switchTo(h);
      const label = await driver.exec(
        'return document.readyState === "complete" && window.__probe && window.__MIRVO_BRIDGE__ ? window.__MIRVO_BRIDGE__.window.label : null');
      if (label) labels[label] = h;
    }
    return labels.main && labels.pet && labels.outsider;
  }, { what: 'the three probe windows' });
  // Runs `body` in the page of window `label`.
  const inPage = async (label, body, ...args) => {
    await driver.switchTo(labels[label]);
    return callIn(driver, body, ...args);
  };
  const invoke = (label, command, args) =>
    inPage(label, 'return await window.__MIRVO_BRIDGE__.invoke(args[0], args[1]);', command, args);
  return { driver, labels, inPage, invoke };
}

// The probe's desktop: a 1920 x 1080 screen with a session bus and no tray
// watcher; the probe's launches go to launches.jsonl in its HOME. End it
// with stop().
export async function startProbeDesktop() {
  const desk = await startDesktop(null, { screen: '1920x1080', watcher: false });
  desk.env.MIRVO_TEST_LAUNCH_LOG = path.join(desk.home, 'launches.jsonl');
  return desk;
}
