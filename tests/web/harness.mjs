// Page test harness: serves web/ the way the desktop host does and drives
// Debian's Chromium through playwright-core.
//
// API (everything is lazy: the server and the browser start on first use and
// are shut down by a root `after` hook, so a test file only imports; outside
// node:test set globalThis.MIRVO_BENCH first and call shutdown()):
//
//   buildCspLine()              -> the Content-Security-Policy line the host sends
//                                  with every HTML page: config/mirvo.json "csp"
//                                  joined as "name sources" by "; ", script-src
//                                  extended by 'sha256-<base64>' of /app.js,
//                                  /sticky.js, /pet.js (in that order, file bytes
//                                  as they are now in web/).
//   serverOrigin()              -> Promise of "http://127.0.0.1:<port>" of the
//                                  loopback server. It answers exactly the paths of
//                                  the page table (config "pages") from web/, with
//                                  their MIME type, HTML with the CSP above; every
//                                  other path is 404.
//   browser()                   -> Promise of the shared headless Chromium.
//   openPlain(path, options)    -> openPage(path, { ...options, bridge: false })
//   openPage(path, options)     -> Promise of a page handle (below) in a NEW context.
//
// openPage options (all optional):
//   bridge        true installs the fake window.__MIRVO_BRIDGE__ (default false)
//   commands      host command answers: an object { name: value | (args, name) => value }
//                 or a function (name, args) => value. A value (or a returned
//                 promise) resolves the page's invoke; `reject(text)` from this
//                 module, or a thrown error, rejects it with that text (a plain
//                 string, like the host). Commands not in a table resolve null.
//   window        { label, visible, position:{x,y}, size:{width,height},
//                   monitor (object or null), scale } for the bridge's window object.
//                 label defaults from the path: pet.html -> "pet", sticky.html ->
//                 "sticky", else "main". show/hide/setPosition/setSize update the
//                 answers of isVisible/outerPosition/outerSize.
//   clock         a time (ms, Date or text): Playwright's fake clock is installed at
//                 it before the page loads and stands still there: it moves only when
//                 the test drives it (handle.page.clock.runFor / fastForward / pauseAt),
//                 so what a test sees does not depend on the machine's load.
//   pauseClock    false lets the fake clock run on in real time from `clock`
//                 (default true when `clock` is given)
//   timezoneId    e.g. "Europe/Berlin" (default "Asia/Shanghai")
//   locale        default "zh-CN"
//   localStorage  { key: string | value } stored for the origin before the page
//                 loads (non-strings are JSON-stringified).
//   viewport      { width, height } (default 520 x 720)
//   expectErrors  list of RegExp/strings: console errors and page errors matching
//                 one of them do not fail the test; true allows any.
//   test          the node:test context `t`: the handle is closed (and checked)
//                 in t.after, so a console error fails that test.
//
// Requests to any origin but the loopback server are aborted, so a page that
// reaches for the network shows a console error; answer such requests in a test
// with page.route. The exception are the weather chip's public services (WEATHER_HOSTS),
// which the main page asks by itself after its start: they answer an empty JSON
// object (no place, no weather) unless a test routes them itself.
//
// Page handle:
//   page, context               the Playwright objects
//   invocations                 [{ command, args }] the page invoked, in order
//   windowCalls                 [{ op, args }] window-object operations, in order
//   emitted                     [{ event, payload }] events THIS page emitted (as the host got them)
//   pageEmitted(event?)         Promise of the emits as the page made them, recorded
//                               synchronously in the page (exact under a fake clock)
//   errors, warnings            console errors (+ page errors) / console warnings, as text
//   emitHost(event, payload)    delivers a host event to every listener of this
//                               page; resolves when the handlers have been called
//   listenerCount(event)        Promise of how many handlers the page has on event
//   waitForListener(event)      resolves once the page listens to event
//   delivered()                 resolves once every event emitted so far has reached
//                               the pages' listeners
//   waitFor(fn, { timeout })    polls a Node-side condition (e.g. on invocations)
//   openSecond(path, options)   another page of the SAME context (shared
//                               localStorage, bridge events carried between the
//                               pages: an emit reaches every page, sender included)
//   close()                     closes the context and throws when an unexpected
//                               console error or page error was seen
import { after } from 'node:test';
import http from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const WEB = path.join(ROOT, 'web');
// How long a wait on the page may last before it fails: generous, since a passing wait ends as
// soon as its condition holds and a busy machine can hold a page up for seconds.
export const WAIT_LIMIT = 30000;
export const CONFIG = JSON.parse(readFileSync(path.join(ROOT, 'config', 'mirvo.json'), 'utf8'));

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/** 'sha256-<base64>' source of one embedded file (empty bytes when it is missing). */
export function scriptHashSource(pagePath) {
  const file = path.join(WEB, pagePath);
  const bytes = existsSync(file) ? readFileSync(file) : Buffer.alloc(0);
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

/** The Content-Security-Policy line sent with every HTML page. */
export function buildCspLine(config = CONFIG) {
  const hashes = config.scriptHashFiles.map(scriptHashSource).join(' ');
  return config.csp
    .map(([name, sources]) => `${name} ${name === 'script-src' ? `${sources} ${hashes}` : sources}`)
    .join('; ');
}

// ---------------------------------------------------------------- server

// Hosts of the weather chip's geolocation and forecast services (web/app/90-weather.js).
export const WEATHER_HOSTS = ['ipapi.co', 'ipwho.is', 'ipinfo.io', 'api.open-meteo.com'];

let serverPromise = null;

function startServer() {
  const pages = new Set(CONFIG.pages);
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = decodeURIComponent(url.pathname);
    if (req.method !== 'GET' && req.method !== 'HEAD') { res.writeHead(405); res.end(); return; }
    if (!pages.has(p)) { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('not found'); return; }
    let body;
    try { body = await readFile(path.join(WEB, p)); } catch { res.writeHead(404); res.end('not found'); return; }
    const ext = path.extname(p);
    const headers = { 'Content-Type': MIME[ext] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (ext === '.html') headers['Content-Security-Policy'] = buildCspLine();
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

export async function serverOrigin() {
  serverPromise ??= startServer();
  const server = await serverPromise;
  return `http://127.0.0.1:${server.address().port}`;
}

// ---------------------------------------------------------------- browser

let browserPromise = null;

/** One headless Chromium per test process; Playwright gives it a fresh profile dir. */
export function browser() {
  browserPromise ??= chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  return browserPromise;
}

/** Closes the browser and the server (done by a root `after` hook in tests). */
export async function shutdown() {
  if (browserPromise) await (await browserPromise).close().catch(() => {});
  if (serverPromise) { const s = await serverPromise; s.closeAllConnections?.(); await new Promise((r) => s.close(r)); }
  browserPromise = null;
  serverPromise = null;
}

// Benchmarks (bench/) set globalThis.MIRVO_BENCH before importing and call shutdown() themselves.
if (!globalThis.MIRVO_BENCH) after(shutdown);

// ---------------------------------------------------------------- fake bridge

const REJECT = Symbol('reject');
/** A command answer that makes the page's invoke reject with `text`. */
export function reject(text) { return { [REJECT]: String(text) }; }

// The window operations the host's bridge offers the page of window `label`:
// those config/mirvo.json's capability grants (its own list), none for a
// window the capability does not name.
function grantedWindowOps(label) {
  const { windows, permissions } = CONFIG.capability;
  if (!windows.includes(label)) return [];
  return permissions.filter((p) => p.startsWith('window:')).map((p) => p.slice('window:'.length));
}

// Runs in the page before its own scripts. `host` is the exposed binding.
function installFakeBridge({ label, ops }) {
  const host = window.__mirvoFakeHost;
  const listeners = new Map();
  let nextId = 1;
  const call = (msg) => host(msg).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
  const win = { label };
  for (const op of ops) {
    win[op] = (arg) => call({ kind: 'window', op, args: arg === undefined ? null : JSON.parse(JSON.stringify(arg)) });
  }
  window.__mirvoFakeDeliver = (event, payload) => {
    for (const [, entry] of listeners) {
      if (entry.event === event) {
        try { entry.handler({ event, payload: payload === undefined ? null : JSON.parse(JSON.stringify(payload)) }); }
        catch (e) { setTimeout(() => { throw e; }); }
      }
    }
  };
  window.__mirvoFakeEmitted = [];
  window.__mirvoFakeListenerCount = (event) => [...listeners.values()].filter((l) => l.event === event).length;
  window.__MIRVO_BRIDGE__ = {
    invoke(command, args = {}) {
      let copy;
      try { copy = JSON.parse(JSON.stringify(args ?? {})); } catch (e) { return Promise.reject(String(e)); }
      return call({ kind: 'invoke', command: String(command), args: copy });
    },
    listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event: String(event), handler });
      return Promise.resolve(() => { listeners.delete(id); });
    },
    emit(event, payload) {
      window.__mirvoFakeEmitted.push({ event: String(event), payload: payload === undefined ? null : payload });
      let copy = null;
      if (payload !== undefined) {
        try { copy = JSON.parse(JSON.stringify(payload)); } catch (e) { return Promise.reject(String(e)); }
      }
      return call({ kind: 'emit', event: String(event), payload: copy });
    },
    window: win,
  };
}

