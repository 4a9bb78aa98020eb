// End-to-end harness: the real program on its own desktop.
//
// startDesktop(t, options) starts, for one test, a private D-Bus session
// daemon, Xvfb on a free display, openbox, xcompmgr, and the test tray
// watcher (build/tools/sni_watcher), with HOME and the XDG folders in a fresh
// temporary folder. Everything it starts is ended by its process-group id in
// t.after (or by desktop.stop()), and also when the test file is stopped by
// SIGTERM, SIGINT or SIGHUP (the test runner's time-out sends SIGTERM).
//
// Options: { screen: "1280x800", compositor: true, bus: true, watcher: true,
//            keyring: false, prompter: false, wm: "openbox", env: {} }
//   wm: "metacity" runs metacity (whose focus and stacking rules GNOME's
//   window manager shares, its own compositing off) instead of openbox.
//   bus: false starts no session bus; the program then gets an address that
//   leads nowhere. watcher: false starts no tray watcher (startWatcher() does
//   later). keyring: true starts gnome-keyring's Secret Service, unlocked, on
//   the bus, keeping its keyring in the desktop's XDG data folder; without it
//   the bus has no Secret Service and cannot start one on demand (the
//   system's gnome-keyring would start with no keyring: it answers look-ups
//   and refuses writes), so the program's keyring commands fail. prompter:
//   true gives the bus the desktop's display for what it starts, so
//   gnome-keyring's unlock prompt (gcr-prompter) shows on it. env: more
//   variables for every process of the desktop.
//
// Starting the program under WebDriver up to its pet window, and opening its
// main window, are startPanel / driveProgram / openPanel in panel-helpers.mjs.
//
// stop() ends every process of the desktop: the process groups it started,
// then any other process that still carries this desktop's environment (web
// processes a program left behind), and waits for all of them to end before
// it removes the temporary folder (with retries).
//
// The desktop object:
//   env                        environment for the program
//   home                       the HOME folder
//   dirs                       { home, config, data, cache, run }: HOME and the XDG folders
//   start(cmd, args?, {env})   starts any program on the desktop -> Proc (ended by stop)
//   startWatcher()             starts the tray watcher (done at start unless watcher: false)
//   startTool(cmd, args?)      starts a helper program on this desktop -> Proc
//   launch(args?, {env, automation})   starts build/mirvo -> Proc
//   tray({ nth })              waits for the registered item (the nth one) -> Tray
//   windows({ visible })       [{ id, name }] of the program's top-level windows
//   waitForWindow(name)        -> { id, name } once such a window is mapped
//   geometry(id)               { x, y, width, height } (client area, root coordinates)
//   workArea()                 { x, y, width, height } from _NET_WORKAREA
//   netState(id)               the window's _NET_WM_STATE atoms
//   transientFor(id)           the owner window's id (a number) or null
//   click(id, x, y, button?)   a real click (left unless button 3) at (x, y) inside the window
//   hover(id, x, y)            the pointer to (x, y) inside the window, awaited
//   pointerTo(x, y)            the pointer to (x, y) on the screen, awaited
//   minimize(id)               iconifies the window
//   activeWindow(), activate(id)   the focused window's id; focus a window
//   closeWindow(id)            asks the window manager to close the window (_NET_CLOSE_WINDOW)
//   screenshot(name, region?)  saves the screen (or a rectangle {x, y, width, height} of it)
//                              as tests/e2e/screenshots/<name>.png -> path
//   run(cmd, args)             runs a command on the display -> its output
//   processes()                [{ pid, name }] of the processes with this desktop's environment
//   keyringItem(name)          the program's keyring entry `name` (secret-tool) or null
//   webdriver({env, cwd}?)     starts WebKitWebDriver (in folder cwd, which the program it
//                              starts inherits; else this process's); -> WebDriver (below)
// Proc: { pid, stdout, stderr (texts so far), exited: Promise<{code, signal}>,
//         kill() }
// Tray: { service, path, props(), menu() (flat list of entries
//         {dbusId, id, label, type}), click(label), activate(), secondary() }
// WebDriver: session({args, binary}?) opens a session whose browser is
//   build/mirvo (or `binary`); the session object has handles(),
//   switchTo(handle), title(), url(), exec(script, args), execAsync(script,
//   args), req(method, route, body), screenshot(name), findHandle(pred), close().
// pageCall(session, fn, args, {bridge}) runs a function in the current view
//   (the one "run this in the page" helper the other modules build on).
// runCommand(cmd, args, env) -> { code, stdout, stderr }, never rejects.
// waitForOwnPaint(desktop, id) resolves once the window's own picture shows
//   its page painted (what lies above or below the window does not count).
// switchToLabel(session, label) switches a session to the web view whose
//   bridge says it is window `label` (main, pet, settings, sticky …).
import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

