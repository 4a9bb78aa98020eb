// Time a second launch of Mirvo takes to hand over to the running instance
// and end, side by side with starting and ending /bin/true (the cost of a
// process start alone on this machine).
//
//   node bench/second_launch.mjs [runs]      (build first: scripts/build)
//
// Runs on a private desktop (Xvfb, openbox, session bus, tray watcher) from
// the end-to-end harness; MIRVO_BUILD_DIR picks another build folder.
import { spawn } from 'node:child_process';
import { startDesktop, exitWithin, PET_TITLE } from '../tests/e2e/harness.mjs';

const runs = Number(process.argv[2] ?? 20);

function timeProcess(cmd, args, env) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(cmd, args, { env, stdio: 'ignore' });
    child.on('error', reject);
    child.on('close', (code) => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (code !== 0) reject(new Error(`${cmd} ended with ${code}`));
      else resolve(ms);
    });
  });
}

function summary(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { min: s[0], median: at(0.5), p90: at(0.9), max: s[s.length - 1] };
}

const desktop = await startDesktop(null);
try {
  const instance = desktop.launch();
  await desktop.tray();
  await desktop.waitForWindow(PET_TITLE);

  const baseline = [];
  const second = [];
  for (let i = 0; i < runs; i++) {
    baseline.push(await timeProcess('/bin/true', [], desktop.env));
    second.push(await timeProcess(instance.child.spawnfile, [], desktop.env));
  }
  if (instance.exitedWith) throw new Error('the running instance ended during the benchmark');

  const rows = [['/bin/true (baseline)', summary(baseline)], ['mirvo second launch', summary(second)]];
  console.log(`second launch, ${runs} runs, wall time in ms`);
  console.log('what'.padEnd(24) + ['min', 'median', 'p90', 'max'].map((h) => h.padStart(9)).join(''));
  for (const [name, s] of rows) {
    console.log(name.padEnd(24) + [s.min, s.median, s.p90, s.max].map((v) => v.toFixed(1).padStart(9)).join(''));
  }
  instance.kill('SIGTERM');
  await exitWithin(instance, 5000);
} finally {
  await desktop.stop();
}
