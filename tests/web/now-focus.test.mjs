// The focus timer: lengths, credits, extensions, the card's drawing, and a run that ends
// while the main window is hidden.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openQuiet, storedState } from './main-helpers.mjs';
import { baseState, bubble, toasts, text, MINUTE } from './now-helpers.mjs';

const TODAY = '2026-03-10';
const card = (page) => page.evaluate(() => ({
  time: document.getElementById('focusTime').textContent,
  status: document.getElementById('focusStatus').textContent,
  button: document.getElementById('focusToggleBtn').textContent,
  extend: !document.getElementById('focusExtendBtn').hidden,
  running: document.getElementById('focusCard').classList.contains('is-running'),
  bar: document.getElementById('focusProgress').style.width,
  lengthsDisabled: [...document.querySelectorAll('[data-focus-minutes]')].map((b) => b.disabled),
}));
const credits = async (page) => {
  const s = await storedState(page);
  return { minutes: s.stats.focusMinutes, sessions: s.stats.focusSessions, entry: (s.moodSeries[TODAY] || {}).focus, running: s.focus.running };
};

test('a length of 25 starts a 30-minute run; stopping credits the minutes run, at least one', async (t) => {
  for (const [ran, credited] of [[10000, 1], [14 * MINUTE + 40000, 15]]) {
    const h = await openQuiet(t, { state: baseState() });
    await h.page.evaluate(() => startFocus(25));
    const s = await storedState(h.page);
    assert.equal(s.focus.minutes, 30);
    assert.equal(s.focus.endsAt - s.focus.startedAt, 30 * MINUTE);
    assert.deepEqual(await card(h.page), {
      time: '30:00', status: '正在专注，毛球帮你看着时间。', button: '暂停', extend: true, running: true,
      bar: '0%', lengthsDisabled: [true, true, true, true],
    });
    assert.ok((await toasts(h.page)).includes('专注 30 分钟，毛球替你看着。'));
    await h.page.clock.runFor(ran);
    await h.page.click('#focusToggleBtn');
    assert.deepEqual(await credits(h.page), { minutes: credited, sessions: 0, entry: credited, running: false });
    assert.ok((await toasts(h.page)).includes(`先停在这里，已经专注了 ${credited} 分钟。`));
    assert.equal(await bubble(h.page), null);
    await h.close();
  }
});

test('two extensions show 40:00, the bar measures 40 minutes, and the end credits 30', async (t) => {
  const h = await openQuiet(t, { state: baseState() });
  await h.page.evaluate(() => startFocus(30));
  await h.page.click('#focusExtendBtn');
  await h.page.click('#focusExtendBtn');
  assert.equal((await card(h.page)).time, '40:00');
  await h.page.clock.runFor(20 * MINUTE);
  assert.equal((await card(h.page)).bar, '50%');
  await h.page.clock.runFor(10 * MINUTE + 5000);
  assert.equal((await card(h.page)).running, true, 'still running after 30 minutes');
  await h.page.clock.runFor(10 * MINUTE);
  assert.deepEqual(await credits(h.page), { minutes: 30, sessions: 1, entry: 30, running: false });
  const b = await bubble(h.page);
  assert.deepEqual([b.kicker, b.title, b.text], ['FOCUS DONE · 专注完成', '刚刚专注了 30 分钟。', '先站起来走两步，再决定下一件事。']);
  assert.deepEqual(b.actions, [['再专注一次', 'focus-again', '30'], ['休息一下', 'dismiss', '']]);
  const idle = await card(h.page);
  assert.deepEqual([idle.time, idle.button, idle.extend, idle.running], ['30:00', '开始专注', false, false]);
});

