// The look-back panel: search order and matching, the grouped list, the local summary and the
// streamed one, which only the newest run may write and which is shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reject } from './harness.mjs';
import { openMain, MORNING } from './main-helpers.mjs';

const START = MORNING + 10000;
const todo = (id, date, fields = {}) => ({ id, text: id, source: '自己', date, time: '', done: false, doneAt: null, createdAt: 1, ...fields });

async function openHistory(t, { todos, ai = false } = {}) {
  const calls = [];
  const h = await openMain(t, {
    bridge: true,
    state: { version: 2, todos, settings: { ai: { enabled: ai, protocol: 'openai', endpoint: 'https://llm.invalid/v1', model: 'm', apiKey: 'k' } } },
    commands: { ai_request_stream: (args) => new Promise((resolve) => { calls.push({ args, resolve }); }) },
  });
  await h.page.clock.pauseAt(START);
  await h.page.evaluate(() => { hideBubble(); toggleHistoryPanel(true); });
  h.calls = calls;
  h.piece = (delta) => h.emitHost('mirvo://ai-stream', { requestId: calls.at(-1).args.requestId, delta });
  h.finish = (value) => calls.at(-1).resolve(value);
  h.report = () => h.page.evaluate(() => {
    const r = document.getElementById('historyReport');
    return { text: r.textContent, cls: r.className, clear: document.getElementById('historyClearBtn').hidden, busy: document.getElementById('historyGenerateBtn').disabled };
  });
  return h;
}

// Animation frames run on the fake clock: one frame is 16 ms of it.
const frame = (page) => page.clock.runFor(20);

test('results: range, order, query on text or source, grouping with done counts', async (t) => {
  const { page } = await openHistory(t, { todos: [
    todo('a', '2026-03-09', { time: '18:20', done: true }), todo('b', '2026-03-09', { createdAt: 5 }), todo('c', '2026-03-09', { createdAt: 9 }),
    todo('d', '2026-03-10', { text: '写周报', source: '工作' }), todo('e', '2026-03-02'), todo('f', '2026-03-03', { text: '工作日志', source: '生活' }),
    todo('g', '2026-03-11'), todo('h', '', {}),
  ] });
  assert.deepEqual(await page.evaluate(() => [historyStart.value, historyEnd.value]), ['2026-03-03', '2026-03-10']);
  assert.deepEqual(await page.evaluate(() => historyCache.map((x) => x.id)), ['d', 'c', 'b', 'a', 'f']);
  const groups = await page.$$eval('#historyResults .history-day', (els) => els.map((d) => [d.querySelector('.history-day-head').textContent,
    [...d.querySelectorAll('.history-item')].map((i) => i.querySelector('.history-meta').textContent)]));
  assert.deepEqual(groups, [['3月10日星期二0 / 1', ['未完成']], ['3月9日星期一1 / 3', ['未完成', '未完成', '18:20']], ['3月3日星期二0 / 1', ['未完成']]]);

  await page.fill('#historySearch', ' 工作 ');
  assert.deepEqual(await page.evaluate(() => historyCache.map((x) => x.id)), ['d', 'f'], 'the source counts');
  await page.fill('#historySearch', '');
  await page.evaluate(() => { historyStart.value = '2026-03-10'; historyEnd.value = '2026-03-01'; historyEnd.dispatchEvent(new Event('change')); });
  assert.equal(await page.textContent('#historyResults'), '这段时间没有找到小事。换一个日期范围试试。');
  await page.click('#historyQuick [data-history-days="30"]');
  assert.deepEqual(await page.evaluate(() => [historyStart.value, historyEnd.value, historyCache.length]), ['2026-02-08', '2026-03-10', 6]);
});

