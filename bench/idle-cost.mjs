// What Mirvo costs at rest, beside a bare WebKitGTK window of ours showing the
// same pet page with no host (build/tools/bare_pet_view, as in
// bench/startup_memory.sh), all in one run on this machine. For each
// rendering set-up of the program (as it runs: compositing with Skia painting
// on the CPU and shared-memory frames; WebKit's own defaults, GL painting and
// DMABuf frames; no compositing at all, which leaves stale pixels in our
// transparent windows) it prints:
//   - exec → pet painted (median of a few starts);
//   - CPU of the host and all its WebKit processes at rest, in % of one core:
//     the pet with its idle motion and with it off, the pet with the main
//     panel visible (welcome bubble gone, nobody touching it), and hidden;
//   - PSS of that process tree: pet only, pet + main panel, all four windows.
// and for the program as it is, a simulated busy day in the main page
// (1,000 saves of a changing document, 10,000 stream events, 300 tab
// switches, 100 bubbles and 100 toasts) after a warm-up day: PSS after each
// activity and the growth over the day.
//
//   node bench/idle-cost.mjs [seconds per CPU figure] [starts]     default 20, 3
//   MIRVO_BENCH_SKIP=day,defaults,plain node bench/idle-cost.mjs     leaves parts out
//   MIRVO_BENCH_DAYS=5 node bench/idle-cost.mjs                      more busy days (default 2)
//
// Each desktop is Xvfb + openbox + xcompmgr on its own session bus (the
// end-to-end harness); the program is driven through WebKitWebDriver, the
// bare window runs alone. Needs scripts/build first. Prints; asserts nothing.
import { spawn } from 'node:child_process';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  startDesktop, waitFor, waitForOwnPaint, switchToLabel, buildDir, mirvoBinary, repoRoot,
  PET_TITLE, MAIN_TITLE, SETTINGS_TITLE, STICKY_TITLE,
} from '../tests/e2e/harness.mjs';
import { inPage } from '../tests/e2e/panel-helpers.mjs';

const execFileP = promisify(execFile);
const SECONDS = Math.max(1, Number(process.argv[2]) || 20);
const STARTS = Math.max(1, Number(process.argv[3]) || 3);
const DAYS = Math.max(1, Number(process.env.MIRVO_BENCH_DAYS) || 2); // busy days after the warm-up
const SKIP = new Set(String(process.env.MIRVO_BENCH_SKIP || '').split(',').filter(Boolean));
const REST_MS = 6000; // rest before a CPU window: what opening started has ended
const TICKS = 100; // USER_HZ
const bareBinary = path.join(buildDir, 'tools', 'bare_pet_view');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The environment the program then respects (it sets its own choice only
// where the environment says nothing).
const WEBKIT_DEFAULTS = { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '0', WEBKIT_DMABUF_RENDERER_FORCE_SHM: '0' };
const NO_COMPOSITING = { WEBKIT_DISABLE_COMPOSITING_MODE: '1' };

// ---------------------------------------------------------------- /proc

function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) };
  } catch {
    return null;
  }
}

// The process and all its descendants (WebKit's processes are the UI
// process's children, some through bubblewrap).
function tree(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const st = stat(name);
    if (!st) continue;
    if (!children.has(st.ppid)) children.set(st.ppid, []);
    children.get(st.ppid).push(Number(name));
  }
  const out = [root];
  const walk = (pid) => { for (const c of children.get(pid) || []) { out.push(c); walk(c); } };
  walk(root);
  return out;
}

const ticks = (root) => tree(root).reduce((sum, pid) => sum + (stat(pid)?.ticks ?? 0), 0);

// PSS of the tree, and of it the anonymous part. The rest, pages of the
// libraries, is shared with every other process that maps them: it shrinks
// while other WebKit programs run on the machine and grows when they end,
// so a change of the program's own shows in the anonymous part.
// `by` holds the PSS of each kind of process (host, network, web), to tell
// which one a growth is in.
function pssMiB(root) {
  const kib = { pss: 0, anon: 0 };
  const by = {};
  for (const pid of tree(root)) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const pss = Number(/^Pss:\s+(\d+)/m.exec(text)?.[1] ?? 0);
      kib.pss += pss;
      kib.anon += Number(/^Pss_Anon:\s+(\d+)/m.exec(text)?.[1] ?? 0);
      const kind = processKind(fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim());
      if (kind) by[kind] = (by[kind] || 0) + pss / 1024;
    } catch { /* gone meanwhile */ }
  }
  return { pss: kib.pss / 1024, anon: kib.anon / 1024, by };
}