const execFileP = promisify(execFile);

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.MIRVO_BUILD_DIR
  ? path.resolve(process.env.MIRVO_BUILD_DIR)
  : path.join(repoRoot, 'build');
export const mirvoBinary = path.join(buildDir, 'mirvo');
export const watcherBinary = path.join(buildDir, 'tools', 'sni_watcher');
export const screenshotDir = path.join(repoRoot, 'tests', 'e2e', 'screenshots');

export const PET_TITLE = 'Mirvo';
export const MAIN_TITLE = '棠屿 MIRVO';
export const SETTINGS_TITLE = '棠屿设置';
export const STICKY_TITLE = 'Mirvo Note';

// Fails the suite clearly when the program has not been built.
export function requireBuild() {
  for (const file of [mirvoBinary, watcherBinary]) {
    if (!fs.existsSync(file)) {
      throw new Error(`${file} does not exist: build the program first (scripts/build)`);
    }
  }
}

// How long a wait for a state of the program lasts unless told otherwise. On a
// machine whose cores other work keeps busy, a window, a page or a frame can
// take tens of seconds to come; a wait ends as soon as its condition holds,
// so only a failure takes this long.
export const WAIT_LIMIT = 60000;

// Polls fn until it returns a truthy value (which is returned) or throws
// after `timeout` ms with the last error.
export async function waitFor(fn, { timeout = WAIT_LIMIT, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}` + (last ? `: ${last.message}` : ''));
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// A started process in its own process group, with its output collected;
// `input`, when given, is written to its stdin, which is then closed.
function startProc(cmd, args, { env, cwd, input } = {}) {
  const child = spawn(cmd, args, { env, cwd, detached: true, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
  if (input !== undefined) child.stdin.end(input);
  const proc = {
    child,
    pid: child.pid,
    stdout: '',
    stderr: '',
    exitedWith: null,
    exited: null,
    kill(signal = 'SIGKILL') {
      if (proc.exitedWith === null) {
        try { process.kill(-child.pid, signal); } catch { /* already gone */ }
      }
    },
  };
  child.stdout.setEncoding('utf8').on('data', (d) => { proc.stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { proc.stderr += d; });
  proc.exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => {
      proc.exitedWith = { code, signal };
      resolve(proc.exitedWith);
    });
  });
  return proc;
}

// Waits for a process to end; null when it still runs after `timeout` ms.
export async function exitWithin(proc, timeout) {
  let timer;
  const limit = new Promise((r) => { timer = setTimeout(() => r(null), timeout); });
  const result = await Promise.race([proc.exited, limit]);
  clearTimeout(timer);
  return result;
}

// A TCP port on 127.0.0.1 that nothing listens on just now.
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// A time zone in which the local clock reads 10 o'clock when this file's
// tests begin. The seed document has appointments at 14:30 and 18:40 and
// quiet hours from 22:30 to 08:00: on the wall clock a test would meet a
// reminder, the quiet hours or midnight depending on when it runs. Etc/GMT
// zones are whole hours, and their sign is the reverse of the offset.
const LOCAL_HOUR = 10;
export const PINNED_TZ = (() => {
  let offset = (LOCAL_HOUR - new Date().getUTCHours() + 24) % 24;
  if (offset > 14) offset -= 24;
  return offset === 0 ? 'Etc/UTC' : `Etc/GMT${offset > 0 ? '-' : '+'}${Math.abs(offset)}`;
})();

export async function startDesktop(t, {
  screen = '1280x800', compositor = true, bus = true, watcher = true, keyring = false, prompter = false,
  wm = 'openbox', env: extraEnv = {},
} = {}) {
  requireBuild();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvo-e2e-'));
  const dirs = {};
  for (const name of ['home', 'config', 'data', 'cache', 'run']) {
    dirs[name] = path.join(tmp, name);
    fs.mkdirSync(dirs[name], { mode: 0o700 });
  }
  const procs = [];
  const started = (p) => { procs.push(p); return p; };

  const base = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    TZ: PINNED_TZ,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.run,
    NO_AT_BRIDGE: '1',
    // The host's HTTP client honours these: a request for anything but the
    // loopback (the weather chip's public services, asked by the main page by
    // itself) goes to a closed port instead of the internet.
    ALL_PROXY: 'http://127.0.0.1:9',
    NO_PROXY: '127.0.0.1,localhost',
    ...extraEnv,
  };

  // The test command's run marker travels with every process of the desktop,
  // so a stopped run can find them all (scripts/contain).
  if (process.env.MIRVO_TEST_RUN) base.MIRVO_TEST_RUN = process.env.MIRVO_TEST_RUN;

  const desktop = {
    tmp,
    dirs,
    home: dirs.home,
    env: null,
    stop,
  };
  // Ends everything at once, without waiting on the event loop: what a
  // stopped test file does on its way out (see the signal handlers below).
  const abandon = () => {
    for (const p of procs) p.kill();
    // A killed process on a busy machine may still finish a write into the folder.
    endProcessesNow(procs.map((p) => p.pid));
    endStragglersNow(dirs.run);
    try { fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }); } catch { /* left for the OS */ }
  };
  liveDesktops.add(abandon);

  desktop.startWatcher = async () => {
    const watcher = started(startProc(watcherBinary, [], { env: base }));
    desktop.watcher = watcher;
    await waitFor(() => watcher.stdout.includes('"ready":true'), { what: 'the tray watcher' });
    return watcher;
  };

  // Starts a helper program (a test stand-in) on this desktop's bus and display; it is
  // ended with the rest of the desktop.
  desktop.startTool = (cmd, args = []) => started(startProc(cmd, args, { env: base }));

  // gnome-keyring's Secret Service with the login keyring unlocked: --unlock
  // reads the password from stdin and makes the keyring with it the first time.
  async function startKeyring() {
    started(startProc('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
      { env: base, input: 'e2e-password' }));
    await waitFor(async () => {
      const { stdout } = await execFileP('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus',
        '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner',
        'org.freedesktop.secrets'], { env: base });
      return stdout.includes('true');
    }, { what: 'the Secret Service on the bus' });
  }

  async function stop() {
    liveDesktops.delete(abandon);
    for (const p of procs.reverse()) p.kill();
    await Promise.all(procs.map((p) => exitWithin(p, 5000)));
    procs.length = 0;
    // Processes outside those groups (a browser WebKitWebDriver started, the
    // web processes of a program) may still write into the folder.
    await endStragglers(dirs.run);
    fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
  if (t) t.after(stop);

  try {
    // The session bus.
    if (bus) {
      // The bus reads service files from $XDG_DATA_HOME before the system's
      // folders: this one stands for the system's gnome-keyring and fails at
      // once, so a Secret Service is there only when the test starts one.
      const services = path.join(dirs.data, 'dbus-1', 'services');
      fs.mkdirSync(services, { recursive: true });
      fs.writeFileSync(path.join(services, 'org.freedesktop.secrets.service'),
        '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n');
      const daemon = started(startProc('dbus-daemon',
        ['--session', '--nofork', '--nosyslog', '--print-address=1'], { env: base }));
      base.DBUS_SESSION_BUS_ADDRESS = (await waitFor(() => daemon.stdout.includes('\n') && daemon.stdout,
        { what: 'the session bus address' })).trim().split('\n')[0];
    } else {
      base.DBUS_SESSION_BUS_ADDRESS = `unix:path=${path.join(tmp, 'no-bus')}`;
    }
    if (bus && keyring) await startKeyring();

    // The display: Xvfb picks a free number and writes it to fd 1.
    const xvfb = started(startProc('Xvfb',
      ['-displayfd', '1', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp', '-noreset'], { env: base }));
    const display = await waitFor(() => /\d+\n/.test(xvfb.stdout) && xvfb.stdout.trim(),
      { what: 'Xvfb to start' });
    base.DISPLAY = `:${display}`;
    desktop.display = base.DISPLAY;
    desktop.env = base;
    if (bus && prompter) {
      await execFileP('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
        '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.UpdateActivationEnvironment',
        `{'DISPLAY': '${base.DISPLAY}'}`], { env: base });
    }

    const wmCommands = {
      openbox: ['openbox', '--sm-disable'],
      metacity: ['metacity', '--replace', '--sm-disable', '--no-composite'],
    };
    if (!wmCommands[wm]) throw new Error(`no window manager "${wm}" for the test desktop`);
    started(startProc(wmCommands[wm][0], wmCommands[wm].slice(1), { env: base }));
    await waitFor(async () => {
      const { stdout } = await execFileP('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: base });
      return /window id/.test(stdout);
    }, { what: `${wm} to manage the display` });
    if (compositor) started(startProc('xcompmgr', [], { env: base }));

    if (bus && watcher) await desktop.startWatcher();
  } catch (err) {
    await stop();
    throw err;
  }

  // Runs a command on this desktop's display; resolves with its output.
  const x = (cmd, args) => execFileP(cmd, args.map(String), { env: base }).then((r) => r.stdout);
  desktop.run = x;

  // [{ pid, name }] of every process that carries this desktop's environment.
  desktop.processes = () => processesOf(dirs.run);

  // What the keyring holds under the program's name for `name`, or null.
  desktop.keyringItem = async (name) => {
    const found = await runCommand('secret-tool', ['lookup', 'application', 'com.mirvo.desk', 'name', name], base);
    if (found.code === 127) throw new Error('secret-tool is not installed (scripts/setup installs it)');
    return found.code === 0 ? found.stdout : null;
  };

  desktop.start = (cmd, args = [], { env = {} } = {}) =>
    started(startProc(cmd, args, { env: { ...base, ...env }, cwd: dirs.home }));

  desktop.launch = (args = [], { env = {}, automation = false } = {}) =>
    desktop.start(mirvoBinary, args, { env: automation ? { ...env, MIRVO_AUTOMATION: '1' } : env });

  // Items the watcher has seen, in order.
  desktop.trayItems = () => (desktop.watcher?.stdout ?? '').split('\n')
    .filter((l) => l.includes('"service"')).map((l) => JSON.parse(l));

  // The tray item of the program's first instance, or with `nth` of the
  // nth one to register (the first is gone after a restart).
  desktop.tray = async ({ nth = 1, timeout = WAIT_LIMIT } = {}) => {
    const item = await waitFor(() => desktop.trayItems()[nth - 1],
      { timeout, what: nth === 1 ? 'a tray item to register' : `tray item number ${nth}` });
    const w = (...a) => x(watcherBinary, a);
    const tray = {
      ...item,
      async props() { return JSON.parse(await w('props', item.service, item.path)); },
      async menuPath() { return (await tray.props()).Menu; },
      async menu() {
        const root = JSON.parse(await w('menu', item.service, await tray.menuPath()));
        return root.children.map((c) => ({
          dbusId: c.id,
          id: c.props['x-mirvo-id'] ?? null,
          label: c.props.label ?? null,
          type: c.props.type ?? 'standard',
          enabled: c.props.enabled ?? true,
        }));
      },
      async click(label) {
        const entry = (await tray.menu()).find((e) => e.label === label);
        if (!entry) throw new Error(`no tray menu entry "${label}"`);
        await w('click', item.service, await tray.menuPath(), String(entry.dbusId));
      },
      activate: () => w('call', item.service, item.path, 'Activate', '10', '10'),
      secondary: () => w('call', item.service, item.path, 'SecondaryActivate', '10', '10'),
    };
    return tray;
  };

  // Top-level client windows of the program, found by their titles.
  desktop.windows = async ({ visible = true, names = [PET_TITLE, MAIN_TITLE, SETTINGS_TITLE, STICKY_TITLE] } = {}) => {
    const found = [];
    for (const name of names) {
      const args = ['search'];
      if (visible) args.push('--onlyvisible');
      args.push('--name', `^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
      let out = '';
      try { out = await x('xdotool', args); } catch { /* none: exit 1 */ }
      for (const id of out.split('\n').filter(Boolean)) found.push({ id, name });
    }
    return found;
  };

  desktop.waitForWindow = (name, { timeout = WAIT_LIMIT } = {}) =>
    waitFor(async () => (await desktop.windows({ names: [name] }))[0],
      { timeout, what: `a visible window "${name}"` });

  desktop.waitForNoWindow = (name, { timeout = WAIT_LIMIT } = {}) =>
    waitFor(async () => (await desktop.windows({ names: [name] })).length === 0,
      { timeout, what: `no visible window "${name}"` });

  desktop.geometry = async (id) => {
    const out = await x('xwininfo', ['-id', id]);
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(out)[1]);
    return {
      x: num('Absolute upper-left X'),
      y: num('Absolute upper-left Y'),
      width: num('Width'),
      height: num('Height'),
    };
  };

  desktop.workArea = async () => {
    const out = await x('xprop', ['-root', '_NET_WORKAREA']);
    const [wx, wy, width, height] = out.split('=')[1].split(',').map((s) => Number(s.trim()));
    return { x: wx, y: wy, width, height };
  };

  desktop.screenSize = () => {
    const [width, height] = screen.split('x').map(Number);
    return { width, height };
  };

  desktop.netState = async (id) => {
    const out = await x('xprop', ['-id', id, '_NET_WM_STATE']);
    return (out.split('=')[1] ?? '').split(',').map((s) => s.trim()).filter(Boolean);
  };

  // Puts the pointer at (sx, sy) on the screen and waits until it is there.
  // xdotool's --sync waits for the pointer to move, in vain (some 16-19 s)
  // when it is at the target already, so that case is answered first.
  desktop.pointerTo = async (sx, sy) => {
    const at = await x('xdotool', ['getmouselocation', '--shell']);
    if (at.includes(`X=${sx}\n`) && at.includes(`Y=${sy}\n`)) return;
    await x('xdotool', ['mousemove', '--sync', String(sx), String(sy)]);
  };

  // Puts the pointer at (cx, cy) inside the window and waits until it is there.
  desktop.hover = async (id, cx, cy) => {
    const g = await desktop.geometry(id);
    await desktop.pointerTo(g.x + cx, g.y + cy);
  };

  // A real click of `button` (1 left, 3 right) at (cx, cy) inside the window
  // (XTEST through xdotool). One xdotool run: the move reaches the server
  // before the press on the same connection, so no --sync is needed (it
  // would hang when the pointer is there already).
  desktop.click = (id, cx, cy, button = 1) =>
    x('xdotool', ['mousemove', '--window', id, String(cx), String(cy), 'click', String(button)]);

  // The focused window's id, and focusing one as a click on it would.
  desktop.activeWindow = async () => (await x('xdotool', ['getactivewindow'])).trim();
  desktop.activate = (id) => x('xdotool', ['windowactivate', '--sync', id]);

  // Iconifies the window as the window manager's minimise button does.
  desktop.minimize = (id) => x('xdotool', ['windowminimize', '--sync', id]);

  // The id of the window this one is transient for, or null.
  desktop.transientFor = async (id) => {
    const out = await x('xprop', ['-id', id, 'WM_TRANSIENT_FOR']);
    const m = /window id # (0x[0-9a-f]+)/i.exec(out);
    return m ? Number(m[1]) : null;
  };

  // Saves the screen, or a rectangle { x, y, width, height } of it.
  desktop.screenshot = async (name, region) => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    const file = path.join(screenshotDir, `${name}.png`);
    const crop = region ? ['-crop', `${region.width}x${region.height}+${region.x}+${region.y}`, '+repage'] : [];
    await x('import', ['-window', 'root', ...crop, file]);
    return file;
  };

  // Asks the window manager to close this window (a _NET_CLOSE_WINDOW
  // message, as its close button or Alt+F4 does), so the program gets
  // WM_DELETE_WINDOW whichever window has the focus.
  desktop.closeWindow = (id) => x('wmctrl', ['-i', '-c', `0x${Number(id).toString(16)}`]);

  desktop.webdriver = async ({ env = {}, cwd } = {}) => {
    const port = await freePort();
    const driver = started(startProc('WebKitWebDriver', [`--port=${port}`], { env: { ...base, ...env, MIRVO_AUTOMATION: '1' }, cwd }));
    const origin = `http://127.0.0.1:${port}`;
    await waitFor(async () => (await fetch(`${origin}/status`)).ok, { what: 'WebKitWebDriver' });
    return new WebDriver(origin, driver);
  };

  return desktop;
}