function labelFor(pagePath) {
  if (/pet\.html$/.test(pagePath)) return 'pet';
  if (/sticky\.html$/.test(pagePath)) return 'sticky';
  return 'main';
}

function errorAllowed(expect, text) {
  if (expect === true) return true;
  return (expect || []).some((m) => (m instanceof RegExp ? m.test(text) : text.includes(m)));
}

async function answerCommand(commands, command, args) {
  try {
    let value;
    if (typeof commands === 'function') value = await commands(command, args);
    else if (commands && Object.prototype.hasOwnProperty.call(commands, command)) {
      const entry = commands[command];
      value = typeof entry === 'function' ? await entry(args, command) : entry;
    } else value = null;
    if (value && typeof value === 'object' && REJECT in value) return { ok: false, error: value[REJECT] };
    return { ok: true, value: value === undefined ? null : value };
  } catch (e) {
    return { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) };
  }
}

function windowAnswer(state, op, args) {
  switch (op) {
    case 'isVisible': return state.visible;
    case 'show': state.visible = true; return null;
    case 'hide': case 'close': state.visible = false; return null;
    case 'setPosition': state.position = { x: args.x, y: args.y }; return null;
    case 'setSize': state.size = { width: args.width, height: args.height }; return null;
    case 'currentMonitor': return state.monitor;
    case 'outerPosition': return state.position;
    case 'outerSize': return state.size;
    case 'scaleFactor': return state.scale;
    default: return null;
  }
}