function processKind(comm) {
  if (comm.startsWith('WebKitWebProces')) return 'web';
  if (comm.startsWith('WebKitNetworkPr')) return 'network';
  if (comm === 'mirvo') return 'host';
  return null;
}

// % of one core the tree used over SECONDS.
async function cpu(root) {
  const before = ticks(root);
  const t0 = process.hrtime.bigint();
  await sleep(SECONDS * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  return (100 * (ticks(root) - before)) / TICKS / wall;
}

// ---------------------------------------------------------------- desktop helpers

function startProc(cmd, args, env) {
  const child = spawn(cmd, args, { env, detached: true, stdio: 'ignore' });
  return {
    pid: child.pid,
    exited: new Promise((r) => child.on('close', r)),
    kill() { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } },
  };
}

// Milliseconds from exec until a window of `title` shows its page painted.
async function timeToPaint(desktop, title, launch) {
  const t0 = Date.now();
  const proc = launch();
  try {
    await waitFor(async () => {
      const [w] = await desktop.windows({ names: [title] });
      if (!w) return false;
      const { stdout } = await execFileP('import', ['-window', w.id, '-format', '%[fx:standard_deviation]', 'info:'],
        { env: desktop.env });
      return Number(stdout) > 0.02;
    }, { interval: 10, timeout: 60000, what: `${title} painted` });
    return Date.now() - t0;
  } finally {
    proc.kill();
    await Promise.race([proc.exited, sleep(5000)]);
  }
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor((list.length - 1) / 2)];

function programPid(driver) {
  const binary = fs.realpathSync(mirvoBinary);
  return tree(driver.proc.pid).find((pid) => {
    try { return fs.realpathSync(`/proc/${pid}/exe`) === binary; } catch { return false; }
  });
}

// ---------------------------------------------------------------- the bare window

async function bare() {
  const desktop = await startDesktop(null, { screen: '1920x1080', watcher: false });
  try {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvo-bare-'));
    const env = { ...desktop.env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: `${home}/cache` };
    const launch = () => startProc(bareBinary, [path.join(repoRoot, 'web')], env);
    const starts = [];
    for (let i = 0; i < STARTS; i += 1) starts.push(await timeToPaint(desktop, 'Mirvo baseline', launch));
    const proc = launch();
    try {
      const w = await desktop.waitForWindow('Mirvo baseline');
      await waitForOwnPaint(desktop, w.id);
      await sleep(REST_MS);
      return { start: median(starts), petCpu: await cpu(proc.pid), petPss: pssMiB(proc.pid) };
    } finally {
      proc.kill();
      await Promise.race([proc.exited, sleep(5000)]);
      fs.rmSync(home, { recursive: true, force: true });
    }
  } finally {
    await desktop.stop();
  }
}

// ---------------------------------------------------------------- the program

