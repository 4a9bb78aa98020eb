// A test run stopped in the middle of the end-to-end suite leaves nothing
// running: a test file holding a desktop (display server, bus, window
// manager, compositor, tray watcher, WebDriver, the program and its WebKit
// processes) is stopped in the ways a run ends early, and afterwards no
// process of it is left and its temporary folder is gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { repoRoot, requireBuild, waitFor, WAIT_LIMIT } from './harness.mjs';

const CONTAIN = path.join(repoRoot, 'scripts', 'contain');
const HELD = path.join(repoRoot, 'tests', 'e2e', 'fixtures', 'held-desktop.mjs');

// Live processes (not zombies) of this user: [{ pid, name, cmdline, environ }].
function liveProcesses() {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).flatMap((pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
      if (/^\S+ \(.*\) Z/.test(stat)) return [];
      return [{
        pid: Number(pid),
        name: /\((.*)\)/.exec(stat)[1],
        cmdline: fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').join(' '),
        environ: fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0'),
      }];
    } catch { return []; /* gone, or not ours */ }
  });
}

// Starts the held test file (through the wrapper unless `bare`), in a
// process group of its own; resolves once its desktop and program are up.
async function startHeld(t, { bare }) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvo-cleanup-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const ready = path.join(work, 'ready.json');
  const runner = ['node', '--test', HELD];
  const [cmd, ...args] = bare ? runner : [CONTAIN, ...runner];
  // Without NODE_TEST_CONTEXT: a node --test that sees it thinks it runs inside this
  // file's runner and runs nothing. A bare run has no run marker of its own: the one
  // of the run this file belongs to would make every process of that run look left over.
  const { NODE_TEST_CONTEXT, MIRVO_TEST_RUN, ...env } = process.env;
  const child = spawn(cmd, args, {
    cwd: repoRoot, detached: true, stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...env, ...(bare || !MIRVO_TEST_RUN ? {} : { MIRVO_TEST_RUN }), HELD_READY: ready },
  });
  let output = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { output += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { output += d; });
  // 'exit', not 'close': processes it leaves behind may hold its output open.
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let over = false;
  exited.then(() => { over = true; });
  // Should the test fail before the stop, the held run is ended here.
  t.after(async () => {
    if (!over) { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }
    await exited;
  });
  const held = await waitFor(() => {
    if (over) throw new Error(`the held run ended early:\n${output}`);
    return fs.existsSync(ready) && JSON.parse(fs.readFileSync(ready, 'utf8'));
  }, { timeout: 180000, interval: 200, what: 'the held desktop to be up' });
  return { child, exited, held, output: () => output };
}

// What is left of a held run: processes that name its temporary folder or
// carry its environment, and those it started (same pid and name).
function leftOf(held) {
  const started = new Map(held.processes.map((p) => [p.pid, p.name]));
  return liveProcesses().filter((p) => p.cmdline.includes(held.tmp)
    || p.environ.some((v) => v.includes(held.tmp))
    || (held.run && p.environ.includes(`MIRVO_TEST_RUN=${held.run}`))
    || started.get(p.pid) === p.name).map((p) => `${p.pid} ${p.name} ${p.cmdline}`);
}

const STOPS = [
  { name: 'SIGTERM to the wrapper (the test command stopped)', bare: false, stop: (c) => process.kill(c.pid, 'SIGTERM') },
  { name: 'SIGINT to the whole process group (Ctrl-C, a time limit)', bare: false, stop: (c) => process.kill(-c.pid, 'SIGINT') },
  { name: 'SIGTERM to a bare node --test (the harness on its own)', bare: true, stop: (c) => process.kill(c.pid, 'SIGTERM') },
];

test('a stopped end-to-end run leaves no process and no temporary folder behind', { concurrency: true }, async (t) => {
  requireBuild();
  await Promise.all(STOPS.map(({ name, bare, stop }) => t.test(name, async (st) => {
    const { child, exited, held, output } = await startHeld(st, { bare });
    assert.ok(held.processes.length >= 7, JSON.stringify(held.processes));
    if (!bare) assert.ok(held.run, 'the run marker reaches the test file');
    stop(child);
    const end = await exited;
    assert.ok(end.code !== 0 || end.signal, `the stopped run does not report success:\n${output()}`);
    // The test file's own process may still be clearing up after the runner above it ended.
    let left = [];
    await waitFor(() => (left = leftOf(held)).length === 0 && !fs.existsSync(held.tmp),
      { timeout: WAIT_LIMIT, what: 'the run\'s processes to end and its folder to go' }).catch(() => {});
    assert.deepEqual(left, []);
    assert.equal(fs.existsSync(held.tmp), false, 'the desktop\'s temporary folder is removed');
  })));
});

test('a run killed outright is swept by the next one', async (t) => {
  requireBuild();
  const { child, exited, held } = await startHeld(t, { bare: false });
  // SIGKILL reaches the wrapper only: its command and the desktop live on, orphaned.
  process.kill(child.pid, 'SIGKILL');
  await exited;
  t.after(() => fs.rmSync(held.tmp, { recursive: true, force: true }));
  assert.notDeepEqual(leftOf(held), []);
  const next = spawn(CONTAIN, ['true'], { stdio: 'ignore' });
  assert.equal(await new Promise((resolve) => next.on('close', resolve)), 0);
  let left = [];
  await waitFor(() => (left = leftOf(held)).length === 0, { timeout: WAIT_LIMIT, what: 'the orphans to end' }).catch(() => {});
  assert.deepEqual(left, []);
});
