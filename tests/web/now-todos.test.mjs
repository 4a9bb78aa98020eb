// The day's small things and the day planner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openMain, openQuiet, storedState, MORNING } from './main-helpers.mjs';
import { baseState, todo, bubble, toasts, text, HOUR } from './now-helpers.mjs';

const TODAY = '2026-03-10';
const YESTERDAY = '2026-03-09';

const rows = (page, list = '#todoList') => page.evaluate((sel) => [...document.querySelectorAll(sel + ' .todo-row')]
  .map((r) => r.querySelector('.todo-text').textContent), list);

test('addTodo: blanks refused, 70 characters cut to 60, a used sourceKey of yesterday refused', async (t) => {
  const h = await openQuiet(t, {
    state: baseState({ todos: [todo('todo_y', '昨天的', YESTERDAY, { sourceKey: 'note:n1' })] }),
  });
  const got = await h.page.evaluate((long) => [
    addTodo('   '),
    addTodo(long).text.length,
    addTodo('再来', undefined, '便签', 'note:n1'),
    addTodo('  对话里的 ', undefined, '对话', null, '', { silent: true }),
  ], 'x'.repeat(70));
  assert.deepEqual(got.slice(0, 3), [null, 60, null]);
  assert.deepEqual({ ...got[3], id: '', createdAt: 0 }, {
    id: '', text: '对话里的', source: '对话', sourceKey: null, date: TODAY, time: '', done: false, doneAt: null, createdAt: 0,
  });
  const s = await storedState(h.page);
  assert.deepEqual(s.todos.map((x) => x.text), ['对话里的', 'x'.repeat(60), '昨天的']);
  assert.match(s.todos[0].id, /^todo_[0-9a-z]+$/);
  assert.deepEqual(await toasts(h.page), ['收好了。'], 'the silent add shows no toast');
  assert.equal(s.moodSeries[TODAY].total, 2);
});

test('the add form: blank gives an alert, a text is added, the form closes', async (t) => {
  const h = await openQuiet(t, { state: baseState() });
  assert.equal(await h.page.isVisible('#todoForm'), false);
  await h.page.click('#addTodoBtn');
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'todoInput');
  await h.page.fill('#todoInput', '   ');
  await h.page.press('#todoInput', 'Enter');
  assert.deepEqual(await toasts(h.page), ['写一件很小的事。']);
  assert.equal(await h.page.evaluate(() => S.todos.length), 0);
  await h.page.fill('#todoInput', '<img src=x onerror="window.__pwned=1">浇花');
  await h.page.click('#todoForm button');
  assert.deepEqual(await rows(h.page), ['<img src=x onerror="window.__pwned=1">浇花']);
  assert.equal(await h.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await h.page.isVisible('#todoForm'), false);
  assert.equal(await h.page.inputValue('#todoInput'), '');
});

test('ticking: the counter never goes below 0, the finish bubble only for the last open one', async (t) => {
  const h = await openQuiet(t, {
    state: baseState({ todos: [todo('a', '一', TODAY), todo('b', '二', TODAY), todo('c', '旧的', YESTERDAY, { done: true, doneAt: MORNING - 20 * HOUR })] }),
  });
  assert.equal(await text(h.page, '#todoCounter'), '0 / 2');
  assert.equal(await h.page.isVisible('#todoDoneFold'), false);
  await h.page.click('[data-todo-id="a"] .todo-tick');
  assert.equal(await bubble(h.page), null, 'another one stays open');
  assert.equal(await text(h.page, '#todoCounter'), '1 / 2');
  assert.equal(await text(h.page, '#todoDoneCount'), '1');
  await h.page.click('[data-todo-id="b"] .todo-tick');
  const b = await bubble(h.page);
  assert.deepEqual([b.kicker, b.title, b.text, b.actions], ['A SMALL FINISH · 今天', '今天的小事都完成了。',
    '不用立刻找下一件事。先让这份完成感，停留一会儿。', [['好', 'dismiss', '']]]);
  assert.equal(await text(h.page, '#todoList'), '今天的小事都完成了。剩下的时间，留一点给自己。');
  await h.page.click('#todoDoneFold summary');
  assert.deepEqual(await rows(h.page, '#todoDoneList'), ['一', '二']);
  assert.equal(await h.page.evaluate(() => document.querySelector('[data-todo-id="a"] .todo-done-at').textContent), '完成于 刚刚');
  let s = await storedState(h.page);
  assert.equal(s.stats.todosDone, 2);
  await h.page.evaluate(() => { S.stats.todosDone = 0; toggleTodo('a'); toggleTodo('nope'); });
  s = await storedState(h.page);
  assert.equal(s.stats.todosDone, 0);
  assert.equal(s.todos.find((x) => x.id === 'a').doneAt, null);
  assert.equal(s.moodSeries[TODAY].done, 1);
});

test('an empty today shows its hint and hides the fold; deleting asks first', async (t) => {
  const h = await openQuiet(t, { state: baseState({ todos: [todo('a', '拿掉我', TODAY)] }) });
  const answers = [false, true];
  const asked = [];
  h.page.on('dialog', (d) => { asked.push(d.message()); (answers.shift() ? d.accept() : d.dismiss()); });
  await h.page.hover('[data-todo-id="a"]');
  await h.page.click('[data-todo-id="a"] .todo-delete');
  assert.equal(await h.page.evaluate(() => S.todos.length), 1);
  await h.page.click('[data-todo-id="a"] .todo-delete');
  assert.deepEqual(asked, ['把「拿掉我」拿掉？', '把「拿掉我」拿掉？']);
  assert.equal((await storedState(h.page)).todos.length, 0);
  assert.ok((await toasts(h.page)).includes('已经拿掉了。'));
  assert.equal(await text(h.page, '#todoList'), '今天还没有小事。点右上角的 +，加一件很小的。');
  assert.equal(await h.page.isVisible('#todoDoneFold'), false);
});

