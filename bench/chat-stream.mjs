// Page benchmark of a long streamed chat reply in headless Chromium: stream events (three
// characters each by default, one event a millisecond, delivered in the bursts a 4 ms timer
// gives) go through the page's model-service client into the real chat tab, whose list
// already holds 80 lines. A 2,000-event and a 20,000-event reply side by side, each as:
//   stream only   the same events through aiRequestStream with no rendering (the floor)
//   chat tab      sendChat: the live bubble draws what arrived since the last frame
//   old drawing   the chat tab with the live bubble of an earlier commit (the whole text
//                 kept, compared and rewritten every frame): the baseline. Its functions are
//                 taken from `git show <ref>:web/app/81-chat.js`; <ref> defaults to the
//                 commit before the bounded drawing came in.
//   every piece   the chat tab with the bubble drawn at every event (only with --every-piece)
// Figures: the stream's own duration, when the end of the text was on screen, when the reply
// was stored, the frame rate meanwhile, frames over 50 ms, the longest frame and the longest
// main-thread task from the first event until the reply is stored (long-task entries), the
// characters stored. Prints a table; asserts nothing.
//
//   node bench/chat-stream.mjs [events...] [--piece=<chars>] [--baseline=<git ref>] [--no-baseline] [--every-piece]
//                                                     (default events: 2000 20000)
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

globalThis.MIRVO_BENCH = true; // the harness then registers no node:test hooks
const { openPage, shutdown } = await import('../tests/web/harness.mjs');

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const option = (name) => { const a = args.find((x) => x.startsWith(`--${name}=`)); return a ? a.slice(name.length + 3) : null; };
const SIZES = args.filter((a) => /^\d+$/.test(a)).map((a) => Math.max(100, Number(a)));
if (!SIZES.length) SIZES.push(2000, 20000);
const PIECE_CHARS = Math.max(1, Number(option('piece')) || 3);

