// Long streamed replies in Chromium: the chat tab's live bubble and the look-back summary keep
// and draw a bounded part of a reply however long it runs (its beginning, which is what gets
// stored, and its newest end), draw only what arrived since the last frame, and still lose no
// piece of a short reply, never show half a character. The host's "too long" stop keeps the
// beginning with a cut mark and says why.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reject } from './harness.mjs';
import { openMain, MORNING, storedState } from './main-helpers.mjs';

const START = MORNING + 10000;
const HEAD = 1200;
const TAIL = 2000;
const GAP = '\n……\n';
const MARK = '……';

async function openStream(t, state) {
  const calls = [];
  const h = await openMain(t, {
    bridge: true,
    state: { version: 2, settings: { ai: { enabled: true, protocol: 'openai', endpoint: '', model: 'm', apiKey: '' } }, ...state },
    commands: { ai_request_stream: (args) => new Promise((resolve) => { calls.push({ args, resolve }); }) },
  });
  await h.page.clock.pauseAt(START);
  await h.page.evaluate(() => hideBubble());
  h.calls = calls;
  h.finish = (value) => calls.at(-1).resolve(value);
  // Delivers the pieces piece(i) for i in [from, to) of the last call, in the page.
  h.deliver = (from, to, pieceSource) => h.page.evaluate(([a, b, source, requestId]) => {
    const piece = new Function('i', 'return ' + source);
    for (let i = a; i < b; i += 1) window.__mirvoFakeDeliver('mirvo://ai-stream', { requestId, delta: piece(i) });
  }, [from, to, pieceSource, calls.at(-1).args.requestId]);
  return h;
}

const frame = (page) => page.clock.runFor(20);