// ---------------------------------------------------------------- pages

async function attachPage(shared, pagePath, options) {
  const { context } = shared;
  const page = await context.newPage();
  const handle = {
    page, context,
    invocations: [], windowCalls: [], emitted: [], errors: [], warnings: [],
    expectErrors: options.expectErrors,
    bridge: !!options.bridge,
    window: {
      label: labelFor(pagePath), visible: true, position: { x: 100, y: 80 }, size: { width: 520, height: 720 },
      monitor: { name: 'Xvfb', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 },
      scale: 1, ...(options.window || {}),
    },
    commands: options.commands,
  };
  page.on('console', (msg) => {
    const where = msg.location()?.url;
    if (msg.type() === 'error') handle.errors.push(where ? `${msg.text()} [${where}]` : msg.text());
    else if (msg.type() === 'warning') handle.warnings.push(msg.text());
  });
  page.on('pageerror', (err) => handle.errors.push(`pageerror: ${err.message}`));
  shared.handles.set(page, handle);
  if (options.bridge) {
    await page.addInitScript(installFakeBridge, { label: handle.window.label, ops: grantedWindowOps(handle.window.label) });
  }

  handle.emitHost = async (event, payload) => {
    await page.evaluate(([e, p]) => window.__mirvoFakeDeliver?.(e, p), [event, payload === undefined ? null : payload]);
  };
  handle.pageEmitted = (event) => page.evaluate((e) => (window.__mirvoFakeEmitted || [])
    .filter((x) => e === undefined || x.event === e).map((x) => JSON.parse(JSON.stringify(x))), event);
  handle.listenerCount = (event) => page.evaluate((e) => (window.__mirvoFakeListenerCount ? window.__mirvoFakeListenerCount(e) : 0), event);
  handle.waitForListener = (event, { timeout = WAIT_LIMIT } = {}) =>
    page.waitForFunction((e) => window.__mirvoFakeListenerCount && window.__mirvoFakeListenerCount(e) > 0, event, { timeout });
  handle.waitFor = async (fn, { timeout = WAIT_LIMIT, interval = 10 } = {}) => {
    const end = Date.now() + timeout;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) throw new Error(`waitFor: condition not met in ${timeout} ms: ${fn}`);
      await new Promise((r) => setTimeout(r, interval));
    }
  };
  handle.delivered = async () => {
    while (shared.pending.size) await Promise.all([...shared.pending]);
  };
  handle.openSecond = (p, o = {}) => attachPage(shared, p, { bridge: options.bridge, ...o });
  handle.close = () => closeShared(shared);

  await page.goto(`${shared.origin}/${pagePath.replace(/^\//, '')}`);
  return handle;
}

