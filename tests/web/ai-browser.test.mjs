// The page's own browser path of the model-service client against a real HTTP server on
// 127.0.0.1 that streams its replies in awkward chunks: lines and UTF-8 characters cut
// across writes, "\r\n" endings, comments and event names, "[DONE]" in the middle, data that
// is no JSON, a last line without its line feed, and services that answer with plain JSON.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { openQuiet } from './main-helpers.mjs';

const enc = (text) => Buffer.from(text, 'utf8');
const sse = (doc) => `data: ${JSON.stringify(doc)}\n`;
const openaiPiece = (text) => sse({ choices: [{ delta: { content: text } }] });

// Splits a byte buffer at the given offsets, so a cut can fall inside a character.
function cutBytes(buffer, offsets) {
  const parts = [];
  let from = 0;
  for (const at of offsets) { parts.push(buffer.subarray(from, at)); from = at; }
  parts.push(buffer.subarray(from));
  return parts;
}

const openaiBody = enc(': keep-alive\n'
  + 'event: message\n'
  + openaiPiece('你好').replace('\n', '\r\n')
  + 'data:{"choices":[{"delta":{"role":"assistant"}}]}\n'
  + 'data: [DONE]\n'
  + 'data: not json at all\n'
  + '\n'
  + openaiPiece('，世界')
  + 'data: {"choices":[{"delta":{"content":["！",{"text":"🙂"}]}}]}\n'
  + 'data: {"choices":[{"delta":{"content":"尾"}}]}');
// Cuts inside 你 (3 bytes), inside the data: word, inside the emoji and before the last line.
const openaiChunks = cutBytes(openaiBody, [2, 20, 40, 41, 60, 120, 190, 200, openaiBody.length - 9]);

const anthropicBody = enc('event: message_start\n'
  + sse({ type: 'message_start', message: { content: [] } })
  + sse({ type: 'content_block_start', content_block: { type: 'text', text: '' } })
  + sse({ type: 'content_block_delta', delta: { type: 'text_delta', text: '慢慢' } })
  + sse({ type: 'content_block_delta', delta: { type: 'text_delta', text: '来' } })
  + sse({ type: 'message_delta', delta: { stop_reason: 'end_turn' } }));
const anthropicChunks = cutBytes(anthropicBody, [7, 101, 150, 160, 161, 162]);

const requests = [];
const CASES = {
  'openai-sse': { type: 'text/event-stream; charset=utf-8', chunks: openaiChunks },
  'anthropic-sse': { type: 'text/event-stream', chunks: anthropicChunks },
  'plain-json': { type: 'application/json', chunks: [enc('{"choices":[{"message":{"content":" 整段回'), enc('复 "}}]}')] },
  'sse-but-json': { type: 'text/event-stream', chunks: [enc('{"output_text":"  兜底 "}')] },
  'sse-empty': { type: 'text/event-stream', chunks: [enc(sse({ choices: [{ finish_reason: 'length', delta: {} }] }))] },
  'json-empty': { type: 'application/json', chunks: [enc('{"choices":[{"finish_reason":"length","message":{"content":""}}]}')] },
  'status-401': { status: 401, type: 'application/json', chunks: [enc('{"error":"' + 'k'.repeat(600) + '"}')] },
  'not-json': { type: 'text/html', chunks: [enc('<html>' + 'p'.repeat(400))] },
  // Past the 1 MiB bound: 字 is three bytes, so 349,525 of them (1,048,575 bytes) fit.
  'sse-too-long': { type: 'text/event-stream', pause: 0, chunks: Array.from({ length: 1200 }, () => enc(openaiPiece('字'.repeat(1000)))) },
  'json-too-long': { type: 'application/json', pause: 0, chunks: [enc('{"choices":[{"message":{"content":"' + '字'.repeat(350000) + '"}}]}')] },
  // Comments only, past what a body may hold besides the reply.
  'sse-body-too-long': { type: 'text/event-stream', pause: 0, chunks: Array.from({ length: 9 }, () => enc(': ' + 'k'.repeat(1024 * 1024) + '\n')) },
  // Error bodies that do not end: one that keeps sending (up to 64 MiB, then it holds the
  // connection open) and one that sends a few words and then nothing.
  'status-500-endless': { status: 500, type: 'text/plain', endless: enc('错'.repeat(20000)), hold: true, chunks: [] },
  'status-502-stalled': { status: 502, type: 'text/plain', hold: true, chunks: [enc('网关'), enc('卡住了')] },
};
// Per case: how many error-body bytes were written and whether the client closed the connection.
const served = {};

