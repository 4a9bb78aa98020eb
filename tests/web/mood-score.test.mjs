// The mood tab: the day score, its samples and streak, averages, the curve and the texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openQuiet, openMain, storedState, MORNING } from './main-helpers.mjs';
import { baseState, todo, text, HOUR } from './now-helpers.mjs';

const TODAY = '2026-03-10';
const entry = (score, fields = {}) => ({ score, done: 0, total: 0, focus: 0, care: 0, notes: 0, samples: [{ t: 1, score }], ...fields });
const note = (id, at) => ({ id, text: id, tag: '工作', pinned: false, createdAt: at, updatedAt: at });

test('the day score of the examples: 35, 63, and 98 at the caps', async (t) => {
  const cases = [
    ['a fresh day', baseState(), 35],
    ['1 of 4 done, 25 focus minutes, 3 care, 2 notes, streak 3', baseState({
      todos: [todo('a', 'a', TODAY, { done: true }), todo('b', 'b', TODAY), todo('c', 'c', TODAY), todo('d', 'd', TODAY)],
      notes: [note('n1', MORNING - HOUR), note('n2', MORNING - 2 * HOUR), note('old', MORNING - 30 * HOUR)],
      moodSeries: { [TODAY]: { focus: 25, care: 3 }, '2026-03-09': entry(50), '2026-03-08': entry(50) },
    }), 63],
    ['everything at its cap', baseState({
      todos: [todo('a', 'a', TODAY, { done: true })],
      notes: Array.from({ length: 6 }, (_, i) => note('n' + i, MORNING - HOUR)),
      moodSeries: Object.fromEntries([[TODAY, { focus: 200, care: 20 }],
        ...Array.from({ length: 15 }, (_, i) => [`2026-02-${String(20 + (i % 9)).padStart(2, '0')}`, entry(50)]),
        ...Array.from({ length: 9 }, (_, i) => [`2026-03-0${i + 1}`, entry(50)])]),
    }), 98],
  ];
  for (const [what, state, score] of cases) {
    const h = await openQuiet(t, { state });
    const s = await storedState(h.page);
    assert.equal(s.moodSeries[TODAY].score, score, what);
    assert.equal(await text(h.page, '#moodScore'), String(score), what);
    await h.close();
  }
});

test('samples: one per 4 minutes while the score holds, at once when it changes, the newest 48', async (t) => {
  const h = await openQuiet(t, { state: baseState() });
  const samples = () => h.page.evaluate(() => S.moodSeries['2026-03-10'].samples.map((x) => x.score));
  assert.deepEqual(await samples(), [35]);
  await h.page.evaluate(() => { S.moodSeries['2026-03-10'].samples = [{ t: nowMs(), score: 35 }]; });
  await h.page.clock.runFor(240000);
  await h.page.evaluate(() => updateMoodToday());
  assert.deepEqual(await samples(), [35], 'exactly 4 minutes later: kept');
  await h.page.clock.runFor(1000);
  await h.page.evaluate(() => updateMoodToday());
  assert.deepEqual(await samples(), [35, 35]);
  await h.page.evaluate(() => addTodo('x', undefined, '自己', null, '', { silent: true }));
  await h.page.evaluate(() => toggleTodo(S.todos[0].id));
  assert.deepEqual(await samples(), [35, 35, 65], 'adding keeps the score, ticking changes it');
  const kept = await h.page.evaluate(() => {
    const e = S.moodSeries['2026-03-10'];
    e.samples = Array.from({ length: 48 }, (_, i) => ({ t: i, score: 40 + (i % 2) }));
    updateMoodToday();
    return [e.samples.length, e.samples[0].t, e.samples[47].score];
  });
  assert.deepEqual(kept, [48, 1, 65]);
});

test('the streak counts days in a row with an entry; a day without one breaks it', async (t) => {
  const h = await openQuiet(t, {
    state: baseState({ moodSeries: { '2026-03-09': { score: 40 }, '2026-03-07': entry(40), '2026-03-06': entry(40) } }),
  });
  assert.equal(await h.page.evaluate(() => moodStreak()), 2);
  assert.equal(await text(h.page, '#moodMetricStreak'), '2 天');
});