async function program(extraEnv, { day }) {
  const desktop = await startDesktop(null, { screen: '1920x1080' });
  const out = {};
  try {
    const env = { ...desktop.env, ...extraEnv };
    const starts = [];
    for (let i = 0; i < STARTS; i += 1) {
      starts.push(await timeToPaint(desktop, PET_TITLE, () => startProc(mirvoBinary, [], env)));
    }
    out.start = median(starts);

    // The rest runs under WebDriver, which starts the program with the
    // environment it was given itself.
    Object.assign(desktop.env, extraEnv);
    const driver = await desktop.webdriver();
    const session = await driver.session();
    await session.req('POST', '/timeouts', { script: 15 * 60 * 1000 }); // a day's activity is one script
    const tray = await desktop.tray({ nth: STARTS + 1 });
    const pet = await desktop.waitForWindow(PET_TITLE);
    await waitForOwnPaint(desktop, pet.id);
    const pid = programPid(driver);
    await switchToLabel(session, 'pet');

    await sleep(REST_MS);
    out.petCpu = await cpu(pid);
    out.petPss = pssMiB(pid);
    await session.exec('document.body.classList.add("no-idle"); return true;');
    await sleep(REST_MS);
    out.petStillCpu = await cpu(pid);
    await session.exec('document.body.classList.remove("no-idle"); return true;');

    await tray.click('打开棠屿');
    const main = await desktop.waitForWindow(MAIN_TITLE);
    await switchToLabel(session, 'main');
    await waitFor(() => session.exec(`return typeof S !== 'undefined' && !!S
      && JSON.parse(sessionStorage.getItem('mirvo.session.v2') || '{}').welcomed === true;`), { what: 'the welcome' });
    await session.exec('hideBubble(); return true;');
    await waitForOwnPaint(desktop, main.id);
    await sleep(REST_MS);
    out.panelCpu = await cpu(pid);
    out.panelPss = pssMiB(pid);

    await inPage(session, () => window.__MIRVO_BRIDGE__.invoke('hide_main_to_pet'));
    await desktop.waitForNoWindow(MAIN_TITLE);
    await sleep(REST_MS);
    out.hiddenCpu = await cpu(pid);

    await inPage(session, () => window.__MIRVO_BRIDGE__.invoke('show_main_window'));
    await desktop.waitForWindow(MAIN_TITLE);
    await session.exec(`setPanelTab('notes'); return true;`);
    await desktop.waitForWindow(STICKY_TITLE);
    await inPage(session, () => window.__MIRVO_BRIDGE__.invoke('open_settings_window', { tab: 'pet' }));
    await desktop.waitForWindow(SETTINGS_TITLE);
    await sleep(REST_MS);
    out.allPss = pssMiB(pid);

    if (day) out.day = await busyDay(session, pid);
    await session.close().catch(() => {});
  } finally {
    await desktop.stop();
  }
  return out;
}

// ---------------------------------------------------------------- a busy day

// One activity of the day in the main page; resolves when the page has done
// it all (toasts gone, bubble hidden).
const ACTIVITIES = {
  'saves': async () => {
    for (let i = 0; i < 1000; i += 1) {
      S.notes = Array.isArray(S.notes) ? S.notes : [];
      S.notes.unshift({ id: uid('note'), text: 'day note ' + i + ' ' + 'x'.repeat(i % 200), tag: '工作', createdAt: nowMs(), updatedAt: nowMs() });
      if (S.notes.length > 60) S.notes.length = 60;
      saveState();
      // a broadcast goes out 140 ms after the last of a run of saves
      if (i % 10 === 9) await new Promise((r) => setTimeout(r, 160));
    }
  },
  'stream events': async () => {
    const bridge = window.__MIRVO_BRIDGE__;
    let got = 0;
    const off = await bridge.listen('mirvo://ai-stream', () => { got += 1; });
    for (let i = 0; i < 100; i += 1) {
      const sent = [];
      for (let j = 0; j < 100; j += 1) sent.push(bridge.emit('mirvo://ai-stream', { requestId: 'bench', delta: '字'.repeat(1 + (j % 12)) }));
      await Promise.all(sent);
    }
    while (got < 10000) await new Promise((r) => setTimeout(r, 50));
    off();
  },
  'tab switches': async () => {
    const tabs = ['now', 'chat', 'notes', 'schedule', 'apps', 'mood'];
    for (let i = 0; i < 300; i += 1) {
      setPanelTab(tabs[i % tabs.length]);
      await new Promise((r) => setTimeout(r, 30));
    }
    setPanelTab('now');
  },
  'bubbles and toasts': async () => {
    for (let i = 0; i < 100; i += 1) {
      showBubble({ kicker: 'BENCH', title: '第 ' + i + ' 次', text: '泡泡 ' + i, actions: [{ label: '好', action: 'dismiss' }] });
      toast('提示 ' + i);
      await new Promise((r) => setTimeout(r, 120));
      hideBubble();
    }
    while (document.querySelector('.toast')) await new Promise((r) => setTimeout(r, 100));
  },
};

// The tree's memory once the web process has had time to collect what an
// activity dropped: the least of a sample a second over 8 s, after 3 s.
// A single sample lands anywhere in the collector's cycle (one activity's
// figure moved by up to 20 MiB from run to run): noise, not growth.
async function settledPss(pid) {
  await sleep(3000);
  let least = pssMiB(pid);
  for (let i = 0; i < 8; i += 1) {
    await sleep(1000);
    const now = pssMiB(pid);
    if (now.pss < least.pss) least = now;
  }
  return least;
}