const server = http.createServer(async (req, res) => {
  const cors = {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Headers': 'content-type, authorization, x-api-key, anthropic-version, anthropic-dangerous-direct-browser-access, accept',
    'Access-Control-Allow-Methods': 'POST',
  };
  if (req.method === 'OPTIONS') { res.writeHead(204, cors); res.end(); return; }
  let body = '';
  for await (const part of req) body += part;
  const name = req.url.split('/')[2];
  requests.push({ name, path: req.url, headers: req.headers, body: JSON.parse(body || 'null') });
  const reply = CASES[name];
  if (!reply) { res.writeHead(404, cors); res.end(); return; }
  res.writeHead(reply.status || 200, { ...cors, 'Content-Type': reply.type, 'Cache-Control': 'no-store' });
  res.flushHeaders();
  const seen = { bytes: 0, closed: false };
  served[name] = seen;
  const closed = new Promise((resolve) => res.once('close', () => { seen.closed = true; resolve(); }));
  for (const chunk of reply.chunks) {
    if (res.destroyed) break;
    res.write(chunk);
    await sleep(reply.pause ?? 8);
  }
  while (reply.endless && !seen.closed && seen.bytes < 64 * 1024 * 1024) {
    seen.bytes += reply.endless.length;
    if (!res.write(reply.endless)) await Promise.race([new Promise((resolve) => res.once('drain', resolve)), closed]);
  }
  if (reply.hold) await closed;
  res.end();
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const ORIGIN = `http://127.0.0.1:${server.address().port}`;
after(() => { server.closeAllConnections?.(); server.close(); });

async function openBrowserClient(t) {
  // Failed statuses and the refused address are reported on the console by Chromium itself.
  const h = await openQuiet(t, { expectErrors: [/Failed to load resource/, /net::ERR/] });
  // The harness refuses every other origin; this test's own service is let through.
  await h.context.route((url) => url.href.startsWith(ORIGIN), (route) => route.continue());
  return h;
}

function stream(h, name, ai = {}) {
  return h.page.evaluate(async ([endpoint, settings]) => {
    Object.assign(S.settings.ai, { endpoint, apiKey: '', model: 'm', protocol: 'openai' }, settings);
    const pieces = [];
    try {
      const text = await aiRequestStream([{ role: 'system', content: '系统' }, { role: 'user', content: '嗨' }], {}, (d) => pieces.push(d));
      return { text, pieces };
    } catch (e) { return { error: e.message, pieces }; }
  }, [`${ORIGIN}/case/${name}/v1`, ai]);
}

test('browser stream: server-sent events cut anywhere arrive as whole pieces, in order', async (t) => {
  const h = await openBrowserClient(t);
  const got = await stream(h, 'openai-sse', { apiKey: ' sk-1 ' });
  assert.deepEqual(got, { text: '你好，世界！🙂尾', pieces: ['你好', '，世界', '！🙂', '尾'] });
  const sent = requests.find((r) => r.name === 'openai-sse');
  assert.equal(sent.path, '/case/openai-sse/v1/chat/completions');
  assert.equal(sent.headers.authorization, 'Bearer sk-1');
  assert.equal(sent.headers.accept, 'text/event-stream');
  assert.equal(sent.headers['content-type'], 'application/json');
  assert.deepEqual(sent.body, {
    max_tokens: 1600, messages: [{ content: '系统', role: 'system' }, { role: 'user', content: '嗨' }],
    model: 'm', stream: true, temperature: 0.7,
  });

  const anthropic = await stream(h, 'anthropic-sse', { protocol: 'anthropic', apiKey: 'ak' });
  assert.deepEqual(anthropic, { text: '慢慢来', pieces: ['慢慢', '来'] });
  const sentA = requests.find((r) => r.name === 'anthropic-sse');
  assert.equal(sentA.path, '/case/anthropic-sse/v1/messages');
  assert.equal(sentA.headers['x-api-key'], 'ak');
  assert.equal(sentA.headers['anthropic-version'], '2023-06-01');
  assert.equal(sentA.headers['anthropic-dangerous-direct-browser-access'], 'true');
  assert.equal(sentA.headers.authorization, undefined);
  assert.deepEqual(sentA.body, { max_tokens: 1600, messages: [{ role: 'user', content: '嗨' }], model: 'm', stream: true, system: '系统', temperature: 0.7 });
});

test('browser stream: plain JSON replies, empty replies and failures', async (t) => {
  const h = await openBrowserClient(t);
  assert.deepEqual(await stream(h, 'plain-json'), { text: '整段回复', pieces: ['整段回复'] });
  assert.deepEqual(await stream(h, 'sse-but-json'), { text: '兜底', pieces: ['兜底'] });
  assert.deepEqual(await stream(h, 'sse-empty'), { error: 'SSE 流式响应没有正文', pieces: [] });
  assert.deepEqual(await stream(h, 'json-empty'), { error: '模型达到最大输出长度，没有生成正文（finish_reason=length）。', pieces: [] });
  assert.deepEqual(await stream(h, 'status-401'), { error: 'HTTP 401: {"error":"' + 'k'.repeat(490), pieces: [] });
  assert.deepEqual(await stream(h, 'not-json'), { error: '返回内容不是 JSON：<html>' + 'p'.repeat(294), pieces: [] });
  const unreachable = await h.page.evaluate(async () => {
    S.settings.ai.endpoint = 'http://127.0.0.1:9/v1';
    try { await aiRequestStream([{ role: 'user', content: 'x' }]); return 'resolved'; } catch (e) { return friendlyAIError(e); }
  });
  assert.equal(unreachable, '暂时连不上这个接口，检查网络和接口地址后再试。');
});

test('browser stream: a reply past 1 MiB stops with the part that fits, as in the desktop', async (t) => {
  const h = await openBrowserClient(t);
  const summary = (got) => ({ error: got.error, joined: got.pieces.join('').length, whole: /^字*$/.test(got.pieces.join('')) });
  const fits = Math.floor(1024 * 1024 / 3);
  assert.deepEqual(summary(await stream(h, 'sse-too-long')), { error: '回复太长，已停止接收', joined: fits, whole: true });
  assert.deepEqual(summary(await stream(h, 'json-too-long')), { error: '回复太长，已停止接收', joined: fits, whole: true });
  assert.deepEqual(summary(await stream(h, 'sse-body-too-long')), { error: '回复太长，已停止接收', joined: 0, whole: true });
  // The chat keeps the beginning with the cut mark and the sentence, as the desktop does.
  await h.page.evaluate((endpoint) => {
    Object.assign(S.settings.ai, { enabled: true, endpoint, apiKey: '', model: 'm', protocol: 'openai' });
    window.__sent = sendChat('写一本书');
  }, `${ORIGIN}/case/sse-too-long/v1`);
  await h.page.waitForFunction(() => chatStreaming === null && S.chats.length > 0 && chatBusy);
  await h.page.clock.runFor(300);
  const line = await h.page.evaluate(() => window.__sent.then(() => S.chats.at(-1).text));
  assert.ok(line.endsWith('……\n\n（回复太长，已停止接收）') && line.length <= 1200, JSON.stringify(line.slice(-40)));
});

test('browser one-shot call: the reply document, the status text and the not-JSON text', async (t) => {
  const h = await openBrowserClient(t);
  const run = (name, ai = {}) => h.page.evaluate(async ([endpoint, settings]) => {
    Object.assign(S.settings.ai, { endpoint, apiKey: '', model: '', protocol: 'anthropic' }, settings);
    try { return { doc: await aiRequest([{ role: 'user', content: '在吗' }]) }; } catch (e) { return { error: e.message }; }
  }, [`${ORIGIN}/case/${name}`, ai]);
  assert.deepEqual(await run('plain-json'), { doc: { choices: [{ message: { content: ' 整段回复 ' } }] } });
  const sent = requests.filter((r) => r.name === 'plain-json').at(-1);
  assert.equal(sent.path, '/case/plain-json/v1/messages');
  assert.equal(sent.headers.accept, '*/*', 'no Accept header of its own');
  assert.equal(sent.headers['x-api-key'], undefined, 'an empty key is not sent');
  assert.deepEqual(sent.body, { max_tokens: 420, messages: [{ role: 'user', content: '在吗' }], model: 'claude-3-5-sonnet-latest', stream: false, temperature: 0.7 });
  assert.deepEqual(await run('status-401'), { error: 'HTTP 401: {"error":"' + 'k'.repeat(490) });
  assert.deepEqual(await run('not-json'), { error: '返回内容不是 JSON：<html>' + 'p'.repeat(294) });
});

test('browser calls: an error body that never ends fails at once with its head; one that stalls, with what came', async (t) => {
  const h = await openBrowserClient(t);
  const { page } = h;
  const start = (name, oneShot) => page.evaluate(([endpoint, once]) => {
    Object.assign(S.settings.ai, { endpoint, apiKey: '', model: 'm', protocol: 'openai' });
    const list = [{ role: 'user', content: '嗨' }];
    window.__got = null;
    (once ? aiRequest(list) : aiRequestStream(list)).then(() => { window.__got = 'resolved'; }, (e) => { window.__got = e.message; });
  }, [`${ORIGIN}/case/${name}/v1`, oneShot]);
  const got = () => page.evaluate(() => window.__got);

  for (const oneShot of [false, true]) {
    served['status-500-endless'] = null;
    await start('status-500-endless', oneShot);
    assert.equal(await h.waitFor(got), 'HTTP 500: ' + '错'.repeat(500));
    // The page let go of the body: the service sees the connection closed.
    await h.waitFor(() => served['status-500-endless'] && served['status-500-endless'].closed);

    // Two seconds without a byte end the reading with the text that came (on the page's clock).
    served['status-502-stalled'] = null;
    await start('status-502-stalled', oneShot);
    await h.waitFor(() => served['status-502-stalled']);
    const reason = await h.waitFor(async () => { await page.clock.runFor(500); return got(); });
    assert.equal(reason, 'HTTP 502: 网关卡住了');
    assert.equal(await page.evaluate((r) => friendlyAIError(r), reason), '服务端暂时没有响应，稍后再试。');
    await h.waitFor(() => served['status-502-stalled'].closed);
  }
});