test('ranges: blank days split the curve and stay out of the average; "—" without any record', async (t) => {
  // 2026-03-10 is a Tuesday: this week runs 03-09 to 03-15, last week 03-02 to 03-08.
  const h = await openQuiet(t, {
    state: baseState({ moodSeries: { '2026-03-02': entry(50), '2026-03-04': entry(71), '2026-03-03': { score: 90, samples: [] } } }),
  });
  const view = () => h.page.evaluate(() => ({
    score: document.getElementById('moodScore').textContent,
    label: document.getElementById('moodScoreLabel').textContent,
    lines: document.querySelectorAll('#moodChart .chart-line').length,
    dots: [...document.querySelectorAll('#moodChart circle')].map((c) => [c.getAttribute('class'), c.getAttribute('cx')]),
    axis: [...document.querySelectorAll('#moodChart .chart-axis')].map((a) => a.textContent),
    empty: document.querySelector('#moodChart .mood-chart-empty')?.textContent ?? null,
    aria: document.querySelector('#moodChart svg')?.getAttribute('aria-label') ?? null,
  }));
  await h.page.click('.panel-tab[data-panel-tab="mood"]');
  await h.page.click('[data-mood-range="lastWeek"]');
  assert.deepEqual(await view(), {
    score: '61', label: '上周均值', lines: 0,
    dots: [['chart-dot', '8.0'], ['chart-today', '109.3']],
    axis: ['3/2', '3/4', '3/6', '3/8'], empty: null, aria: '上周的情绪曲线',
  });
  await h.page.click('[data-mood-range="thisMonth"]');
  const month = await view();
  assert.equal(month.label, '本月均值');
  assert.deepEqual(month.axis, ['3/1', '3/8', '3/15', '3/22', '3/29']);
  assert.equal(month.lines, 0, '03-02 and 03-04 stand apart, and 03-09 has no entry before today');
  assert.equal(month.dots.length, 3);
  // Move to a month with no record at all.
  await h.page.evaluate(() => { S.moodSeries = {}; });
  await h.page.clock.setSystemTime(Date.parse('2026-04-20T10:00:00+08:00'));
  await h.page.click('[data-mood-range="lastWeek"]');
  const blank = await view();
  assert.deepEqual([blank.score, blank.empty], ['—', '这段时间还没有记录。留白也算一种记录，等第一件小事发生，线会慢慢长出来。']);
  await h.page.click('[data-mood-range="today"]');
  assert.deepEqual(await h.page.evaluate(() => [...document.querySelectorAll('[data-mood-range]')].map((b) => b.getAttribute('aria-selected'))),
    ['true', 'false', 'false', 'false']);
});

test('the today curve spans 02:30-03:30 at 03:00 without hour labels and 05:15-06:15 at 05:45 with "6:00"', async (t) => {
  for (const [time, labels, x] of [['03:00', [], '160.0'], ['05:45', ['6:00'], '160.0']]) {
    const h = await openMain(t, { bridge: false, state: baseState(), clock: Date.parse(`2026-03-10T${time}:00+08:00`) });
    await h.page.evaluate(() => { S.moodSeries['2026-03-10'].samples = []; setPanelTab('mood'); });
    const got = await h.page.evaluate(() => ({
      axis: [...document.querySelectorAll('#moodChart .chart-axis')].map((a) => [a.textContent, a.getAttribute('x')]),
      dot: document.querySelector('#moodChart .chart-today').getAttribute('cx'),
    }));
    assert.deepEqual(got.axis.map((a) => a[0]), labels, time);
    assert.equal(got.dot, x, 'now lies half way');
    if (labels.length) assert.equal(got.axis[0][1], '236.0');
    await h.close();
  }
});

test('greeting, zodiac and user text are shown as text', async (t) => {
  const h = await openQuiet(t, {
    state: baseState({ profile: { name: '<b>阿满</b>', zodiac: '<i>蛇夫座</i>' }, settings: { mood: { morning: '' } } }),
  });
  const got = () => h.page.evaluate(() => ({
    greeting: document.getElementById('moodGreeting').textContent,
    bold: document.querySelectorAll('.mood-pane b, #moodGreeting b, #moodZodiacSign i').length,
    sign: document.getElementById('moodZodiacSign').textContent,
    traits: document.getElementById('moodZodiacTraits').textContent,
  }));
  let g = await got();
  assert.deepEqual(g, { greeting: '上午好，<b>阿满</b>。今天也慢慢来。', bold: 0, sign: '<i>蛇夫座</i>', traits: '温和、权衡' });
  await h.page.evaluate(() => { S.settings.mood.afternoon = '{name}，{name}！'; S.settings.mood.evening = '晚安'; S.profile.name = ''; });
  assert.deepEqual(await h.page.evaluate(() => [
    getGreeting(new Date('2026-03-10T12:00:00+08:00')), getGreeting(new Date('2026-03-10T18:00:00+08:00')),
    getGreeting(new Date('2026-03-10T11:59:00+08:00')),
  ]), ['你，你！', '晚安', '上午好，你。今天也慢慢来。']);
});

test('the tab\'s notes and the zodiac line of the day', async (t) => {
  const h = await openQuiet(t, {
    state: baseState({
      todos: [todo('a', 'a', TODAY, { done: true }), todo('b', 'b', TODAY)],
      moodSeries: { [TODAY]: { focus: 15, care: 1 }, '2026-03-08': entry(61) },
    }),
  });
  assert.equal(await text(h.page, '#moodWorkNote'), '今天有 2 件小事被记下。你为 1 件小事画上了句号。还有 1 件可以慢慢来。 专注 15 分钟，身体照顾 1 次，写下 0 条便签。');
  const s = await storedState(h.page);
  const avg = Math.round((61 + s.moodSeries[TODAY].score) / 2);
  assert.equal(await text(h.page, '#moodFeelNote'), `近七天平均 ${avg} 分，来自 2 个有记录的日子。 另外 5 天没有记录，已经按留白跳过，不会拉低平均分。`);
  const day = Math.floor(MORNING / 86400000);
  const lines = ['不用每次都做最周全的选择。', '今天可以先选让你舒服的那个。', '把“都可以”换成一句真实的想要。'];
  assert.equal(await text(h.page, '#moodZodiacLine'), lines[day % 3]);
  assert.equal(await text(h.page, '#moodMetricDone'), '1 / 2');
  assert.equal(await text(h.page, '#moodMetricFocus'), '15');
});