// How long a script run in a page may take before WebDriver gives up on it.
const SCRIPT_LIMIT = 5 * WAIT_LIMIT;

// A small W3C WebDriver client over fetch.
export class WebDriver {
  constructor(origin, proc) {
    this.origin = origin;
    this.proc = proc;
  }

  async request(method, route, body) {
    const res = await fetch(this.origin + route, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await res.json().catch(() => ({}));
    if (!res.ok) {
      const v = data.value ?? {};
      throw new Error(`WebDriver ${method} ${route}: ${v.error ?? res.status} ${v.message ?? ''}`);
    }
    return data.value;
  }

  async session({ args = [], binary = mirvoBinary } = {}) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } },
      },
    });
    const session = new Session(this, value.sessionId);
    session.capabilities = value.capabilities;
    // A page call that waits for something a test does meanwhile (a save dialog answered
    // by typed keys) outlasts WebDriver's 30 s script limit on a busy machine.
    await session.req('POST', '/timeouts', { script: SCRIPT_LIMIT });
    return session;
  }
}

class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  req(method, route, body) {
    return this.driver.request(method, `/session/${this.id}${route}`, body);
  }

  handles() { return this.req('GET', '/window/handles'); }
  switchTo(handle) { return this.req('POST', '/window', { handle }); }
  title() { return this.req('GET', '/title'); }
  url() { return this.req('GET', '/url'); }
  exec(script, args = []) { return this.req('POST', '/execute/sync', { script, args }); }
  execAsync(script, args = []) { return this.req('POST', '/execute/async', { script, args }); }

  // Switches to the first window whose location satisfies pred(url, title).
  async findHandle(pred, { timeout = WAIT_LIMIT } = {}) {
    return waitFor(async () => {
      for (const handle of await this.handles()) {
        await this.switchTo(handle);
        if (pred(await this.url(), await this.title())) return handle;
      }
      return null;
    }, { timeout, what: 'a matching web view' });
  }

  async screenshot(name) {
    const b64 = await this.req('GET', '/screenshot');
    fs.mkdirSync(screenshotDir, { recursive: true });
    const file = path.join(screenshotDir, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(b64, 'base64'));
    return file;
  }

  async close() {
    await this.req('DELETE', '');
  }
}