async function busyDay(session, pid) {
  const rounds = [];
  for (const round of ['warm-up', ...Array.from({ length: DAYS }, (_, i) => `day ${i + 1}`)]) {
    const figures = { start: await settledPss(pid) };
    for (const [name, fn] of Object.entries(ACTIVITIES)) {
      await inPage(session, fn.toString());
      figures[name] = await settledPss(pid);
    }
    rounds.push([round, figures]);
  }
  return rounds;
}

// ---------------------------------------------------------------- report

const fmtCpu = (v) => (v === undefined ? '-' : `${v.toFixed(2)} %`);
const fmtMiB = (v) => (v === undefined ? '-' : `${Math.round(v.pss)} MiB (anon ${Math.round(v.anon)})`);
const growth = (from, to) => `${(to.pss - from.pss).toFixed(1)} MiB (anon ${(to.anon - from.anon).toFixed(1)})`;
const fmtMs = (v) => (v === undefined ? '-' : `${v} ms`);

function table(head, rows) {
  const lines = [head, ...rows];
  const widths = head.map((_, i) => Math.max(...lines.map((l) => String(l[i]).length)));
  for (const l of lines) console.log(l.map((c, i) => (i ? String(c).padStart(widths[i]) : String(c).padEnd(widths[i]))).join('   '));
}

const b = await bare();
const mirvo = await program({}, { day: !SKIP.has('day') });
const defaults = SKIP.has('defaults') ? {} : await program(WEBKIT_DEFAULTS, { day: false });
const plain = SKIP.has('plain') ? {} : await program(NO_COMPOSITING, { day: false });

console.log(`\nMirvo at rest: ${SECONDS} s CPU windows after ${REST_MS / 1000} s of rest, median of ${STARTS} starts;`
  + ` ${os.cpus().length} cores, load average ${os.loadavg()[0].toFixed(1)}; host + all WebKit processes\n`);
const row = (label, f, key, target, bareValue = '-') => [label, bareValue, f(mirvo[key]), f(defaults[key]), f(plain[key]), target];
table(['', 'bare WebKitGTK', 'Mirvo', 'WebKit defaults', 'no compositing', 'target'], [
  row('exec → pet painted', fmtMs, 'start', '≤ bare', fmtMs(b.start)),
  row('CPU, pet at rest', fmtCpu, 'petCpu', '≤ 2 %', fmtCpu(b.petCpu)),
  row('CPU, pet, idle motion off', fmtCpu, 'petStillCpu', '≤ 0.5 %'),
  row('CPU, pet + panel at rest', fmtCpu, 'panelCpu', '≤ 3 %'),
  row('CPU, panel hidden', fmtCpu, 'hiddenCpu', 'pet\'s'),
  row('PSS, pet only', fmtMiB, 'petPss', '≤ 200 MiB', fmtMiB(b.petPss)),
  row('PSS, pet + main panel', fmtMiB, 'panelPss', '≤ 240 MiB'),
  row('PSS, all four windows', fmtMiB, 'allPss', '≤ 280 MiB'),
]);
console.log('("WebKit defaults": GL painting and DMABuf frames; "no compositing" draws wrong in transparent windows)');

if (mirvo.day) {
  console.log('\nA simulated busy day in the main page (all four windows open): PSS of the tree after each activity\n');
  const names = ['start', ...Object.keys(ACTIVITIES)];
  const end = (f) => f[names[names.length - 1]];
  table(['round', ...names, 'growth'], mirvo.day.map(([round, f]) => [round, ...names.map((n) => fmtMiB(f[n])),
    growth(f.start, end(f))]));
  const warm = mirvo.day[0][1];
  const last = mirvo.day[mirvo.day.length - 1][1];
  const days = mirvo.day.length - 1;
  console.log(`\ngrowth after the warm-up day, over ${days} days: ${growth(end(warm), end(last))}, `
    + `${((end(last).pss - end(warm).pss) / days).toFixed(1)} MiB a day (target < 5 MiB a day)`);
  const kinds = Object.keys(end(last).by);
  console.log(`of it, by process: ${kinds.map((k) => `${k} ${((end(last).by[k] || 0) - (end(warm).by[k] || 0)).toFixed(1)} MiB`).join(', ')}`);
  console.log('by activity, summed over those days (MiB): ' + names.slice(1).map((n, i) => {
    const sum = mirvo.day.slice(1).reduce((acc, [, f]) => acc + f[n].pss - f[names[i]].pss, 0);
    return `${n} ${sum.toFixed(1)}`;
  }).join(', '));
}
process.exit(0);