test('with the model off the summary is local at once and no request is made', async (t) => {
  const h = await openHistory(t, { todos: [
    todo('a', '2026-03-09', { done: true, source: '工作' }), todo('b', '2026-03-09', { source: '' }), todo('c', '2026-03-08', { source: '工作' }),
  ] });
  await h.page.click('#historyGenerateBtn');
  const r = await h.report();
  assert.equal(r.text, '本地摘要（未启用云端 AI）\n\n这段时间共记录 3 件小事，完成 1 件，完成率 33%。\n主要来源：工作 2 件、自己 1 件。\n还没完成的有 2 件：b、c。\n下一步建议：先挑一件最小的事开始，不用一次把整段时间补齐。');
  assert.equal(r.clear, false);
  assert.deepEqual(h.invocations.filter((i) => i.command.startsWith('ai_')), []);
  assert.match(await h.page.textContent('#toastStack'), /已生成本地摘要。/);
});

test('120 results: 80 records sent, 120 counted; deltas write once per frame; the reply is text', async (t) => {
  const todos = Array.from({ length: 120 }, (_, i) => todo('t' + i, '2026-03-0' + (3 + (i % 7)), { done: i % 2 === 0, createdAt: i }));
  const h = await openHistory(t, { todos, ai: true });
  await h.page.click('#historyGenerateBtn');
  await h.waitFor(() => h.calls.length === 1);
  assert.deepEqual(await h.report(), { text: '正在读这段时间的小事…', cls: 'history-report is-loading', clear: false, busy: true });
  const { args } = h.calls[0];
  assert.deepEqual([args.maxTokens, args.temperature], [3000, 0.45]);
  assert.match(args.system, /^你是一个温柔、务实、不夸张的中文工作复盘助手。/);
  const lines = args.messages[0].content.split('\n');
  assert.equal(lines[0], '请根据下面这段时间的小事记录，写一份 3-5 句的中文总结，包含完成了什么、还没完成什么、下一步建议。语气像坐在旁边的朋友，不要用列表。');
  assert.equal(lines.slice(2).length, 80);
  assert.match(lines[2], /^- 2026-03-09 (完成|未完成)｜自己｜t\d+$/);

  await h.piece('<b>一');
  await h.piece('二</b>');
  assert.equal((await h.report()).text, '正在读这段时间的小事…', 'nothing written before the frame');
  await frame(h.page);
  assert.deepEqual(await h.report(), { text: '<b>一二</b>', cls: 'history-report is-streaming', clear: false, busy: true });
  h.finish('<i>整段</i>');
  await h.page.waitForFunction(() => !historyGenerateBtn.disabled);
  assert.deepEqual(await h.report(), { text: '<i>整段</i>', cls: 'history-report', clear: false, busy: false });
  assert.equal(await h.page.$('#historyReport i'), null);

  // The local summary counts all 120.
  assert.match(await h.page.evaluate(() => buildLocalHistorySummary(historyCache)), /^这段时间共记录 120 件小事，完成 60 件，完成率 50%。/);
});

test('"清空" during a stream stops the writes; a failure keeps what arrived', async (t) => {
  const h = await openHistory(t, { todos: [todo('a', '2026-03-09')], ai: true });
  await h.page.click('#historyGenerateBtn');
  await h.waitFor(() => h.calls.length === 1);
  await h.piece('半句');
  await h.page.click('#historyClearBtn');
  await h.piece('还在写');
  await frame(h.page);
  h.finish('完整的回答');
  await frame(h.page);
  assert.deepEqual(await h.report(), { text: '还没有生成总结。', cls: 'history-report', clear: true, busy: false });

  await h.page.click('#historyGenerateBtn');
  await h.waitFor(() => h.calls.length === 2);
  await h.piece('前半段');
  await frame(h.page);
  h.finish(reject('网络不可达：connection reset'));
  await h.page.waitForFunction(() => !historyGenerateBtn.disabled);
  assert.match((await h.report()).text, /^前半段\n\n（云端 AI 中途断开：.+）$/);
  assert.match(await h.page.textContent('#toastStack'), /AI 未返回正文，先用本地摘要。/);

  await h.page.click('#historyGenerateBtn');
  await h.waitFor(() => h.calls.length === 3);
  h.finish(reject('HTTP 500: boom'));
  await h.page.waitForFunction(() => !historyGenerateBtn.disabled);
  assert.match((await h.report()).text, /^本地摘要（云端 AI 未返回正文：.+）\n\n这段时间共记录 1 件小事/);
});