// The old live bubble: the chat functions of the baseline commit, declared again over the
// current ones in the page.
function baselineSource() {
  if (args.includes('--no-baseline')) return null;
  const git = (...a) => execFileSync('git', a, { cwd: ROOT, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  let ref = option('baseline');
  try {
    if (!ref) {
      const added = git('log', '--format=%H', '-S', 'createStreamKeeper', '--', 'web/app/80-ai.js').split('\n').filter(Boolean).at(-1);
      ref = added ? added + '^' : 'HEAD';
    }
    const source = git('show', `${ref}:web/app/81-chat.js`);
    if (source.includes('createStreamKeeper')) return null;
    const names = ['chatLiveRow', 'renderChat', 'updateChatStreamBubble', 'chatServiceReply'];
    const parts = names.map((name) => {
      const m = new RegExp(`\\n((?:async )?function ${name}\\([\\s\\S]*?\\n\\})\\n`).exec(source);
      if (!m) throw new Error(`no ${name} in ${ref}`);
      return m[1];
    });
    return { ref: git('rev-parse', '--short', ref), code: parts.join('\n') };
  } catch (error) {
    console.error(`chat-stream: no baseline (${error.message.split('\n')[0]})`);
    return null;
  }
}
const BASELINE = baselineSource();
const VARIANTS = ['stream only', 'chat tab', ...(BASELINE ? ['old drawing'] : []), ...(args.includes('--every-piece') ? ['every piece'] : [])];
const now = Date.now();
const state = {
  version: 2,
  settings: { ai: { enabled: true, protocol: 'openai', endpoint: '', model: 'bench', apiKey: '' } },
  chats: Array.from({ length: 80 }, (_, i) => ({
    role: i % 2 ? 'pet' : 'user', text: `${i % 2 ? '好呀，' : '我想'}${'慢慢把事情理清楚。'.repeat(1 + (i % 8))}`, ts: now - (80 - i) * 60000,
  })),
};

async function run(variant, events) {
  const h = await openPage('index.html', { bridge: true, localStorage: { 'mirvo.state.v1': state } });
  try {
    await h.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted === true);
    // Declared in the page's global scope over the current functions (a debugger-side
    // evaluation, which the page's script policy does not apply to).
    if (variant === 'old drawing') await h.page.evaluate((code) => { (0, eval)(code); }, BASELINE.code);
    return await h.page.evaluate(async ({ events, variant: kind, pieceChars }) => {
      hideBubble();
      setPanelTab('chat');
      await new Promise((r) => setTimeout(r, 300));
      const PIECES = ['慢慢来', '，先做', '一件小', '事。\n'].map((p) => p.repeat(Math.ceil(pieceChars / 3)).slice(0, pieceChars));
      const full = Array.from({ length: events }, (_, i) => PIECES[i % PIECES.length]).join('');
      const marks = {};
      // The host: emits the stream events at one a millisecond, then answers the command.
      window.__MIRVO_BRIDGE__.invoke = (command, args) => {
        if (command !== 'ai_request_stream') return Promise.resolve(null);
        return new Promise((resolve) => {
          let sent = 0;
          const t0 = performance.now();
          marks.streamStart = t0;
          const tick = () => {
            const due = Math.min(events, Math.floor(performance.now() - t0) + 1);
            while (sent < due) {
              window.__mirvoFakeDeliver('mirvo://ai-stream', { requestId: args.requestId, delta: PIECES[sent % PIECES.length] });
              sent += 1;
            }
            if (sent < events) setTimeout(tick, 1);
            else { marks.streamEnd = performance.now(); resolve(full); }
          };
          tick();
        });
      };
      // When the end of the whole text stands in the live bubble (the bubble's text is
      // read only once every event is out).
      const update = updateChatStreamBubble;
      const end = full.slice(-200);
      // eslint-disable-next-line no-global-assign
      updateChatStreamBubble = () => {
        update();
        const span = marks.streamEnd !== undefined && marks.shown === undefined && document.getElementById('chatStreamingText');
        if (span && span.textContent.endsWith(end)) marks.shown = performance.now();
      };
      const tasks = [];
      const observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) tasks.push(e); });
      observer.observe({ type: 'longtask' });
      if (kind === 'every piece') {
        // eslint-disable-next-line no-global-assign
        scheduleChatStreamUpdate = () => updateChatStreamBubble();
      }
      const frames = [];
      let running = true;
      let last = null;
      const frame = (ts) => {
        if (last !== null) frames.push(ts - last);
        last = ts;
        if (running) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      const start = performance.now();
      if (kind === 'stream only') await aiRequestStream([{ role: 'user', content: '多说一点' }], {}, () => {});
      else await sendChat('多说一点');
      marks.stored = performance.now();
      running = false;
      await new Promise((r) => setTimeout(r, 50));
      for (const e of observer.takeRecords()) tasks.push(e);
      observer.disconnect();
      const storedText = S.chats[S.chats.length - 1].text;
      return {
        stream: marks.streamEnd - marks.streamStart,
        shown: marks.shown === undefined ? null : marks.shown - start,
        stored: marks.stored - start,
        frames: frames.length,
        slow: frames.filter((f) => f > 50).length,
        longest: frames.length ? Math.max(...frames) : 0,
        fps: frames.length / ((marks.stored - start) / 1000),
        // Tasks from the first event until the reply is stored: the tab's opening render is
        // not the stream's.
        longestTask: Math.max(0, ...tasks.filter((e) => e.startTime + e.duration > marks.streamStart && e.startTime < marks.stored)
          .map((e) => e.duration)),
        storedChars: kind === 'stream only' ? null : storedText.length,
      };
    }, { events, variant, pieceChars: PIECE_CHARS });
  } finally {
    await h.close().catch(() => {});
  }
}

const rows = [];
try {
  for (const events of SIZES) for (const variant of VARIANTS) rows.push([events, variant, await run(variant, events)]);
} finally {
  await shutdown();
}

const ms = (v) => (v === null || v === undefined ? '—' : `${v.toFixed(0)} ms`);
console.log(`chat stream: ${SIZES.join(' and ')} events of ${PIECE_CHARS} characters into a chat list of 80 lines (headless Chromium)`
  + (BASELINE ? `; old drawing from ${BASELINE.ref}` : ''));
const head = ['events', 'variant', 'stream', 'end shown', 'stored', 'frames/s', 'frames > 50 ms', 'longest frame', 'longest task', 'stored chars'];
const widths = [8, 13, 10, 11, 10, 10, 15, 14, 13, 13];
const line = (cells) => cells.map((c, i) => (i < 2 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('');
console.log(line(head));
for (const [events, variant, r] of rows) {
  console.log(line([events, variant, ms(r.stream), ms(r.shown), ms(r.stored), r.fps.toFixed(1), r.slow, ms(r.longest),
    r.longestTask ? ms(r.longestTask) : '< 50 ms', r.storedChars === null ? '—' : r.storedChars]));
}
console.log('stored: after the stream ends the chat tab waits 80 ms before it stores the reply. A long task is one over 50 ms.');