test('the planner: events by start time, two recent notes, the generic item once a day', async (t) => {
  const ev = (id, title, time, extra = {}) => ({ id, title, date: TODAY, time, source: '本地', lead: 10, done: false, remindedAt: null, snoozeUntil: 0, createdAt: 1, ...extra });
  const note = (id, text, updatedAt) => ({ id, text, tag: '工作', pinned: false, createdAt: updatedAt, updatedAt });
  const h = await openQuiet(t, {
    state: baseState({
      events: [ev('e15', '评审', '15:00'), ev('e9', '站会', '09:00'), ev('edone', '已完成', '08:00', { done: true }),
        ev('eother', '明天的', '10:00', { date: '2026-03-11' })],
      notes: [
        note('n1', '第一行  有空格\n\n第二行\t跟着，后面还有很多很多字', MORNING - HOUR),
        note('n2', '第二条', MORNING - 2 * HOUR),
        note('n3', '第三条也很新', MORNING - 3 * HOUR),
        note('nold', '太旧了', MORNING - 49 * HOUR),
      ],
    }),
  });
  const added = await h.page.evaluate(() => planToday());
  assert.deepEqual(added.map((a) => [a.text, a.source, a.sourceKey, a.time]), [
    ['为「站会」留 10 分钟准备', '日程', 'event:e9', '09:00'],
    ['为「评审」留 10 分钟准备', '日程', 'event:e15', '15:00'],
    ['把便签里的「第一行 有空格 第二行 跟着，后面还」推进一小步', '便签', 'note:n1', ''],
    ['把便签里的「第二条」推进一小步', '便签', 'note:n2', ''],
  ]);
  assert.deepEqual((await rows(h.page)).slice(0, 2), ['把便签里的「第二条」推进一小步', '把便签里的「第一行 有空格 第二行 跟着，后面还」推进一小步']);
  assert.deepEqual((await rows(h.page)).slice(2), ['为「评审」留 10 分钟准备', '为「站会」留 10 分钟准备']);
  assert.ok((await toasts(h.page)).includes('帮你理出了 4 件小事。'));
  // Everything is used now: the generic item comes once, then nothing.
  await h.page.evaluate(() => handleTidy());
  let b = await bubble(h.page);
  assert.deepEqual([b.kicker, b.title, b.text], ['TINY PLAN · 理一理', '我替你拆小了。', '· 给自己留 10 分钟空白']);
  assert.deepEqual(b.actions, [['看到了', 'dismiss', ''], ['开始专注', 'focus-start', '30']]);
  assert.equal((await storedState(h.page)).todos[0].sourceKey, 'tidy:' + TODAY);
  await h.page.evaluate(() => handleTidy());
  b = await bubble(h.page);
  assert.deepEqual([b.title, b.text, b.actions], ['今天已经很清楚了。', '没有需要额外拆出来的事。先按现在的节奏走就好。', []]);
  assert.deepEqual(await h.page.evaluate(() => planToday()), []);
});

test('the tidy bubble\'s "开始专注" starts a focus run', async (t) => {
  const h = await openQuiet(t, { state: baseState({ focus: { minutes: 45 } }) });
  await h.page.click('#tidyBtn');
  await h.page.click('#petBubble [data-bubble-action="focus-start"]');
  const s = await storedState(h.page);
  assert.equal(s.focus.running, true);
  assert.equal(s.focus.endsAt - s.focus.startedAt, 45 * 60000);
});

test('an open panel moves on to the new day past midnight: today\'s list, the mood day and the week strip', async (t) => {
  // Sunday night, twenty seconds before a new week starts.
  const late = new Date('2026-03-15T23:59:40+08:00').getTime();
  const h = await openMain(t, {
    bridge: false, clock: late,
    state: baseState({ todos: [todo('sun', '周日的', '2026-03-15'), todo('mon', '周一的', '2026-03-16')] }),
  });
  const shown = () => h.page.evaluate(() => ({
    rows: [...document.querySelectorAll('#todoList .todo-row .todo-text')].map((r) => r.textContent),
    counter: document.getElementById('todoCounter').textContent,
    heading: document.getElementById('scheduleDateLabel').textContent,
    week: [...document.querySelectorAll('#weekStrip [data-schedule-date]')].map((b) => b.dataset.scheduleDate),
    selected: document.querySelector('#weekStrip .is-selected')?.dataset.scheduleDate,
    moodDays: Object.keys(S.moodSeries),
  }));
  const before = await shown();
  assert.deepEqual([before.rows, before.counter, before.heading, before.week[0], before.selected],
    [['周日的'], '0 / 1', '今天 · 3月15日', '2026-03-09', '2026-03-15']);
  await h.page.clock.runFor(60000);
  const after = await shown();
  assert.deepEqual([after.rows, after.counter, after.heading, after.week[0], after.selected],
    [['周一的'], '0 / 1', '今天 · 3月16日', '2026-03-16', '2026-03-16']);
  assert.ok(after.moodDays.includes('2026-03-16'), after.moodDays.join());
});
