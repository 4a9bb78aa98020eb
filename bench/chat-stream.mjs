// Page benchmark of a long streamed chat reply in headless Chromium: 2,000 stream events
// (three characters each, one event a millisecond, delivered in the bursts a 4 ms timer
// gives) go through the page's model-service client into the real chat tab, whose list
// already holds 80 lines. Side by side in one run:
//   stream only   the same events through aiRequestStream with no rendering (the baseline)
//   chat tab      sendChat: the live bubble changes once per animation frame
//   every piece   the chat tab with the bubble changed at every event (only with
//                 --every-piece: it takes minutes)
// Figures: the stream's own duration, when the whole text was on screen, when the reply was
// stored, the frames seen meanwhile, how many took longer than 50 ms and the longest.
// Prints a table; asserts nothing.
//
//   node bench/chat-stream.mjs [events] [--every-piece]     (default 2000 events)
globalThis.MIRVO_BENCH = true; // the harness then registers no node:test hooks
const { openPage, shutdown } = await import('../tests/web/harness.mjs');

const args = process.argv.slice(2);
const EVENTS = Math.max(100, Number(args.find((a) => /^\d+$/.test(a))) || 2000);
const VARIANTS = ['stream only', 'chat tab', ...(args.includes('--every-piece') ? ['every piece'] : [])];
const now = Date.now();
const state = {
  version: 2,
  settings: { ai: { enabled: true, protocol: 'openai', endpoint: '', model: 'bench', apiKey: '' } },
  chats: Array.from({ length: 80 }, (_, i) => ({
    role: i % 2 ? 'pet' : 'user', text: `${i % 2 ? '好呀，' : '我想'}${'慢慢把事情理清楚。'.repeat(1 + (i % 8))}`, ts: now - (80 - i) * 60000,
  })),
};

async function run(variant) {
  const h = await openPage('index.html', { bridge: true, localStorage: { 'mirvo.state.v1': state } });
  try {
    await h.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted === true);
    return await h.page.evaluate(async ({ events, variant: kind }) => {
      hideBubble();
      setPanelTab('chat');
      await new Promise((r) => setTimeout(r, 300));
      const PIECES = ['慢慢来', '，先做', '一件小', '事。\n'];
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
      // When the whole text stands in the live bubble.
      const update = updateChatStreamBubble;
      // eslint-disable-next-line no-global-assign
      updateChatStreamBubble = () => {
        update();
        const span = document.getElementById('chatStreamingText');
        if (marks.shown === undefined && span && span.textContent.length === full.length) marks.shown = performance.now();
      };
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
      const storedText = S.chats[S.chats.length - 1].text;
      return {
        stream: marks.streamEnd - marks.streamStart,
        shown: marks.shown === undefined ? null : marks.shown - start,
        stored: marks.stored - start,
        frames: frames.length,
        slow: frames.filter((f) => f > 50).length,
        longest: frames.length ? Math.max(...frames) : 0,
        storedChars: kind === 'stream only' ? null : storedText.length,
      };
    }, { events: EVENTS, variant });
  } finally {
    await h.close().catch(() => {});
  }
}

const rows = [];
try {
  for (const variant of VARIANTS) rows.push([variant, await run(variant)]);
} finally {
  await shutdown();
}

const ms = (v) => (v === null || v === undefined ? '—' : `${v.toFixed(0)} ms`);
console.log(`chat stream: ${EVENTS} events into a chat list of 80 lines (headless Chromium)`);
console.log(['variant', 'stream', 'text shown whole', 'stored', 'frames', 'frames > 50 ms', 'longest frame', 'stored chars']
  .map((c, i) => (i ? c.padStart(16) : c.padEnd(12))).join(''));
for (const [variant, r] of rows) {
  console.log([variant.padEnd(12), ms(r.stream), ms(r.shown), ms(r.stored), String(r.frames), String(r.slow), ms(r.longest),
    r.storedChars === null ? '—' : String(r.storedChars)].map((c, i) => (i ? c.padStart(16) : c)).join(''));
}
console.log('stored: after the stream ends the chat tab waits 80 ms before it stores the reply.');