async function closeShared(shared) {
  if (shared.closed) return;
  shared.closed = true;
  await shared.context.close().catch(() => {});
  const bad = [];
  for (const h of shared.handles.values()) {
    for (const e of h.errors) if (!errorAllowed(h.expectErrors, e)) bad.push(e);
  }
  if (bad.length) throw new Error(`unexpected console errors:\n  ${bad.join('\n  ')}`);
}

export async function openPage(pagePath, options = {}) {
  const origin = await serverOrigin();
  const b = await browser();
  const ls = Object.entries(options.localStorage || {}).map(([name, value]) => ({
    name, value: typeof value === 'string' ? value : JSON.stringify(value),
  }));
  const context = await b.newContext({
    locale: options.locale ?? 'zh-CN',
    timezoneId: options.timezoneId ?? 'Asia/Shanghai',
    viewport: options.viewport ?? { width: 520, height: 720 },
    storageState: { cookies: [], origins: ls.length ? [{ origin, localStorage: ls }] : [] },
    serviceWorkers: 'block',
  });
  const shared = { context, origin, handles: new Map(), closed: false, pending: new Set() };
  // Requests that leave the loopback server are refused: the pages must not reach the network in tests.
  await context.route((url) => !url.href.startsWith(origin), (route) => route.abort());
  await context.route((url) => WEATHER_HOSTS.includes(url.host),
    (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
  if (options.clock !== undefined) {
    await context.clock.install({ time: options.clock });
    // A paused clock moves only by page.clock.runFor / fastForward: exact, whatever the load.
    if (options.pauseClock !== false) await context.clock.pauseAt(options.clock);
  }
  await context.exposeBinding('__mirvoFakeHost', async (source, msg) => {
    const h = shared.handles.get(source.page);
    if (!h) return { ok: false, error: 'unknown page' };
    if (msg.kind === 'invoke') {
      h.invocations.push({ command: msg.command, args: msg.args });
      return answerCommand(h.commands, msg.command, msg.args);
    }
    if (msg.kind === 'window') {
      h.windowCalls.push({ op: msg.op, args: msg.args });
      return { ok: true, value: windowAnswer(h.window, msg.op, msg.args) };
    }
    if (msg.kind === 'emit') {
      h.emitted.push({ event: msg.event, payload: msg.payload });
      // Delivered to every bridged page of the context, the sender included, after the emit resolves.
      const delivery = new Promise((resolve) => setTimeout(resolve, 0)).then(() => Promise.all(
        [...shared.handles.values()]
          .filter((other) => other.bridge && !other.page.isClosed())
          .map((other) => other.page.evaluate(([e, p]) => window.__mirvoFakeDeliver?.(e, p), [msg.event, msg.payload]).catch(() => {})),
      ));
      shared.pending.add(delivery);
      delivery.finally(() => shared.pending.delete(delivery));
      return { ok: true, value: null };
    }
    return { ok: false, error: `unknown message ${msg.kind}` };
  });
  let handle;
  try {
    handle = await attachPage(shared, pagePath, options);
  } catch (e) {
    await context.close().catch(() => {});
    throw e;
  }
  if (options.test) options.test.after(() => handle.close());
  return handle;
}

export function openPlain(pagePath, options = {}) {
  return openPage(pagePath, { ...options, bridge: false });
}

/** The HTML pages of the page table that exist in web/ now. */
export function htmlPages() {
  return CONFIG.pages.filter((p) => p.endsWith('.html') && existsSync(path.join(WEB, p)));
}