// Runs `fn` (the source of a function, possibly async) in the session's
// current view with `args`, after the page's bridge when `bridge` is set.
// Resolves { value } (no key when the value is undefined) or, when it throws
// or rejects, { error (the value thrown), type (its typeof), text (String of
// it), stack (its stack, else text), message (its message, else text) }.
export const pageCall = (session, fn, args = [], { bridge = false } = {}) => session.execAsync(`
  const done = arguments[arguments.length - 1];
  const given = Array.from(arguments).slice(0, -1);
  Promise.resolve().then(() => (${fn})(${bridge ? 'window.__MIRVO_BRIDGE__, ' : ''}...given))
    .then((value) => done({ value }), (e) => done({ error: e, type: typeof e, text: String(e),
      stack: String(e && e.stack || e), message: String(e && e.message || e) }));`, args);

// Runs a command with the environment; never rejects.
export function runCommand(cmd, args, env) {
  return new Promise((resolve) => {
    execFile(cmd, args.map(String), { env, timeout: 20000 }, (error, stdout, stderr) => {
      // A command that is not installed ends with 127, as in a shell.
      const code = !error ? 0 : typeof error.code === 'number' ? error.code : error.code === 'ENOENT' ? 127 : 1;
      resolve({ code, stdout, stderr });
    });
  });
}