// The first `max` code units, not ending inside a surrogate pair (what a stored line keeps).
function cut(text, max) {
  if (text.length <= max) return text;
  const code = text.charCodeAt(max - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}

// The stored line of a whole reply: all of it while it fits, else its beginning and the cut mark.
function storedLine(text) {
  return text.length <= HEAD ? text : cut(text, HEAD - MARK.length).trimEnd() + MARK;
}

// What the live view must show of the text streamed so far (leading white space dropped):
// all of it while it fits, else the stored head, the gap mark and the newest `tail` characters.
function expectedView(text, head = HEAD, tail = TAIL) {
  const t = text.trimStart();
  const first = cut(t, head);
  if (t.length - first.length <= tail) return t;
  let start = t.length - tail;
  const code = t.charCodeAt(start);
  if (code >= 0xdc00 && code <= 0xdfff) start += 1;
  return first + GAP + t.slice(start);
}

test('20,000 pieces (5 MiB): the bubble and the kept text stay bounded; the stored line is the first 1198 characters and the cut mark', async (t) => {
  const h = await openStream(t, { chats: [] });
  const { page } = h;
  await page.evaluate(() => { setPanelTab('chat'); window.__sent = sendChat('写一本书'); });
  await h.waitFor(() => h.calls.length === 1);
  // Each piece names its number, so a lost or doubled piece shows in the head and the tail.
  const source = "'[' + i + ']' + 'x'.repeat(270)";
  const piece = (i) => '[' + i + ']' + 'x'.repeat(270);
  const PIECES = 20000;
  for (let from = 0; from < PIECES; from += 1000) {
    await h.deliver(from, from + 1000, source);
    await frame(page);
    const seen = await page.evaluate(() => ({
      head: chatStreaming.keeper.head.length, tail: chatStreaming.keeper.tail.length,
      shown: document.getElementById('chatStreamingText').textContent.length,
      nodes: document.getElementById('chatStreamingText').childNodes.length,
    }));
    assert.ok(seen.head <= HEAD && seen.tail <= 2 * TAIL, `kept ${seen.head} + ${seen.tail} after ${from + 1000} pieces`);
    assert.ok(seen.shown <= HEAD + GAP.length + TAIL && seen.nodes === 3, `shown ${seen.shown} in ${seen.nodes} nodes`);
  }
  let full = '';
  for (let i = 0; i < PIECES; i += 1) full += piece(i);
  assert.ok(full.length > 5 * 1024 * 1024);
  assert.equal(await page.textContent('#chatStreamingText'), expectedView(full));

  h.finish(full);
  await h.waitFor(() => page.evaluate(() => chatStreaming === null));
  await page.clock.runFor(80);
  await page.evaluate(() => window.__sent);
  const line = (await storedState(page)).chats.at(-1);
  assert.deepEqual([line.role, line.text], ['pet', storedLine(full)]);
  assert.equal(await page.$$eval('#chatMessages .chat-bubble', (b) => b.at(-1).textContent), storedLine(full));
  assert.equal(await page.$('#chatStreamingRow'), null);
});

test('the live bubble shows every piece across frames: short, just past the bound, far past it, with split pairs', async (t) => {
  const h = await openStream(t, { chats: [] });
  const { page } = h;
  await page.evaluate(() => setPanelTab('chat'));
  // Each case: pieces of the given sizes (cycling) delivered in the given runs per frame.
  const cases = [
    { name: 'short', text: '  \n晚上好，今天辛苦了。🌿慢慢来。', size: [1, 2, 3], perFrame: [1, 2, 5] },
    { name: 'just past', text: '字'.repeat(HEAD - 3) + '🌿🌿' + '尾'.repeat(TAIL + 40), size: [7, 1, 30], perFrame: [3, 40, 1] },
    { name: 'far past, small frames', text: Array.from({ length: 900 }, (_, i) => i + '🌿').join(''), size: [5, 2, 9], perFrame: [2, 17, 3] },
    { name: 'far past, big frames', text: Array.from({ length: 3000 }, (_, i) => i + '，').join(''), size: [13], perFrame: [400, 1] },
  ];
  for (const c of cases) {
    await page.evaluate(() => { window.__sent = sendChat('再说说'); });
    await h.waitFor(() => h.calls.length > cases.indexOf(c));
    const pieces = [];
    for (let at = 0, k = 0; at < c.text.length; k += 1) {
      const size = c.size[k % c.size.length];
      pieces.push(c.text.slice(at, at + size));
      at += size;
    }
    let sent = 0;
    for (let k = 0; sent < pieces.length; k += 1) {
      const batch = pieces.slice(sent, sent + c.perFrame[k % c.perFrame.length]);
      await page.evaluate(([list, requestId]) => {
        for (const delta of list) window.__mirvoFakeDeliver('mirvo://ai-stream', { requestId, delta });
      }, [batch, h.calls.at(-1).args.requestId]);
      sent += batch.length;
      await frame(page);
      const so = pieces.slice(0, sent).join('');
      assert.equal(await page.textContent('#chatStreamingText'), expectedView(so), `${c.name}: after ${sent} pieces`);
    }
    h.finish(c.text);
    await h.waitFor(() => page.evaluate(() => chatStreaming === null));
    await page.clock.runFor(80);
    await page.evaluate(() => window.__sent);
    const stored = (await storedState(page)).chats.at(-1).text;
    const whole = c.text.trim();
    assert.equal(stored, storedLine(whole), c.name);
    if (c.name === 'short') assert.deepEqual([stored[0], stored.at(-1)], ['晚', '。']);
  }
});

test('a live view never shows half a character, over many random splits of a text full of emoji', async (t) => {
  const h = await openStream(t, { chats: [] });
  const broken = await h.page.evaluate(() => {
    // A small seeded generator: every run of the test sees the same splits.
    let seed = 20260310;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const chars = ['a', '字', '🌿', '😀', ' ', '👩‍💻'];
    const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
    const found = [];
    for (let run = 0; run < 3000 && found.length < 3; run += 1) {
      const keeper = createStreamKeeper(1 + random(12), 1 + random(12));
      const box = document.createElement('span');
      let view = null;
      const pieces = 1 + random(40);
      for (let k = 0; k < pieces; k += 1) {
        let piece = '';
        for (let n = random(9); n >= 0; n -= 1) piece += chars[random(chars.length)];
        keepStreamPiece(keeper, piece);
        if (random(3) === 0) continue; // several pieces in one frame
        if (!view) view = createStreamView(box, keeper);
        else drawStreamView(view, keeper);
        const shown = streamKeeperShownText(keeper);
        if (lone.test(box.textContent) || lone.test(shown) || box.textContent !== shown) {
          found.push({ run, shown: JSON.stringify(shown), drawn: JSON.stringify(box.textContent) });
          break;
        }
      }
    }
    return found;
  });
  assert.deepEqual(broken, []);
});

test('a reply the host stops as too long keeps what arrived, with the failure sentence when it fits', async (t) => {
  const h = await openStream(t, { chats: [] });
  const { page } = h;
  await page.evaluate(() => setPanelTab('chat'));
  const reason = await page.evaluate(() => friendlyAIError(new Error('回复太长，已停止接收')));

  await page.evaluate(() => { window.__sent = sendChat('讲个故事'); });
  await h.waitFor(() => h.calls.length === 1);
  await h.deliver(0, 3, "['从前', '有座山', '\\n  ',][i]");
  await frame(page);
  h.finish(reject('回复太长，已停止接收'));
  await h.waitFor(() => page.evaluate(() => chatStreaming === null));
  await page.clock.runFor(80);
  await page.evaluate(() => window.__sent);
  assert.equal(reason, '回复太长，已停止接收');
  assert.equal((await storedState(page)).chats.at(-1).text, '从前有座山……\n\n（回复太长，已停止接收）');
  assert.deepEqual(await page.$$eval('#toastStack .toast', (els) => els.map((e) => e.textContent)), ['回复太长，已停止接收，已保留前面的内容。']);

  // Past the stored length the kept beginning is shortened to make room for the cut mark and
  // the sentence; what came after it, white space or not, does not change it. A stream broken
  // for another reason keeps its own note the same way.
  const note = '……\n\n（回复太长，已停止接收）';
  const broke = '……\n\n（云端 AI 中途断开，已保留已生成内容：暂时连不上这个接口，检查网络和接口地址后再试。）';
  const cases = [
    [1, "'段'.repeat(400)", '回复太长，已停止接收', note],
    [2, "i < 3 ? '段'.repeat(400) : ' \\n'", '回复太长，已停止接收', note],
    [3, "'段'.repeat(400)", '网络不可达：connection refused', broke],
    // The cut falls inside an emoji: the whole emoji goes.
    [4, "'段'.repeat(1183) + '😀' + '段'.repeat(20)", '回复太长，已停止接收', note],
  ];
  for (const [n, after, failure, end] of cases) {
    await page.evaluate(() => { window.__sent = sendChat('再讲一个'); });
    await h.waitFor(() => h.calls.length === 1 + n);
    await h.deliver(0, n === 4 ? 1 : 5000, after);
    h.finish(reject(failure));
    await h.waitFor(() => page.evaluate(() => chatStreaming === null));
    await page.clock.runFor(80);
    await page.evaluate(() => window.__sent);
    const text = (await storedState(page)).chats.at(-1).text;
    assert.ok(text.length <= HEAD && text.endsWith(end), `case ${n}: ${JSON.stringify(text.slice(-60))}`);
    const head = text.slice(0, -end.length);
    const room = HEAD - end.length - (n === 4 ? 1 : 0);
    assert.ok(/^段+$/.test(head) && head.length === room, `case ${n}: the head fills the rest (${head.length})`);
  }
});

test('a long look-back summary is kept and drawn within bounds; a short one is whole', async (t) => {
  const todos = [{ id: 'a', text: '写周报', source: '自己', date: '2026-03-09', time: '', done: true, doneAt: null, createdAt: 1 }];
  const h = await openStream(t, { todos });
  const { page } = h;
  const report = () => page.textContent('#historyReport');
  await page.evaluate(() => toggleHistoryPanel(true));

  await page.click('#historyGenerateBtn');
  await h.waitFor(() => h.calls.length === 1);
  const source = "'<' + i + '>' + '句'.repeat(60)";
  let full = '';
  for (let i = 0; i < 10000; i += 1) full += '<' + i + '>' + '句'.repeat(60);
  for (let from = 0; from < 10000; from += 2500) {
    await h.deliver(from, from + 2500, source);
    await frame(page);
    const kept = await page.evaluate(() => historyView.head.length + historyView.tail.length);
    assert.ok(kept <= 4000 + TAIL, `drawn ${kept}`);
  }
  assert.equal(await report(), expectedView(full, 4000, TAIL));
  h.finish(full);
  await page.waitForFunction(() => !historyGenerateBtn.disabled);
  assert.equal(await report(), expectedView(full, 4000, TAIL));
  assert.equal(await page.getAttribute('#historyReport', 'class'), 'history-report');

  await page.click('#historyGenerateBtn');
  await h.waitFor(() => h.calls.length === 2);
  await h.deliver(0, 4, "['一', '周', '顺', '利'][i]");
  await frame(page);
  assert.equal(await report(), '一周顺利');
  await h.deliver(0, 1, "'。'");
  await frame(page);
  assert.equal(await report(), '一周顺利。');
  h.finish(reject('回复太长，已停止接收'));
  await page.waitForFunction(() => !historyGenerateBtn.disabled);
  const reason = await page.evaluate(() => friendlyAIError(new Error('回复太长，已停止接收')));
  assert.equal(await report(), '一周顺利。\n\n（云端 AI 中途断开：' + reason + '）');
});
