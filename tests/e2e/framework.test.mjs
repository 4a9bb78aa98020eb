// The GTK/WebKitGTK framework as a real program under Xvfb: the probe
// program (build/tools/fw_probe) driven through WebKitWebDriver (W3C
// WebDriver) and xdotool. Screenshots go to tests/e2e/screenshots (or
// $MIRVO_E2E_SHOTS).
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, existsSync, statSync } from 'node:fs';
import path from 'node:path';
import { waitFor, runCommand as run, screenshotDir } from './harness.mjs';
import { PROBE, callIn, startProbeDesktop as startDesktop, openProbeSession } from './probe.mjs';

const SHOTS = process.env.MIRVO_E2E_SHOTS || screenshotDir;

describe('framework under WebDriver', { skip: !existsSync(PROBE) && `${PROBE} is not built` }, () => {
  let desk;
  let driver;
  let labels;
  let inPage;
  let invoke;

  const launches = () => {
    const file = desk.env.MIRVO_TEST_LAUNCH_LOG;
    return existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  };
  const xdo = (...args) => run('xdotool', args, desk.env);
  const visibleWindow = async (title) => (await xdo('search', '--onlyvisible', '--name', `^${title}$`)).stdout.trim();

  before(async () => {
    desk = await startDesktop();
    ({ driver, labels, inPage, invoke } = await openProbeSession(desk));
  });

  after(async () => {
    await driver?.close().catch(() => {});
    await desk?.stop();
  });

  test('the bridge exists in every page of ours, after the window\'s init scripts', async () => {
    assert.deepEqual(await inPage('pet', 'return window.__probe.initOrder;'), { ok: ['first:undefined', 'second'] });
    for (const label of ['main', 'pet']) {
      const v = await inPage(label, 'return [window.__probe.bridgeAtStart, Object.keys(window.__MIRVO_BRIDGE__.window).sort()];');
      assert.deepEqual(v.ok, ['object', ['close', 'currentMonitor', 'hide', 'isVisible', 'label', 'outerPosition', 'outerSize',
        'scaleFactor', 'setAlwaysOnTop', 'setFocus', 'setPosition', 'setSize', 'show', 'startDragging']]);
    }
    // A window outside the capability gets the bridge without window operations.
    assert.deepEqual(await inPage('outsider', 'return Object.keys(window.__MIRVO_BRIDGE__.window);'), { ok: ['label'] });
  });

  test('host commands resolve with JSON or reject with the host\'s text itself', async () => {
    const cases = [
      ['echo', { b: [1, 2], a: 'ü' }, { ok: { args: { a: 'ü', b: [1, 2] }, caller: 'main' } }],
      ['echo', undefined, { ok: { args: {}, caller: 'main' } }],
      ['fail', {}, { err: '探针失败：按要求' }],
      ['Echo', {}, { err: 'Command Echo not found' }],
      ['echo', 7, { err: 'invalid args for command echo: expected an object of named arguments' }],
    ];
    for (const [command, args, expected] of cases) {
      assert.deepEqual(await invoke('main', command, args), expected, `${command} ${JSON.stringify(args)}`);
    }
    // Host commands are not subject to the capability.
    assert.deepEqual((await invoke('outsider', 'echo', {})).ok.caller, 'outsider');
  });

  test('events a command emits reach the page before its answer; a page emit reaches every page', async () => {
    const v = await inPage('main', `
      window.__probe.events.length = 0;
      const answer = await window.__MIRVO_BRIDGE__.invoke('stream', { count: 40 });
      return [answer, window.__probe.events.map((e) => e.payload.i), window.__probe.events[0]];`);
    assert.deepEqual(v.ok[0], { count: 40 });
    assert.deepEqual(v.ok[1], [...Array(40).keys()]);
    assert.deepEqual(v.ok[2], { event: 'probe://tick', payload: { i: 0 } });

    await inPage('pet', 'window.__probe.events.length = 0;');
    const payload = { text: '你好 "</script>\'\\', n: 1.5, list: [null, true] };
    assert.deepEqual(await inPage('main', `window.__probe.events.length = 0;
      return await window.__MIRVO_BRIDGE__.emit('page://hello', args[0]);`, payload), { ok: null });
    for (const label of ['main', 'pet']) {
      const got = await waitFor(async () => (await inPage(label, 'return window.__probe.events;')).ok[0], { what: `hello in ${label}` });
      assert.deepEqual(got, { event: 'page://hello', payload }, label);
    }
  });

  test('framework operations outside the capability are refused', async () => {
    const minimize = await inPage('main', `return await window.webkit.messageHandlers.mirvo
      .postMessage(JSON.stringify({ kind: 'window', op: 'minimize' })).then(() => 'accepted', (e) => e.message);`);
    assert.equal(minimize.ok, 'Permission window:minimize is not granted to window "main"');
    assert.deepEqual(await inPage('outsider', 'return await window.__MIRVO_BRIDGE__.emit("page://hello", 1);'),
      { err: 'Permission event:emit is not granted to window "outsider"' });
    assert.deepEqual(await inPage('outsider', 'return await window.__MIRVO_BRIDGE__.listen("page://hello", () => {});'),
      { err: 'Permission event:listen is not granted to window "outsider"' });
    for (const label of ['main', 'pet']) {
      assert.deepEqual(await inPage(label, 'return await window.__MIRVO_BRIDGE__.window.setAlwaysOnTop(true);'), { ok: null }, label);
    }
    assert.deepEqual(await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.setAlwaysOnTop("yes");'),
      { err: 'setAlwaysOnTop needs true or false' });
    await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.setAlwaysOnTop(false);');
  });

  test('pages are served with their type and policy; unknown paths answer 404', async () => {
    const v = await inPage('main', `
      const page = await fetch('/probe.html');
      const script = await fetch('/probe.js');
      const missing = await fetch('/nope.html');
      return [page.status, page.headers.get('content-type'), page.headers.get('content-security-policy'),
              script.headers.get('content-type'), missing.status];`);
    assert.equal(v.ok[0], 200);
    assert.equal(v.ok[1], 'text/html');
    assert.match(v.ok[2], /^default-src 'self'; script-src 'self';/);
    assert.equal(v.ok[3], 'text/javascript');
    assert.equal(v.ok[4], 404);
    assert.deepEqual(await inPage('main', 'return [Notification.permission, location.href];'),
      { ok: ['granted', 'app://localhost/probe.html'] });
  });

  test('geometry is in physical pixels, the same from the page and from a worker thread', async () => {
    const g = (await invoke('main', 'geometry', { label: 'main' })).ok;
    const [wx, wy, ww, wh] = g.monitor.work;
    assert.deepEqual(g.position, { x: wx + Math.trunc((ww - 480) / 2), y: wy + Math.trunc((wh - 360) / 2) }, 'centred');
    assert.deepEqual(g.inner, { width: 480, height: 360 });
    assert.equal(g.scale, 1);
    const fromPage = await inPage('main', `const w = window.__MIRVO_BRIDGE__.window;
      return [await w.outerPosition(), await w.outerSize(), await w.scaleFactor(), await w.isVisible(), await w.currentMonitor()];`);
    assert.deepEqual(fromPage.ok.slice(0, 4), [g.position, g.outer, 1, true]);
    assert.deepEqual(fromPage.ok[4], { name: g.monitor.name, position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 });

    // Moves from the page and from a worker land where asked.
    await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.setPosition({ x: 101, y: 57 });');
    await waitFor(async () => {
      const p = (await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.outerPosition();')).ok;
      return p.x === 101 && p.y === 57;
    }, { what: 'the move from the page' });
    assert.deepEqual(await invoke('main', 'window', { label: 'main', op: 'move', x: 300, y: 200 }), { ok: null });
    await waitFor(async () => {
      const p = (await invoke('main', 'geometry', { label: 'main' })).ok.position;
      return p.x === 300 && p.y === 200;
    }, { what: 'the move from a worker' });
    for (const [width, height] of [[400, 300], [480, 360]]) {
      await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.setSize(args[0]);', { width, height });
      await waitFor(async () => {
        const g2 = (await invoke('main', 'geometry', { label: 'main' })).ok;
        return g2.inner.width === width && g2.inner.height === height && g2.outer.width === width;
      }, { what: `the resize to ${width} x ${height}` });
    }
    assert.deepEqual(await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.setSize({ width: 0, height: 5 });'),
      { err: 'setSize needs a positive width and height' });
  });

  test('a hidden window keeps its one-second timers running', async () => {
    // WebKit's hidden-page throttling would fire a 1 s interval every 2 s.
    const read = async () => (await inPage('pet', 'return [window.__probe.ticks, document.visibilityState, performance.now()];')).ok;
    const [t0, state, ms0] = await read();
    assert.equal(state, 'hidden');
    const [t1, , ms1] = await waitFor(async () => { const r = await read(); return r[0] >= t0 + 5 ? r : null; },
      { interval: 250, what: 'five ticks' });
    const rate = (t1 - t0) / ((ms1 - ms0) / 1000);
    assert.ok(rate > 0.8, `ticks per second while hidden: ${rate.toFixed(2)}`);
  });

  test('a hidden window shown from a worker is mapped, kept above and left out of the taskbar', async () => {
    assert.equal(await visibleWindow('Probe pet'), '');
    assert.deepEqual(await invoke('main', 'window', { label: 'pet', op: 'show' }), { ok: null });
    const id = await waitFor(() => visibleWindow('Probe pet'), { what: 'the pet window mapped' });
    const state = (await run('xprop', ['-id', id, '_NET_WM_STATE', 'WM_WINDOW_ROLE'], desk.env)).stdout;
    assert.match(state, /_NET_WM_STATE_ABOVE/);
    assert.match(state, /_NET_WM_STATE_SKIP_TASKBAR/);
    assert.match(state, /WM_WINDOW_ROLE\(STRING\) = "pet"/);
    assert.deepEqual(await inPage('pet', 'return await window.__MIRVO_BRIDGE__.window.isVisible();'), { ok: true });
    assert.deepEqual(await inPage('pet', 'return await window.__MIRVO_BRIDGE__.window.hide();'), { ok: null });
    await waitFor(async () => (await visibleWindow('Probe pet')) === '', { what: 'the pet window unmapped' });
  });

  test('a close request keeps the window and reaches its handlers', async () => {
    const closes = async () => ((await invoke('main', 'window_events', {})).ok.main || []).filter((e) => e === 'close-requested').length;
    const before = await closes();
    await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.close();');
    await waitFor(async () => (await closes()) === before + 1, { what: 'the close from the page' });
    await desk.closeWindow(await visibleWindow('Probe main'));
    await waitFor(async () => (await closes()) === before + 2, { what: 'the close from the window manager' });
    assert.notEqual(await visibleWindow('Probe main'), '');
  });

  test('web addresses open in the browser on a click only; the page never leaves the app', async () => {
    await inPage('main', 'location.href = "https://example.org/scripted";');
    await driver.switchTo(labels.main);
    const link = await driver.req('POST', '/element', { using: 'css selector', value: '#web' });
    await driver.req('POST', `/element/${Object.values(link)[0]}/click`, {});
    await waitFor(() => launches().some((l) => l.target === 'https://example.com/x'), { what: 'the link launch' });
    assert.deepEqual(launches().filter((l) => l.op === 'open_uri'), [{ op: 'open_uri', target: 'https://example.com/x' }]);
    assert.deepEqual(await inPage('main', 'return location.href;'), { ok: 'app://localhost/probe.html' });

    for (const op of ['open_path', 'spawn_program', 'launch_desktop_file']) {
      assert.deepEqual(await invoke('main', 'launch', { op, target: `/tmp/x y;$(z)/${op}` }), { ok: null });
    }
    assert.deepEqual(launches().slice(-3).map((l) => [l.op, l.target]), [
      ['open_path', '/tmp/x y;$(z)/open_path'], ['spawn_program', '/tmp/x y;$(z)/spawn_program'],
      ['launch_desktop_file', '/tmp/x y;$(z)/launch_desktop_file']]);
  });

  test('run_after fires on the main loop', async () => {
    await inPage('main', `window.__probe.events.length = 0;
      await window.__MIRVO_BRIDGE__.invoke('timer', { ms: 30 });`);
    const events = await waitFor(async () => {
      const v = (await inPage('main', 'return window.__probe.events;')).ok;
      return v.length && v;
    }, { what: 'the timer\'s event' });
    assert.deepEqual(events, [{ event: 'probe://timer', payload: { ms: 30 } }]);
  });

  test('a press anywhere in a drag region moves the window, its text too; a press on a control in it does not', async () => {
    const pos = async () => (await invoke('main', 'geometry', { label: 'main' })).ok.position;
    const start = await pos();
    const id = await visibleWindow('Probe main');
    await xdo('windowactivate', '--sync', id);
    // On the button (a control inside the region): no move.
    const button = (await inPage('main', 'const r = document.getElementById("child").getBoundingClientRect(); return [r.x + 5, r.y + 5];')).ok;
    await xdo('mousemove', '--sync', String(start.x + button[0]), String(start.y + button[1]));
    await xdo('mousedown', '1');
    await xdo('mousemove', '--sync', String(start.x + button[0] + 40), String(start.y + button[1] + 30));
    await xdo('mouseup', '1');
    assert.deepEqual(await pos(), start);
    // On the text of the paragraph inside the region.
    const text = (await inPage('main', `const range = document.createRange();
      range.selectNodeContents(document.getElementById('label'));
      const r = range.getBoundingClientRect();
      return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];`)).ok;
    await xdo('mousemove', '--sync', String(start.x + text[0]), String(start.y + text[1]));
    await xdo('mousedown', '1');
    await waitFor(async () => {
      await xdo('mousemove', '--sync', String(start.x + text[0] + 60), String(start.y + text[1] + 40));
      const p = await pos();
      return p.x !== start.x || p.y !== start.y;
    }, { what: 'the window to follow the pointer' });
    await xdo('mouseup', '1');
    const moved = await pos();
    assert.deepEqual([moved.x - start.x, moved.y - start.y], [60, 40]);
    // Asked with no button held, startDragging does nothing: the window
    // does not follow the pointer afterwards.
    assert.deepEqual(await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.startDragging();'), { ok: null });
    await xdo('mousemove', '--sync', String(moved.x + 300), String(moved.y + 200));
    await xdo('mousemove', '--sync', String(moved.x + 320), String(moved.y + 220));
    assert.deepEqual(await pos(), moved);
  });

  test('the save dialog answers the chosen path, or null when cancelled', async () => {
    const folder = path.join(desk.home, 'saves');
    mkdirSync(folder);
    const pending = invoke('main', 'save', {});
    let id = await waitFor(() => visibleWindow('保存备份'), { what: 'the save dialog' });
    // Type a full path over the suggested name.
    await xdo('windowactivate', '--sync', id);
    await xdo('key', '--clearmodifiers', 'ctrl+a');
    await xdo('type', '--delay', '5', path.join(folder, 'mirvo-backup.json'));
    await shot('save-dialog');
    await xdo('key', 'Return');
    assert.deepEqual(await pending, { ok: path.join(folder, 'mirvo-backup.json') });

    const cancelled = invoke('main', 'save', {});
    id = await waitFor(() => visibleWindow('保存备份'), { what: 'the second save dialog' });
    await xdo('windowactivate', '--sync', id);
    await xdo('key', 'Escape');
    assert.deepEqual(await cancelled, { ok: null });
  });

  async function shot(name) {
    mkdirSync(SHOTS, { recursive: true });
    await run('import', ['-window', 'root', path.join(SHOTS, `framework-${name}.png`)], desk.env);
  }

  test('WebDriver screenshots show the page', async () => {
    await driver.switchTo(labels.main);
    const png = Buffer.from(await driver.req('GET', '/screenshot'), 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    mkdirSync(SHOTS, { recursive: true });
    writeFileSync(path.join(SHOTS, 'framework-main-page.png'), png);
    await shot('desktop');
  });

  test('eval from a worker thread runs in the window\'s page', async () => {
    assert.deepEqual(await invoke('pet', 'window', { label: 'main', op: 'eval', script: 'window.__evaluated = "是";' }), { ok: null });
    await waitFor(async () => (await inPage('main', 'return window.__evaluated;')).ok === '是', { what: 'the script to run' });
  });

  // Last: it closes the first window.
  test('a window closed by WebDriver is destroyed; later windows still get the bridge', async () => {
    await driver.switchTo(labels.main);
    await driver.req('DELETE', '/window');
    assert.deepEqual(await invoke('pet', 'geometry', { label: 'main' }), { ok: null });
    assert.ok((await invoke('pet', 'window_events', {})).ok.main.includes('destroyed'));
    assert.deepEqual(await invoke('pet', 'create', { label: 'late' }), { ok: null });
    const late = await waitFor(async () => {
      for (const h of await driver.handles()) {
        await driver.switchTo(h);
        if (await driver.exec('return document.readyState === "complete" && window.__MIRVO_BRIDGE__ && window.__MIRVO_BRIDGE__.window.label === "late"')) return h;
      }
      return null;
    }, { what: 'the late window' });
    await driver.switchTo(late);
    assert.deepEqual(await callIn(driver, 'return await window.__MIRVO_BRIDGE__.invoke("echo", {});'), { ok: { args: {}, caller: 'late' } });
    assert.deepEqual(await invoke('pet', 'create', { label: 'late' }), { err: 'a window labelled late already exists' });
  });
});

// A desktop with one probe session for the tests of a describe block;
// `probe.desk` and `probe.session` are set once `before` has run.
function probeSessionHooks(extraEnv) {
  const probe = {};
  before(async () => {
    probe.desk = await startDesktop();
    probe.session = await openProbeSession(probe.desk, extraEnv);
  });
  after(async () => {
    await probe.session?.driver.close().catch(() => {});
    await probe.desk?.stop();
  });
  return probe;
}

describe('framework at a scale factor of 2', { skip: !existsSync(PROBE) && `${PROBE} is not built` }, () => {
  const probe = probeSessionHooks({ GDK_SCALE: '2' });

  test('sizes and positions are logical pixels times two', async () => {
    const { inPage, invoke } = probe.session;
    const g = (await invoke('main', 'geometry', { label: 'main' })).ok;
    assert.equal(g.scale, 2);
    assert.deepEqual(g.inner, { width: 960, height: 720 });
    const [wx, wy, ww, wh] = g.monitor.work;
    assert.deepEqual([ww, wh], [1920, 1080]);
    assert.deepEqual(g.position, { x: wx + (ww - 960) / 2, y: wy + (wh - 720) / 2 }, 'centred');
    await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.setPosition({ x: 200, y: 100 });');
    await waitFor(async () => {
      const p = (await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.outerPosition();')).ok;
      return p.x === 200 && p.y === 100;
    }, { what: 'the move' });
    await inPage('main', 'return await window.__MIRVO_BRIDGE__.window.setSize({ width: 600, height: 400 });');
    await waitFor(async () => {
      const s = (await invoke('main', 'geometry', { label: 'main' })).ok.inner;
      if (!(s.width === 600 && s.height === 400)) throw new Error(JSON.stringify(s));
      return true;
    }, { what: 'the resize' });
    assert.deepEqual(await inPage('main', 'return [await window.__MIRVO_BRIDGE__.window.scaleFactor(), (await window.__MIRVO_BRIDGE__.window.currentMonitor()).size];'),
      { ok: [2, { width: 1920, height: 1080 }] });
  });
});

describe('launcher without the test log', { skip: !existsSync(PROBE) && `${PROBE} is not built` }, () => {
  const probe = probeSessionHooks({ MIRVO_TEST_LAUNCH_LOG: '' });

  test('programs start detached from an argument vector, never through a shell', async () => {
    const { invoke } = probe.session;
    const { desk } = probe;
    const dir = path.join(desk.home, 'a dir; touch pwned');
    mkdirSync(dir);
    const program = path.join(dir, 'prog $(x).sh');
    writeFileSync(program, `#!/bin/sh\necho "$#" > "${path.join(desk.home, 'ran')}"\n`, { mode: 0o755 });
    assert.deepEqual(await invoke('main', 'launch', { op: 'spawn_program', target: program }), { ok: null });
    await waitFor(() => existsSync(path.join(desk.home, 'ran')), { what: 'the program to run' });
    assert.equal(readFileSync(path.join(desk.home, 'ran'), 'utf8'), '0\n', 'started with no arguments');

    const cases = [
      ['spawn_program', `${path.join(desk.home, 'missing')}; touch ${path.join(desk.home, 'pwned')}`, /^找不到要运行的程序$/],
      ['launch_desktop_file', program, /^这个 \.desktop 文件不是可用的应用入口/],
      ['spawn_program', '', /^找不到要运行的程序$/],
    ];
    for (const [op, target, error] of cases) {
      const answer = await invoke('main', 'launch', { op, target });
      assert.match(answer.err ?? '', error, `${op} ${target}`);
    }
    assert.equal(existsSync(path.join(desk.home, 'pwned')), false);
  });
});

describe('web storage across an exit', { skip: !existsSync(PROBE) && `${PROBE} is not built` }, () => {
  let desk;
  before(async () => { desk = await startDesktop(); });
  after(() => desk?.stop());

  test('what a page stored right before a quit is there at the next start', async () => {
    const value = `值-${Date.now()}`;
    const first = await openProbeSession(desk);
    await first.inPage('main', 'localStorage.setItem("probe.k", args[0]);', value);
    // Asked a moment after the script returns, so WebDriver hears its answer
    // before the process ends.
    await first.inPage('main', 'setTimeout(() => window.__MIRVO_BRIDGE__.invoke("quit", { code: 0 }), 200);');
    await waitFor(async () => (await run('xdotool', ['search', '--name', '^Probe main$'], desk.env)).stdout.trim() === '',
      { what: 'the first run to end' });
    await first.driver.close().catch(() => {});
    const second = await openProbeSession(desk);
    assert.deepEqual(await second.inPage('pet', 'return localStorage.getItem("probe.k");'), { ok: value });
    await second.driver.close().catch(() => {});
  });
});

describe('framework without WebDriver', { skip: !existsSync(PROBE) && `${PROBE} is not built` }, () => {
  let desk;
  before(async () => { desk = await startDesktop(); });
  after(() => desk?.stop());

  test('one web process and private data folders; a second launch exits 0 and the first quits with the code asked for', async () => {
    const first = desk.start(PROBE);
    await waitFor(async () => (await run('xdotool', ['search', '--onlyvisible', '--name', '^Probe main$'], desk.env)).stdout.trim(),
      { what: 'the first instance' });
    // All windows' views share one web process; the web data stays private.
    const children = async () => (await run('ps', ['--ppid', String(first.pid), '-o', 'comm='], desk.env)).stdout
      .split('\n').filter((c) => c.startsWith('WebKitWebProces'));
    await waitFor(async () => (await children()).length === 1, { what: 'the web process' });
    for (const dir of [desk.env.XDG_DATA_HOME, desk.env.XDG_CACHE_HOME]) {
      assert.equal(statSync(path.join(dir, 'mirvo')).mode & 0o777, 0o700, dir);
    }
    const second = await run(PROBE, ['--quit=7'], desk.env);
    assert.equal(second.code, 0);
    assert.equal((await first.exited).code, 7);
  });
});
