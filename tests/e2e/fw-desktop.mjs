// Helpers for driving the framework's probe program (build/tools/fw_probe)
// on a private X display: the desktop, a minimal W3C WebDriver client and a
// session that knows each window's handle. Used by tests/e2e and bench/.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { waitFor, freePort, repoRoot, buildDir } from './harness.mjs';

export { waitFor, repoRoot as ROOT };
export const PROBE = path.join(buildDir, 'tools', 'fw_probe');

export function run(cmd, args, env) {
  return new Promise((resolve) => {
    execFile(cmd, args, { env, timeout: 20000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : 1) : 0, stdout, stderr });
    });
  });
}

export function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
    else child.once('exit', (code) => resolve(code));
  });
}

// A private X display with openbox and xcompmgr, and private HOME/XDG folders.
export async function startDesktop() {
  const procs = [];
  const home = mkdtempSync(path.join(tmpdir(), 'mirvo-fw-'));
  const runtime = path.join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  procs.push(xvfb);
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    xvfb.once('exit', () => reject(new Error('Xvfb ended')));
  });
  const env = {
    ...process.env, DISPLAY: display, HOME: home, XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'), NO_AT_BRIDGE: '1',
    MIRVO_TEST_LAUNCH_LOG: path.join(home, 'launches.jsonl'),
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  procs.push(spawn('openbox', [], { env, stdio: 'ignore' }));
  procs.push(spawn('xcompmgr', [], { env, stdio: 'ignore' }));
  await waitFor(async () => (await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], env)).stdout.includes('window id'),
    { what: 'the window manager' });
  return {
    env, home, procs,
    xdo: (...args) => run('xdotool', args, env),
    // Ends every process it started (by its own handle), then removes the folder.
    async stop() {
      for (const p of procs.reverse()) {
        if (p.exitCode !== null || p.signalCode !== null) continue;
        p.kill('SIGTERM');
        const timer = setTimeout(() => p.kill('SIGKILL'), 5000);
        await exited(p);
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

// A minimal W3C WebDriver client.
export class Driver {
  constructor(port) { this.base = `http://127.0.0.1:${port}`; }
  async cmd(method, route, body) {
    const res = await fetch(`${this.base}${route}`, {
      method, headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${JSON.stringify(data.value)}`);
    return data.value;
  }
  async start(binary) {
    const v = await this.cmd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    });
    this.session = `/session/${v.sessionId}`;
    return v;
  }
  s(method, route, body) { return this.cmd(method, `${this.session}${route}`, body); }
  handles() { return this.s('GET', '/window/handles'); }
  switchTo(handle) { return this.s('POST', '/window', { handle }); }
  exec(script, ...args) { return this.s('POST', '/execute/sync', { script, args }); }
  // `body` is an async function body; its value (or thrown text) comes back.
  async call(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: typeof e === 'string' ? e : 'non-text: ' + String(e) }));`;
    return this.s('POST', '/execute/async', { script, args });
  }
  screenshot() { return this.s('GET', '/screenshot'); }
  end() { return this.session ? this.cmd('DELETE', this.session).catch(() => {}) : null; }
}

// Starts WebKitWebDriver on the desktop and a session on the probe; finds
// the handle of each labelled window.
export async function openProbeSession(desk, extraEnv = {}) {
  const port = await freePort();
  const wd = spawn('WebKitWebDriver', [`--port=${port}`],
    { env: { ...desk.env, ...extraEnv, MIRVO_AUTOMATION: '1' }, stdio: 'ignore' });
  desk.procs.push(wd);
  const driver = new Driver(port);
  await waitFor(() => driver.cmd('GET', '/status').then((v) => v.ready), { what: 'WebKitWebDriver' });
  const caps = await driver.start(PROBE);
  assert.equal(caps.capabilities.browserName, 'Mirvo');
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
    return driver.call(body, ...args);
  };
  const invoke = (label, command, args) =>
    inPage(label, 'return await window.__MIRVO_BRIDGE__.invoke(args[0], args[1]);', command, args);
  return { driver, labels, inPage, invoke };
}
