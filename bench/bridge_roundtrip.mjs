// Cost of the page bridge in the real web view: a host command's round trip
// (page -> script message -> main-loop queue -> answer) side by side with a
// request for a small page file over the app scheme (page -> host -> page
// without the bridge), and how fast a command's events reach the page.
//
//   node bench/bridge_roundtrip.mjs [calls]   (needs build/tools/fw_probe)
//
// Runs the framework's probe program on a private desktop through
// WebKitWebDriver; MIRVO_BUILD_DIR picks another build folder. Prints
// figures only.
import { startProbeDesktop as startDesktop, openProbeSession } from '../tests/e2e/probe.mjs';

const calls = Number(process.argv[2] ?? 500);

const desk = await startDesktop();
let session;
try {
  session = await openProbeSession(desk);
  const { ok } = await session.inPage('main', `
    const n = args[0];
    const bridge = window.__MIRVO_BRIDGE__;
    const time = async (one) => {
      for (let i = 0; i < 20; i += 1) await one(i);  // warm-up
      const t0 = performance.now();
      for (let i = 0; i < n; i += 1) await one(i);
      return (performance.now() - t0) / n;
    };
    const invoke = await time((i) => bridge.invoke('echo', { i }));
    const fetchFile = await time(() => fetch('/probe.css', { cache: 'no-store' }).then((r) => r.text()));
    const events = 2000;
    window.__probe.events.length = 0;
    const t0 = performance.now();
    await bridge.invoke('stream', { count: events });
    const streamMs = performance.now() - t0;
    return { invoke, fetchFile, events, received: window.__probe.events.length, streamMs };`, calls);
  const row = (name, ms) => console.log(`${name.padEnd(44)} ${(ms * 1000).toFixed(0).padStart(8)} µs`);
  console.log(`bridge round trip, ${calls} sequential calls (mean per call)`);
  row('baseline: fetch of a page file (app scheme)', ok.fetchFile);
  row('bridge: invoke("echo") with its answer', ok.invoke);
  console.log(`events: ${ok.received} of ${ok.events} stream events before the answer, `
    + `${ok.streamMs.toFixed(1)} ms (${((ok.events / ok.streamMs) * 1000).toFixed(0)} events/s)`);
} finally {
  await session?.driver.close().catch(() => {});
  await desk.stop();
}
