// The real web views through WebKitWebDriver: the page server's policy,
// the bridge's capability checks and how command rejections arrive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  waitFor, waitForOwnPaint, switchToLabel, repoRoot, MAIN_TITLE, SETTINGS_TITLE, STICKY_TITLE, PET_TITLE,
} from './harness.mjs';
import { run } from './host-rest-helpers.mjs';
import { startPanel } from './panel-helpers.mjs';

// The policy line the host must send, built from the configuration and the
// SHA-256 of the scripts exactly as the program serves them.
function expectedCsp(scriptHashes) {
  const config = JSON.parse(fs.readFileSync(path.join(repoRoot, 'config', 'mirvo.json'), 'utf8'));
  return config.csp.map(([name, sources]) => {
    if (name !== 'script-src') return `${name} ${sources}`;
    const hashes = config.scriptHashFiles.map((f) => `'sha256-${scriptHashes[f]}'`);
    return `${name} ${sources} ${hashes.join(' ')}`;
  }).join('; ');
}

const isPage = (page) => (url) => url === `app://localhost/${page}`;

async function startSession(t) {
  const program = await startPanel(t, { open: false });
  await program.session.findHandle(isPage('pet.html'));
  await waitFor(() => program.session.exec('return document.readyState === "complete" && !!window.__MIRVO_BRIDGE__'),
    { what: 'the pet page and its bridge' });
  return program;
}

test('pages carry the exact policy line, unknown paths are 404 and inline scripts are refused', async (t) => {
  const { session } = await startSession(t);

  const answers = (await run(session, `async () => {
    const out = {};
    for (const p of ['/index.html', '/pet.html', '/sticky.html', '/site/index.html', '/app.js', '/nope.html']) {
      const r = await fetch(location.origin + p);
      out[p] = { status: r.status, csp: r.headers.get('content-security-policy'), type: r.headers.get('content-type') };
    }
    out.hashes = {};
    for (const p of ['/app.js', '/sticky.js', '/pet.js']) {
      const bytes = await (await fetch(location.origin + p)).arrayBuffer();
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      out.hashes[p] = btoa(String.fromCharCode(...digest));
    }
    return out;
  }`)).value;
  const csp = expectedCsp(answers.hashes);
  for (const page of ['/index.html', '/pet.html', '/sticky.html', '/site/index.html']) {
    assert.equal(answers[page].status, 200, page);
    assert.equal(answers[page].csp, csp, `${page} policy`);
    assert.match(answers[page].type, /^text\/html/, page);
  }
  assert.equal(answers['/app.js'].status, 200);
  assert.match(answers['/app.js'].type, /javascript/);
  assert.equal(answers['/nope.html'].status, 404);

  // An inline script that may run runs as it is put into the page; the report of a refused
  // one comes as an event afterwards, and is awaited.
  const inline = (await run(session, `() => new Promise((resolve) => {
    let ran = null;
    document.addEventListener('securitypolicyviolation', (e) => resolve({ ran, violation: e.effectiveDirective }), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.append(s);
    ran = window.__inlineRan === true;
    if (ran) resolve({ ran, violation: null });
  })`)).value;
  assert.deepEqual(inline, { ran: false, violation: 'script-src-elem' });
});

test('command rejections reach the page as plain strings', async (t) => {
  const { session } = await startSession(t);
  const cases = [
    ['no_such_command', {}, /^Command no_such_command not found$/],
    ['open_target', {}, /^invalid args `target` for command `open_target`: /],
    ['set_sticky_collapsed', { collapsed: 'yes' }, /^invalid args `collapsed` for command `set_sticky_collapsed`: /],
  ];
  for (const [command, args, expected] of cases) {
    const answer = await run(session, '(b, c, a) => b.invoke(c, a)', [command, args]);
    assert.equal(answer.type, 'string', `${command} rejects with a string`);
    assert.match(answer.error, expected);
  }
});

test('operations outside the capability are refused; always-on-top works in every window', async (t) => {
  const { desktop, session, tray, pet } = await startSession(t);

  // minimize is not in the capability: the page gets no such method, and a
  // message posted straight to the host is refused too.
  const minimize = await run(session, `() => {
    if ('minimize' in window.__MIRVO_BRIDGE__.window) return 'offered';
    return window.webkit.messageHandlers.mirvo.postMessage(
      JSON.stringify({ kind: 'window', op: 'minimize', args: null }))
      .catch((e) => Promise.reject(e.message));
  }`);
  assert.equal(minimize.type, 'string', JSON.stringify(minimize));
  assert.match(minimize.error, /window:minimize|minimize/);
  assert.ok(!(await desktop.netState(pet.id)).includes('_NET_WM_STATE_HIDDEN'));

  // Open the other three windows the way a person does: the main panel from
  // the tray, the sticky note by its notes tab, settings by command.
  await tray.click('打开棠屿');
  await desktop.waitForWindow(MAIN_TITLE);
  await switchToLabel(session, 'main');
  await waitFor(() => session.exec(`
    const tab = Array.from(document.querySelectorAll('button, [role="tab"]'))
      .find((e) => e.textContent.trim() === '便签');
    if (tab) tab.click();
    return !!tab;`), { what: 'the notes tab' });
  await desktop.waitForWindow(STICKY_TITLE);
  await run(session, "(b) => b.invoke('open_settings_window', {})");
  await desktop.waitForWindow(SETTINGS_TITLE);

  // [label, title, whether its page draws anything to wait for]
  const windows = [
    ['pet', PET_TITLE, true],
    ['main', MAIN_TITLE, true],
    ['sticky', STICKY_TITLE, false],
    ['settings', SETTINGS_TITLE, false],
  ];
  for (const [label, title, paints] of windows) {
    await switchToLabel(session, label);
    // Under WebDriver the session's own blank view has a window too; the
    // program's window is the one of the page's size.
    const size = await session.exec('return [window.innerWidth, window.innerHeight]');
    const candidates = await desktop.windows({ names: [title] });
    let win = candidates.length === 1 ? candidates[0] : null;
    for (const candidate of candidates) {
      const g = await desktop.geometry(candidate.id);
      if (g.width === size[0] && g.height === size[1]) win = candidate;
    }
    assert.ok(win, `the X window of ${label} (${size})`);
    for (const flag of [false, true]) {
      const answer = await run(session, '(b, on) => b.window.setAlwaysOnTop(on)', [flag]);
      assert.ok(!('error' in answer), `${label}: setAlwaysOnTop(${flag}) ${JSON.stringify(answer)}`);
      await waitFor(async () => (await desktop.netState(win.id)).includes('_NET_WM_STATE_ABOVE') === flag,
        { what: `${title} above=${flag}` });
    }
    if (paints) await waitForOwnPaint(desktop, win.id);
    await session.screenshot(`view-${label}`);
  }
});
