#!/usr/bin/env bash
# CPU cost of the desktop pet at rest: the idle animations (float, breathing,
# aura, sprout sway) against the same page with them switched off (the body
# class `no-idle`, as the setting "idle animations" off gives). Prints both,
# side by side, and their ratio.
#
#   bench/pet-idle-cpu.sh [seconds]          default 60
#
# With a built program ($MIRVO_BUILD_DIR or build/, holding mirvo and
# tools/sni_watcher) it measures the real program on its own desktop (Xvfb,
# openbox, xcompmgr, private bus; the end-to-end harness), driven by
# WebKitWebDriver: two runs one after the other, host process and WebKit
# processes counted apart. Without one it measures the page alone in two
# headless Chromium instances side by side. The output says which.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "usage: $0 [seconds]" >&2; exit 2; }
build=${MIRVO_BUILD_DIR:-build}
if [[ -x $build/mirvo && -x $build/tools/sni_watcher ]]; then mode=program; else mode=page; fi
[[ -d node_modules/playwright-core || $mode == program ]] || { echo "npm ci first (playwright-core)" >&2; exit 2; }

export MIRVO_BUILD_DIR=$build
exec node --input-type=module - "$mode" "$seconds" <<'EOF'
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [mode, secondsText] = process.argv.slice(2).filter((a) => a !== '-');
const seconds = Number(secondsText);
const root = process.cwd();
const WARM_UP_MS = 3000;
const TICKS = 100; // USER_HZ on Linux
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------- /proc

function readStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
    // rest[0] is field 3 (state): ppid is field 4, utime 14, stime 15.
    return { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) };
  } catch {
    return null;
  }
}

function descendants(rootPid) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const st = readStat(name);
    if (!st) continue;
    if (!children.has(st.ppid)) children.set(st.ppid, []);
    children.get(st.ppid).push(Number(name));
  }
  const out = [];
  const walk = (pid) => { for (const c of children.get(pid) || []) { out.push(c); walk(c); } };
  walk(rootPid);
  return out;
}

const ticksOf = (pids) => pids.reduce((sum, pid) => sum + (readStat(pid)?.ticks ?? 0), 0);

// CPU seconds of each named group of processes over the window.
async function measure(groups) {
  const before = Object.fromEntries(Object.entries(groups).map(([k, pids]) => [k, ticksOf(pids())]));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const out = {};
  for (const [k, pids] of Object.entries(groups)) out[k] = (ticksOf(pids()) - before[k]) / TICKS;
  return { wall, cpu: out };
}

// ---------------------------------------------------------------- report

function report(title, rows) {
  const pct = (cpu, wall) => `${((100 * cpu) / wall).toFixed(2)} %`;
  console.log(title);
  console.log(`window ${seconds} s after ${WARM_UP_MS / 1000} s of warm-up; ${os.cpus().length} cores; load average ${os.loadavg()[0].toFixed(1)}`);
  console.log('');
  const cols = Object.keys(rows[0].cpu);
  const head = ['', ...cols.flatMap((c) => [`${c} cpu-s`, `${c} % core`])];
  const lines = [head];
  for (const r of rows) lines.push([r.name, ...cols.flatMap((c) => [r.cpu[c].toFixed(2), pct(r.cpu[c], r.wall)])]);
  const widths = head.map((_, i) => Math.max(...lines.map((l) => l[i].length)));
  for (const l of lines) console.log(l.map((cell, i) => (i ? cell.padStart(widths[i]) : cell.padEnd(widths[i]))).join('  '));
  const [on, off] = rows;
  const total = (r) => Object.values(r.cpu).reduce((a, b) => a + b, 0);
  const ratio = total(off) > 0 ? (total(on) / total(off)).toFixed(2) : 'n/a (baseline used no measurable CPU)';
  console.log('');
  console.log(`ratio animations on / off (all processes): ${ratio}`);
}

// ---------------------------------------------------------------- the page alone

async function pageAlone() {
  const { chromium } = await import(pathToFileURL(path.join(root, 'node_modules/playwright-core/index.mjs')).href);
  const petUrl = pathToFileURL(path.join(root, 'web/pet.html')).href;
  const state = (idle) => JSON.stringify({
    profile: { theme: 'cream', petName: '毛球', petSize: 1 },
    settings: { appearance: { idleAnimations: idle } },
    meta: { moodOverride: 'idle' },
  });
  const variants = [['animations on (idle)', true], ['animations off (no-idle)', false]];
  const runs = [];
  try {
    for (const [name, idle] of variants) {
      const server = await chromium.launchServer({
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
          '--disable-component-update', '--disable-sync'],
      });
      const browser = await chromium.connect(server.wsEndpoint());
      const page = await browser.newPage({ viewport: { width: 220, height: 260 } });
      await page.addInitScript((doc) => localStorage.setItem('mirvo.state.v1', doc), state(idle));
      await page.goto(petUrl);
      const noIdle = await page.evaluate(() => document.body.classList.contains('no-idle'));
      if (noIdle === idle) throw new Error(`the page did not take idleAnimations ${idle}`);
      const pid = server.process().pid;
      runs.push({ name, server, browser, pids: () => [pid, ...descendants(pid)] });
    }
    await sleep(WARM_UP_MS);
    // Both at once, so that both see the same load on the machine.
    const results = await Promise.all(runs.map((r) => measure({ chromium: r.pids })));
    report('pet idle CPU: the page alone in headless Chromium (no built program found)',
      runs.map((r, i) => ({ name: r.name, ...results[i] })));
  } finally {
    for (const r of runs) { await r.browser.close().catch(() => {}); await r.server.close().catch(() => {}); }
  }
}

// ---------------------------------------------------------------- the real program

async function realProgram() {
  const e2e = await import(pathToFileURL(path.join(root, 'tests/e2e/harness.mjs')).href);
  const binary = fs.realpathSync(e2e.mirvoBinary);
  const desktop = await e2e.startDesktop(null, { screen: '1920x1080' });
  const rows = [];
  try {
    const driver = await desktop.webdriver();
    for (const [name, off] of [['animations on (idle)', false], ['animations off (no-idle)', true]]) {
      const session = await driver.session();
      await session.findHandle((url) => url.endsWith('/pet.html'));
      await desktop.waitForWindow(e2e.PET_TITLE);
      await session.exec('document.body.classList.toggle("no-idle", arguments[0]); return true;', [off]);
      const host = await e2e.waitFor(() => descendants(driver.proc.pid).find((pid) => {
        try { return fs.realpathSync(`/proc/${pid}/exe`) === binary; } catch { return false; }
      }), { what: 'the program process' });
      await sleep(WARM_UP_MS);
      const result = await measure({ host: () => [host], webkit: () => descendants(host) });
      rows.push({ name, ...result });
      await session.close();
      await e2e.waitFor(() => !readStat(host), { what: 'the program to end' });
    }
  } finally {
    await desktop.stop();
  }
  report(`pet idle CPU: the real program (${path.relative(root, e2e.mirvoBinary)}) under Xvfb, pet window only`, rows);
}

try {
  if (mode === 'program') await realProgram();
  else await pageAlone();
  process.exit(0);
} catch (err) {
  console.error(`pet-idle-cpu: ${err.message}`);
  process.exit(1);
}
EOF