// Processes (not this one, not zombies) whose environment names this
// runtime folder (each desktop has its own): [{ pid, name }].
function processesOf(runtimeDir) {
  const marker = `\0XDG_RUNTIME_DIR=${runtimeDir}\0`;
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p) && Number(p) !== process.pid).flatMap((pid) => {
    try {
      if (!('\0' + fs.readFileSync(`/proc/${pid}/environ`, 'latin1')).includes(marker)) return [];
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
      if (/^\S+ \(.*\) Z/.test(stat)) return [];
      return [{ pid: Number(pid), name: /\((.*)\)/.exec(stat)[1] }];
    } catch { return []; /* gone, or not ours */ }
  });
}

// Kills `left()`'s processes until none is left, for a process on its way out:
// blocks for at most five seconds.
function killUntilGoneNow(left) {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (let round = 0; round < 50; round += 1) {
    const pids = left();
    if (!pids.length) return;
    for (const pid of pids) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    Atomics.wait(pause, 0, 0, 100);
  }
}

// The same as endStragglers, for a process on its way out.
function endStragglersNow(runtimeDir) {
  killUntilGoneNow(() => processesOf(runtimeDir).map((p) => p.pid));
}

// Ends the given processes (a zombie counts as ended: it holds no file).
function endProcessesNow(pids) {
  killUntilGoneNow(() => pids.filter((pid) => {
    try {
      return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'latin1'));
    } catch { return false; /* gone */ }
  }));
}