test('length buttons change the length only while idle; the bubble actions start runs of their value', async (t) => {
  const h = await openQuiet(t, { state: baseState() });
  await h.page.click('[data-focus-minutes="45"]');
  assert.equal((await card(h.page)).time, '45:00');
  assert.equal((await storedState(h.page)).focus.minutes, 45);
  await h.page.click('#focusToggleBtn');
  await h.page.evaluate(() => document.querySelector('[data-focus-minutes="15"]').click());
  assert.equal((await storedState(h.page)).focus.minutes, 45);
  await h.page.evaluate(() => { finishFocus(false); handleBubbleAction('focus-again', '60'); });
  let s = await storedState(h.page);
  assert.equal(s.focus.endsAt - s.focus.startedAt, 60 * MINUTE);
  await h.page.evaluate(() => { finishFocus(false); S.focus.minutes = 15; handleBubbleAction('focus-start', ''); });
  s = await storedState(h.page);
  assert.equal(s.focus.endsAt - s.focus.startedAt, 15 * MINUTE);
});

test('a run survives a reload of the page and goes on with its stored end', async (t) => {
  const h = await openQuiet(t, { state: baseState() });
  await h.page.evaluate(() => startFocus(15));
  await h.page.clock.runFor(5 * MINUTE);
  await h.page.reload();
  await h.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted);
  assert.equal((await card(h.page)).time, '10:00');
  await h.page.clock.runFor(10 * MINUTE + 1000);
  assert.deepEqual(await credits(h.page), { minutes: 15, sessions: 1, entry: 15, running: false });
});

test('the idle card counts today\'s open small things', async (t) => {
  const h = await openQuiet(t, { state: baseState() });
  assert.equal((await card(h.page)).status, '今天的小事都完成了，留一点空白给自己。');
  await h.page.evaluate(() => { addTodo('一'); addTodo('二'); });
  assert.equal(await text(h.page, '#focusStatus'), '还有 2 件小事。先挑一件最小的。');
});

test('a run that ends while the panel is hidden is credited once', async (t) => {
  // The page's tick ends it while hidden; showing the window again adds nothing.
  const h = await openQuiet(t, { state: baseState(), bridge: true });
  await h.waitForListener('mirvo://main-shown');
  await h.page.evaluate(() => startFocus(30));
  await h.emitHost('mirvo://main-hidden');
  await h.page.clock.runFor(31 * MINUTE);
  await h.emitHost('mirvo://main-shown');
  assert.deepEqual(await credits(h.page), { minutes: 30, sessions: 1, entry: 30, running: false });
  assert.equal(await h.page.evaluate(() => S.moodSeries['2026-03-10'].focus), 30);
});

test('a run found due when the window is shown is credited before the stored document is taken in', async (t) => {
  // No tick ran (the clock jumped): loading the stored run would drop it as past.
  const h = await openQuiet(t, { state: baseState(), bridge: true });
  await h.waitForListener('mirvo://main-shown');
  await h.page.evaluate(() => startFocus(30));
  await h.emitHost('mirvo://main-hidden');
  await h.page.clock.setSystemTime(Date.parse('2026-03-10T11:00:00+08:00'));
  await h.emitHost('mirvo://main-shown');
  assert.deepEqual(await credits(h.page), { minutes: 30, sessions: 1, entry: 30, running: false });
  assert.deepEqual(await h.page.evaluate(() => [S.stats.focusMinutes, S.focus.running]), [30, false]);
  await h.emitHost('mirvo://main-shown');
  assert.equal((await credits(h.page)).minutes, 30);
});

test('the timers leave a resting now tab alone; a running card changes only its time and bar each second', async (t) => {
  const h = await openQuiet(t, { state: baseState({ todos: [{ id: 'a', text: '一', source: '自己', date: TODAY, time: '', done: false, doneAt: null, createdAt: 1 }] }) });
  const watch = () => h.page.evaluate(() => {
    window.__mutations = [];
    const observer = new MutationObserver((list) => {
      for (const m of list) {
        const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
        window.__mutations.push(el.id || el.className);
      }
    });
    observer.observe(document.querySelector('.panel-pane[data-pane="now"]'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const seen = () => h.page.evaluate(() => [...new Set(window.__mutations)].sort());
  await watch();
  await h.page.clock.runFor(20000);
  assert.deepEqual(await seen(), []);
  await h.page.evaluate(() => startFocus(30));
  await watch();
  await h.page.clock.runFor(3000);
  assert.deepEqual(await seen(), ['focusProgress', 'focusTime']);
});
