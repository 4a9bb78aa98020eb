// Memory of the real program across rounds of streamed replies. A loopback
// model service answers every request with a reply of EVENTS server-sent
// events; each round the main page asks for REPLIES such replies through the
// host's streaming command, one after another, and waits for every event to
// arrive. After each round it prints the host process's anonymous memory and
// the PSS of the host and of its WebKit processes. Side by side, in the same
// program and the same rounds: the same number of plain (non-streamed)
// requests, the baseline of what a call costs without its events.
//
//   node bench/stream-memory.mjs [rounds] [replies] [events]     default 5 50 200
//
// The first round is the warm-up; a flat line after it is what we want.
// Needs scripts/build first. Prints; asserts nothing.
import fs from 'node:fs';
import http from 'node:http';
import {
  startDesktop, waitFor, waitForOwnPaint, switchToLabel, mirvoBinary, PET_TITLE, MAIN_TITLE,
} from '../tests/e2e/harness.mjs';
import { inPage } from '../tests/e2e/panel-helpers.mjs';

const [ROUNDS, REPLIES, EVENTS] = [[2], [3], [4]].map(([i], k) => Math.max(1, Number(process.argv[i]) || [5, 50, 200][k]));

async function startService() {
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const part of req) body += part;
    if (!JSON.parse(body || '{}').stream) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { content: '好的' } }] }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    for (let i = 0; i < EVENTS; i += 1) res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: `片段${i}` } }] })}\n\n`);
    res.end('data: [DONE]\n\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => { server.closeAllConnections?.(); server.close(); } };
}

function children(root) {
  const byParent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(name));
    } catch { /* gone meanwhile */ }
  }
  const out = [];
  const walk = (pid) => { for (const c of byParent.get(pid) || []) { out.push(c); walk(c); } };
  walk(root);
  return out;
}

const kib = (pid, file, field) => {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/${file}`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
};
const mib = (k) => (k / 1024).toFixed(1).padStart(7);

function programPid(driverPid) {
  const binary = fs.realpathSync(mirvoBinary);
  return children(driverPid).find((pid) => {
    try { return fs.realpathSync(`/proc/${pid}/exe`) === binary; } catch { return false; }
  });
}

function figures(pid) {
  const web = children(pid);
  return {
    anon: kib(pid, 'status', 'RssAnon'),
    hostPss: kib(pid, 'smaps_rollup', 'Pss'),
    webPss: web.reduce((sum, p) => sum + kib(p, 'smaps_rollup', 'Pss'), 0),
  };
}

// One round in the main page: `replies` requests one after another; a
// streamed one resolves once all its events have arrived.
async function round(session, endpoint, stream) {
  await inPage(session, async (url, replies, events, streamed) => {
    const bridge = window.__MIRVO_BRIDGE__;
    const args = { protocol: 'openai', endpoint: url, apiKey: 'sk-bench', model: 'bench', messages: [{ role: 'user', content: '在吗' }] };
    for (let i = 0; i < replies; i += 1) {
      if (!streamed) { await bridge.invoke('ai_request', args); continue; }
      const requestId = `bench-${Date.now()}-${i}`;
      let got = 0;
      const off = await bridge.listen('mirvo://ai-stream', (e) => { if (e.payload && e.payload.requestId === requestId && e.payload.delta) got += 1; });
      await bridge.invoke('ai_request_stream', { requestId, ...args });
      while (got < events) await new Promise((r) => setTimeout(r, 20));
      off();
    }
  }, [endpoint, REPLIES, EVENTS, stream]);
}

const service = await startService();
const desktop = await startDesktop(null, { screen: '1280x800' });
try {
  const driver = await desktop.webdriver();
  const session = await driver.session();
  await session.req('POST', '/timeouts', { script: 30 * 60 * 1000 });
  const tray = await desktop.tray();
  await desktop.waitForWindow(PET_TITLE);
  await tray.click('打开棠屿');
  const main = await desktop.waitForWindow(MAIN_TITLE);
  await switchToLabel(session, 'main');
  await waitFor(() => session.exec('return typeof S !== "undefined" && !!S && pageStarted === true;'), { what: 'the main page' });
  await waitForOwnPaint(desktop, main.id);
  const pid = programPid(driver.proc.pid);
  const endpoint = `${service.origin}/v1`;

  console.log(`${ROUNDS} rounds of ${REPLIES} replies; a streamed reply has ${EVENTS} events (MiB)\n`);
  console.log('round  | plain: host anon  host PSS  web PSS | streamed: host anon  host PSS  web PSS');
  const rows = [];
  for (let r = 0; r < ROUNDS; r += 1) {
    await round(session, endpoint, false);
    const plain = figures(pid);
    await round(session, endpoint, true);
    const streamed = figures(pid);
    rows.push({ plain, streamed });
    console.log(`${String(r === 0 ? 'warm' : r).padStart(6)} |      ${mib(plain.anon)}  ${mib(plain.hostPss)}  ${mib(plain.webPss)} |         ${mib(streamed.anon)}  ${mib(streamed.hostPss)}  ${mib(streamed.webPss)}`);
  }
  if (rows.length > 1) {
    const grow = (key, side) => (rows.at(-1)[side][key] - rows[0][side][key]) / 1024 / (rows.length - 1);
    console.log(`\ngrowth per round after the warm-up: plain host anon ${grow('anon', 'plain').toFixed(2)} MiB, `
      + `streamed host anon ${grow('anon', 'streamed').toFixed(2)} MiB, streamed web PSS ${grow('webPss', 'streamed').toFixed(2)} MiB`);
  }
  await session.close().catch(() => {});
} finally {
  await desktop.stop();
  service.close();
}