// Desktops not yet stopped, each with its synchronous clean-up. A test file
// stopped by a signal (the test runner's time-out, Ctrl-C, the test
// command's own stop) does not run its after-hooks: it ends them here, so no
// display server, bus, window manager, WebDriver or program outlives it.
const liveDesktops = new Set();
for (const [signal, number] of [['SIGTERM', 15], ['SIGINT', 2], ['SIGHUP', 1]]) {
  process.on(signal, () => {
    for (const abandon of liveDesktops) abandon();
    process.exit(128 + number);
  });
}

// Ends every process of the desktop whose runtime folder this is and waits
// until none is left.
async function endStragglers(runtimeDir) {
  await waitFor(() => {
    const left = processesOf(runtimeDir);
    for (const { pid } of left) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    return left.length === 0;
  }, { timeout: 20000, interval: 100, what: 'the desktop\'s processes to end' }).catch(() => {});
}

// Switches the session to the web view whose bridge says it is window `label`.
export const switchToLabel = (session, label) => waitFor(async () => {
  for (const handle of await session.handles()) {
    await session.switchTo(handle);
    const here = await session.exec('return window.__MIRVO_BRIDGE__ ? window.__MIRVO_BRIDGE__.window.label : null');
    if (here === label) return true;
  }
  return false;
}, { what: `the web view of window "${label}"` });

// Mean and standard deviation (0..1) of a window's own picture, or of a
// rectangle { x, y, width, height } of it. Under the compositor this reads
// the window's off-screen pixmap, so windows above or below it do not count;
// id 'root' reads the screen as shown.
export async function pictureStats(desktop, id, crop) {
  const args = ['-window', id];
  if (crop) args.push('-crop', `${crop.width}x${crop.height}+${crop.x}+${crop.y}`);
  const { stdout } = await execFileP('import', [...args, '-format', '%[fx:mean] %[fx:standard_deviation]', 'info:'],
    { env: desktop.env });
  const [mean, deviation] = stdout.trim().split(/\s+/).map(Number);
  return { mean, deviation };
}

// Waits until the window's own picture is no longer flat: its page has
// painted at least once. A web view's first paint comes seconds after its
// window is mapped; a capture taken before shows the grey desktop (root) or
// black (WebDriver). Pages that draw nothing never pass. On a machine whose
// cores another build keeps busy the first paint has taken over a minute.
export const waitForOwnPaint = (desktop, id, { timeout = 180000 } = {}) => waitFor(
  async () => (await pictureStats(desktop, id)).deviation > 0.02,
  { timeout, interval: 200, what: `window ${id} to paint its page` });
