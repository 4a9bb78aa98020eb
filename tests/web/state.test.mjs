// The state document: defaults, loading with merge and migration, saving, and
// what happens to damaged or hostile stored text. Run in the real main page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, openPlain } from './harness.mjs';

const TZ = 'Europe/Berlin';
const NOW = Date.parse('2026-04-02T10:00:00+02:00');
const KEY = 'mirvo.state.v1';

async function pageAt(t, options = {}) {
  const h = await openPlain('index.html', { test: t, timezoneId: TZ, clock: NOW, ...options });
  await h.page.clock.setFixedTime(options.clock ?? NOW);
  return h;
}

// Loads each stored value (object or raw text) through loadState in the page.
function loadAll(h, stored) {
  return h.page.evaluate(([key, list]) => list.map((value) => {
    localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
    return loadState();
  }), [KEY, stored]);
}

function at(obj, path) {
  return path.split('.').reduce((cur, k) => (cur == null ? undefined : cur[k]), obj);
}

test('a new document: seeds on the calendar days before today, fresh objects, defaults in order', async (t) => {
  // 00:10 on the first full day of summer time: "a day ago" by milliseconds would be 28 March.
  const created = Date.parse('2026-03-30T00:10:00+02:00');
  const h = await pageAt(t, { clock: created });
  const got = await h.page.evaluate(() => {
    const a = createDefaultState();
    const b = createDefaultState();
    a.todos.push({ id: 'x' });
    a.settings.reminders.drink.enabled = false;
    a.apps[0].name = 'changed';
    return { a: createDefaultState(), fresh: [b.todos.length, b.settings.reminders.drink.enabled, b.apps[0].name] };
  });
  const doc = got.a;
  assert.deepEqual(got.fresh, [8, true, '飞书']);
  assert.deepEqual(Object.keys(doc), ['version', 'profile', 'settings', 'focus', 'todos', 'events', 'notes', 'chats',
    'customReminders', 'moodSeries', 'apps', 'stats', 'meta']);
  assert.deepEqual(Object.keys(doc.settings), ['appearance', 'reminders', 'calendar', 'voice', 'ai', 'sync', 'system', 'mood']);
  assert.deepEqual(doc.todos.map((x) => [x.id, x.date]), [
    ['todo_today_1', '2026-03-30'], ['todo_today_2', '2026-03-30'], ['todo_today_3', '2026-03-30'],
    ['todo_hist_1', '2026-03-29'], ['todo_hist_2', '2026-03-28'], ['todo_hist_3', '2026-03-27'],
    ['todo_hist_4', '2026-03-26'], ['todo_hist_5', '2026-03-25'],
  ]);
  assert.equal(doc.todos.filter((x) => x.date === '2026-03-30' && x.done).length, 1);
  assert.ok(!('sourceKey' in doc.todos[0]));
  assert.deepEqual(doc.todos[3], {
    id: 'todo_hist_1', text: '把项目周报收个尾', source: '工作', date: '2026-03-29', time: '18:20',
    done: true, doneAt: created - 86400000, createdAt: created - 2 * 86400000,
  });
  assert.deepEqual(doc.events.map((e) => [e.id, e.date, e.time, e.source, e.lead]),
    [['event_1', '2026-03-30', '14:30', '本地', 10], ['event_2', '2026-03-30', '18:40', '生活', 10]]);
  assert.deepEqual(doc.notes.map((n) => [n.id, n.pinned, n.tag, created - n.createdAt]),
    [['note_welcome', true, '灵感', 6000000], ['note_2', false, '工作', 86400000]]);
  assert.deepEqual(doc.chats, [{ role: 'pet', text: '我在呢。今天想先做一件什么小事？', ts: created - 300000 }]);
  assert.deepEqual(doc.apps.map((a) => a.id), ['app_feishu', 'app_dingtalk', 'app_wecom', 'app_notion']);
  for (const app of doc.apps) assert.match(app.target, /^https:\/\//);
  assert.deepEqual(doc.stats, { focusSessions: 0, focusMinutes: 0, todosDone: 1, careDone: 0 });
  assert.deepEqual(doc.meta, { version: 2, createdAt: created, lastOpen: '2026-03-30', stickyCollapsed: false,
    moodOverride: 'auto', welcomeDate: '' });
  assert.deepEqual(doc.moodSeries, {});
  assert.deepEqual(doc.customReminders, []);
  assert.equal(doc.profile.solo, '把今天过成一条舒服的线，不用很直。');
  assert.deepEqual(doc.settings.calendar.accounts.wecom,
    { connected: false, corpId: '', secret: '', agentId: '', account: '', connectedAt: null });
});

// Every field of a new document against the tables of defaults and seed records.
test('a new document holds exactly the documented defaults and seed records', async (t) => {
  const created = Date.parse('2026-04-02T10:00:00+02:00');
  const DAY = 86400000;
  const h = await pageAt(t, { clock: created });
  const doc = await h.page.evaluate(() => createDefaultState());
  const care = (interval) => ({ enabled: true, interval, lastAt: null, snoozeUntil: 0 });
  const todo = (id, text, source, date, time, done, doneAt, createdAt) => ({ id, text, source, date, time, done, doneAt, createdAt });
  const event = (id, title, time, source) => ({ id, title, date: '2026-04-02', time, source, lead: 10, done: false,
    remindedAt: null, snoozeUntil: 0, createdAt: created - 5000000 });
  const app = (id, name, icon, note) => ({ id, name, type: 'url', icon, note });
  const rows = [
    ['version', 2],
    ['profile.name', '小满'], ['profile.petName', '毛球'], ['profile.theme', 'cream'], ['profile.petSize', 1],
    ['profile.customImage', null], ['profile.city', '杭州'], ['profile.weather', '22° 晴'], ['profile.weatherLat', null],
    ['profile.weatherLon', null], ['profile.weatherUpdated', 0], ['profile.zodiac', '天秤座'],
    ['profile.solo', '把今天过成一条舒服的线，不用很直。'],
    ['settings.appearance', { idleAnimations: true, alwaysOnTop: false, sound: true }],
    ['settings.reminders.drink', care(45)], ['settings.reminders.stand', care(60)], ['settings.reminders.eyes', care(20)],
    ['settings.reminders.style', 'bubble'], ['settings.reminders.smartDelay', true], ['settings.reminders.typingCooldown', 8],
    ['settings.reminders.quietStart', '22:30'], ['settings.reminders.quietEnd', '08:00'],
    ['settings.calendar.lead', 10], ['settings.calendar.bubbleOnly', true], ['settings.calendar.localEnabled', true],
    ['settings.calendar.accounts.feishu', { connected: false, appId: '', appSecret: '', calendarId: '', account: '', connectedAt: null }],
    ['settings.calendar.accounts.dingtalk', { connected: false, appKey: '', appSecret: '', calendarId: '', account: '', connectedAt: null }],
    ['settings.calendar.accounts.wecom', { connected: false, corpId: '', secret: '', agentId: '', account: '', connectedAt: null }],
    ['settings.voice', { enabled: false, wakeWord: '毛球', asr: 'cloud', cloudEndpoint: '', cloudKey: '', localEndpoint: '', localModel: 'base' }],
    ['settings.ai', { enabled: false, protocol: 'openai', endpoint: '', model: 'gpt-4o-mini', apiKey: '' }],
    ['settings.sync', { enabled: false, mode: 'local', user: null, lastSync: null }],
    ['settings.system', { autoLaunch: false, autoUpdate: false, updateFeed: '' }],
    ['settings.mood', { morning: '上午好，{name}。今天也慢慢来。', afternoon: '下午好，{name}。把节奏放慢一点。', evening: '晚上好，{name}。今天辛苦了。' }],
    ['focus', { minutes: 30, running: false, endsAt: null, startedAt: null, totalMs: 0 }],
    ['todos', [
      todo('todo_today_1', '把今天的重点收成三件小事', '毛球', '2026-04-02', '', true, created - 3600000, created - 7200000),
      todo('todo_today_2', '给下午留一段不被打断的时间', '专注', '2026-04-02', '', false, null, created - 7000000),
      todo('todo_today_3', '下班前，给明天写一句话', '生活', '2026-04-02', '', false, null, created - 6800000),
      todo('todo_hist_1', '把项目周报收个尾', '工作', '2026-04-01', '18:20', true, created - DAY, created - 2 * DAY),
      todo('todo_hist_2', '给下周留一页空白', '生活', '2026-03-31', '', true, created - 2 * DAY, created - 3 * DAY),
      todo('todo_hist_3', '回访老朋友的消息', '生活', '2026-03-30', '20:10', true, created - 3 * DAY, created - 4 * DAY),
      todo('todo_hist_4', '整理桌面和下载文件夹', '工作', '2026-03-29', '', false, null, created - 5 * DAY),
      todo('todo_hist_5', '读十页一直想读的书', '生活', '2026-03-28', '', true, created - 5 * DAY, created - 6 * DAY),
    ]],
    ['events', [event('event_1', '和产品过一遍本周节奏', '14:30', '本地'), event('event_2', '傍晚走一小段路', '18:40', '生活')]],
    ['notes', [
      { id: 'note_welcome', text: '毛球的第一条便签：今天不用把每件事都做完。先挑一件最小的，开始了就好。', tag: '灵感', pinned: true,
        createdAt: created - 6000000, updatedAt: created - 6000000 },
      { id: 'note_2', text: '下周想试试：上午先不打开群聊，把最需要想清楚的那件事放在前面。', tag: '工作', pinned: false,
        createdAt: created - DAY, updatedAt: created - DAY },
    ]],
    ['chats', [{ role: 'pet', text: '我在呢。今天想先做一件什么小事？', ts: created - 300000 }]],
    ['customReminders', []],
    ['moodSeries', {}],
    // The addresses are free to choose: each an https home page, checked below.
    ['apps', [app('app_feishu', '飞书', '飞', '工作台'), app('app_dingtalk', '钉钉', '钉', '工作台'),
      app('app_wecom', '企业微信', '企', '工作台'), app('app_notion', 'Notion', 'N', '笔记')]],
    ['stats', { focusSessions: 0, focusMinutes: 0, todosDone: 1, careDone: 0 }],
    ['meta', { version: 2, createdAt: created, lastOpen: '2026-04-02', stickyCollapsed: false, moodOverride: 'auto', welcomeDate: '' }],
  ];
  const targets = doc.apps.map((a) => a.target);
  for (const a of doc.apps) delete a.target;
  for (const [path, want] of rows) assert.deepEqual(at(doc, path), want, path);
  for (const target of targets) assert.match(target, /^https:\/\/[^/]+\/$/);
  // Every field of the document is pinned by a row (a row may pin a whole section).
  const leaves = (value, prefix) => (value !== null && typeof value === 'object' && !Array.isArray(value)
    && !rows.some(([p]) => p === prefix) && Object.keys(value).length
    ? Object.entries(value).flatMap(([k, v]) => leaves(v, prefix ? `${prefix}.${k}` : k)) : [prefix]);
  assert.deepEqual(leaves(doc, '').sort(), rows.map(([p]) => p).sort());
});

test('loading repairs a stored document field by field', async (t) => {
  const h = await pageAt(t);
  const chats100 = Array.from({ length: 100 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', text: `第${i}句`, ts: NOW - 100000 + i }));
  const rows = [
    // [what, stored document, path, expected value]
    ['todos null gives the seeds', { todos: null }, 'todos.length', 8],
    ['todos [] stays empty', { todos: [] }, 'todos.length', 0],
    ['apps [] gives the four defaults', { apps: [] }, 'apps.3.id', 'app_notion'],
    ['apps with only a site entry become empty', { apps: [{ id: 'a1', type: 'site', name: 'S', target: 'https://x' }] }, 'apps.length', 0],
    ['expired focus run stops', { focus: { running: true, minutes: 45, endsAt: NOW - 1000, startedAt: NOW - 2700000, totalMs: 2700000 } },
      'focus', { minutes: 45, running: false, endsAt: null, startedAt: null, totalMs: 2700000 }],
    ['expired focus run is not credited', { focus: { running: true, endsAt: NOW - 1 }, stats: { focusSessions: 2, focusMinutes: 50 } },
      'stats', { focusSessions: 2, focusMinutes: 50, todosDone: 1, careDone: 0 }],
    ['expired focus run leaves the mood history alone', { focus: { running: true, endsAt: NOW - 1 } }, 'moodSeries', {}],
    ['running focus with a future end keeps running', { focus: { running: true, endsAt: NOW + 60000 } }, 'focus.running', true],
    ['focus minutes outside the four lengths', { focus: { minutes: 25 } }, 'focus.minutes', 30],
    ['100 chats keep the last 80', { chats: chats100 }, 'chats.0.text', '第20句'],
    ['"assistant" becomes "pet"', { chats: chats100 }, 'chats.1.role', 'pet'],
    ['alwaysOnTop is always false', { settings: { appearance: { alwaysOnTop: true } } }, 'settings.appearance.alwaysOnTop', false],
    ['anthropic with no model gets its default model', { settings: { ai: { protocol: 'anthropic', model: '', name: 'old' } } },
      'settings.ai.model', 'claude-3-5-sonnet-latest'],
    ['ai.name is removed', { settings: { ai: { name: 'old' } } }, 'settings.ai.name', undefined],
    ['unknown protocol becomes openai', { settings: { ai: { protocol: 'gemini', model: '' } } }, 'settings.ai', { enabled: false, protocol: 'openai', endpoint: '', model: 'gpt-4o-mini', apiKey: '' }],
    ['middle dot in the weather', { profile: { weather: '22° · 晴' } }, 'profile.weather', '22° 晴'],
    ['empty weather text', { profile: { weather: ' · ' } }, 'profile.weather', '22° 晴'],
    ['weatherLat "" is null', { profile: { weatherLat: '' } }, 'profile.weatherLat', null],
    ['weatherLat "30.25" is a number', { profile: { weatherLat: '30.25' } }, 'profile.weatherLat', 30.25],
    ['weatherLon of another kind is null', { profile: { weatherLon: { x: 1 } } }, 'profile.weatherLon', null],
    ['petSize 0 is 1', { profile: { petSize: 0 } }, 'profile.petSize', 1],
    ['petSize 5 stays 5', { profile: { petSize: 5 } }, 'profile.petSize', 5],
    ['lead "15" becomes 15', { settings: { calendar: { lead: '15' } } }, 'settings.calendar.lead', 15],
    ['lead 20 becomes 10', { settings: { calendar: { lead: 20 } } }, 'settings.calendar.lead', 10],
    ['bubbleOnly stays false only when false', { settings: { calendar: { bubbleOnly: 0, localEnabled: false } } },
      'settings.calendar', { lead: 10, bubbleOnly: true, localEnabled: false, accounts: {
        feishu: { connected: false, appId: '', appSecret: '', calendarId: '', account: '', connectedAt: null },
        dingtalk: { connected: false, appKey: '', appSecret: '', calendarId: '', account: '', connectedAt: null },
        wecom: { connected: false, corpId: '', secret: '', agentId: '', account: '', connectedAt: null } } }],
    ['older calendar flag connects feishu', { settings: { calendar: { connected: true, feishuAccount: '' } } },
      ['settings.calendar.accounts.feishu.connected', 'settings.calendar.accounts.feishu.account', 'settings.calendar.connected'],
      [true, '飞书', true]],
    ['a bad note tag is "工作"', { notes: [{ id: 'n1', text: 't', tag: '杂项' }] }, 'notes.0.tag', '工作'],
    ['a bad mood override is "auto"', { meta: { moodOverride: 'angry' } }, 'meta.moodOverride', 'auto'],
    ['an event without lead gets 10', { events: [{ id: 'e1', title: 'x' }] }, 'events.0.lead', 10],
    ['an event with lead null gets 0', { events: [{ id: 'e1', title: 'x', lead: null }] }, 'events.0.lead', 0],
    ['a provider sample keeps demo', { events: [{ id: 'event_demo_feishu', title: 'x', demo: true }] }, 'events.0.demo', true],
    ['demo other than true is left out', { events: [{ id: 'e1', title: 'x', demo: 'yes' }] }, 'events.0', {
      id: 'e1', title: 'x', date: '2026-04-02', time: '09:00', source: '本地', lead: 10, done: false,
      remindedAt: null, snoozeUntil: 0, createdAt: NOW }],
    ['designer seed event and todo are dropped', {
      events: [{ id: 'event_design', title: 'a' }, { id: 'e2', title: '下午和设计师对齐桌宠动效' }, { id: 'e3', title: 'keep' }],
      todos: [{ id: 't1', text: '和设计师对齐桌宠动效' }, { id: 't2', text: 'keep' }] },
    ['events.length', 'events.0.id', 'todos.length', 'todos.0.id'], [1, 'e3', 1, 't2']],
    ['a todo without date takes the day it was done', { todos: [{ id: 't', text: 'x', doneAt: Date.parse('2026-03-01T12:00:00+01:00') }] },
      'todos.0', { id: 't', text: 'x', source: '自己', sourceKey: null, date: '2026-03-01', time: '', done: false,
        doneAt: Date.parse('2026-03-01T12:00:00+01:00'), createdAt: NOW }],
    ['unknown top-level key survives', { myPlugin: { a: 1 } }, 'myPlugin', { a: 1 }],
    ['unknown profile field survives', { profile: { nickname: '阿满' } }, 'profile.nickname', '阿满'],
    ['unknown field on a todo is dropped', { todos: [{ id: 't', text: 'x', extra: 1 }] }, 'todos.0.extra', undefined],
    ['unknown field on an event is dropped', { events: [{ id: 'e', extra: 1 }] }, 'events.0.extra', undefined],
    ['unknown field on a note is dropped', { notes: [{ id: 'n', text: 'x', extra: 1 }] }, 'notes.0.extra', undefined],
    ['unknown field on a chat line is dropped', { chats: [{ role: 'user', text: 'x', ts: 1, extra: 1 }] }, 'chats.0', { role: 'user', text: 'x', ts: 1 }],
    ['unknown field on an app is dropped', { apps: [{ id: 'a', name: ' 很长很长很长很长很长很长很长很长很长很长的名字 ', target: ' C:/x.exe ', type: 'app', extra: 1 }] },
      'apps.0', { id: 'a', name: '很长很长很长很长很长很长很长很长很长很长', type: 'app', target: 'C:/x.exe', icon: '很', note: '' }],
    ['an app name cut never splits an emoji', { apps: [{ id: 'a', name: `${'x'.repeat(19)}😀`, target: 'https://x' }] }, 'apps.0.name', 'x'.repeat(19)],
    ['stats keep only the four counters, as numbers', { stats: { focusSessions: '3', careDone: 'many', other: 9 } },
      'stats', { focusSessions: 3, focusMinutes: 0, todosDone: 1, careDone: 0 }],
    ['mood entries that are not objects get a samples list', { moodSeries: { '2026-03-01': null, '2026-03-02': 7, '2026-03-03': [1], '2026-03-04': { score: 50 } } },
      'moodSeries', { '2026-03-01': { samples: [] }, '2026-03-02': { samples: [] }, '2026-03-03': { samples: [] }, '2026-03-04': { score: 50, samples: [] } }],
    ['stored empty greeting wins over the default', { settings: { mood: { morning: '' } } }, 'settings.mood.morning', ''],
    ['care record keeps stored fields over defaults', { settings: { reminders: { eyes: { interval: 30 } } } },
      'settings.reminders.eyes', { enabled: true, interval: 30, lastAt: null, snoozeUntil: 0 }],
    ['typingCooldown 0 becomes 8, bad style becomes bubble', { settings: { reminders: { typingCooldown: 0, style: 'shout' } } },
      ['settings.reminders.typingCooldown', 'settings.reminders.style'], [8, 'bubble']],
    ['typingCooldown that is no number becomes 8, empty quiet hours take theirs', {
      settings: { reminders: { typingCooldown: 'soon', quietStart: '', quietEnd: null } } },
    ['settings.reminders.typingCooldown', 'settings.reminders.quietStart', 'settings.reminders.quietEnd'], [8, '22:30', '08:00']],
    ['voice asr other than local is cloud, an empty wake word is "毛球"', { settings: { voice: { asr: 'whisper', wakeWord: '' } } },
      ['settings.voice.asr', 'settings.voice.wakeWord'], ['cloud', '毛球']],
    ['imported backup keeps its export fields', { meta: { exportedAt: '2026-01-01T00:00:00.000Z', exportVersion: 2 } }, 'meta.exportVersion', 2],
  ];
  const loaded = await loadAll(h, rows.map((r) => r[1]));
  // A row names one path and its value, or a list of paths and the list of their values.
  rows.forEach(([what, , path, want], i) => assert.deepEqual(
    Array.isArray(path) ? path.map((p) => at(loaded[i], p)) : at(loaded[i], path), want, what));
  // Key order: the default document's, then keys the defaults do not have.
  assert.deepEqual(Object.keys(loaded[rows.findIndex((r) => r[0].startsWith('unknown top-level'))]).slice(-2), ['meta', 'myPlugin']);
});

test('migration is idempotent', async (t) => {
  const h = await pageAt(t);
  const same = await h.page.evaluate(() => {
    const samples = [
      null,
      { todos: [{ text: 'no id' }], events: [{}], notes: [{ text: 'n' }], apps: [{ name: 'a', target: 'x' }], chats: [{ text: 'c' }] },
      { focus: { running: true, endsAt: 1 }, profile: { weather: '1 · 2 · 3', weatherLat: '1e2' }, settings: { calendar: { connected: 1 } } },
    ];
    return samples.map((stored) => {
      const once = migrateState(deepMerge(createDefaultState(), stored));
      const twice = migrateState(deepMerge(createDefaultState(), JSON.parse(JSON.stringify(once))));
      return JSON.stringify(once) === JSON.stringify(twice);
    });
  });
  assert.deepEqual(same, [true, true, true]);
});

test('with nothing stored the first start stores the seed document at once', async (t) => {
  const h = await pageAt(t);
  const stored = JSON.parse(await h.page.evaluate((k) => localStorage.getItem(k), KEY));
  assert.deepEqual(stored.todos.map((x) => x.id).slice(0, 3), ['todo_today_1', 'todo_today_2', 'todo_today_3']);
  assert.equal(stored.todos[0].sourceKey, null, 'loading gave the seeds their sourceKey');
  assert.equal(stored.meta.lastOpen, '2026-04-02');
});

test('a failed save keeps the stored text and sends nothing; the next save writes everything', async (t) => {
  const h = await openPage('index.html', { bridge: true, test: t, timezoneId: TZ, clock: NOW, pauseClock: true });
  await h.page.clock.runFor(3000); // start-up saves and their broadcast
  const first = await h.page.evaluate(([key]) => {
    window.__mirvoFakeEmitted.length = 0;
    const before = localStorage.getItem(key);
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) {
      if (k === key) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      return setItem.call(this, k, v);
    };
    S.profile.name = '存不下';
    const ok = saveState();
    const unchanged = localStorage.getItem(key) === before;
    Storage.prototype.setItem = setItem;
    return { ok, unchanged };
  }, [KEY]);
  assert.deepEqual(first, { ok: false, unchanged: true });
  assert.ok(h.warnings.some((w) => w.startsWith('Mirvo: could not save state')));
  await h.page.clock.runFor(1000);
  assert.deepEqual(await h.pageEmitted('mirvo:state'), []);

  assert.equal(await h.page.evaluate(() => { S.notes[0].text = '第二次'; return saveState(); }), true);
  await h.page.clock.runFor(140);
  const [sent] = await h.pageEmitted('mirvo:state');
  const stored = JSON.parse(await h.page.evaluate((key) => localStorage.getItem(key), KEY));
  assert.equal(stored.profile.name, '存不下', 'the change of the failed save is written by the next one');
  assert.equal(stored.notes[0].text, '第二次');
  assert.equal(sent.payload.json, JSON.stringify(stored));

  // A failed save cancels no pending broadcast.
  await h.page.clock.runFor(1000);
  await h.page.evaluate(() => { window.__mirvoFakeEmitted.length = 0; S.profile.city = '先存上'; saveState(); });
  await h.page.clock.runFor(50);
  await h.page.evaluate((key) => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) {
      if (k === key) throw new DOMException('full', 'QuotaExceededError');
      return setItem.call(this, k, v);
    };
    saveState();
    Storage.prototype.setItem = setItem;
  }, KEY);
  await h.page.clock.runFor(90);
  const pending = await h.pageEmitted('mirvo:state');
  assert.equal(pending.length, 1);
  assert.equal(JSON.parse(pending[0].payload.json).profile.city, '先存上');

  // Without a loaded document nothing is written over the stored one.
  const guarded = await h.page.evaluate((key) => {
    const keep = S; const before = localStorage.getItem(key);
    S = null; const ok = saveState(); S = keep;
    return [ok, localStorage.getItem(key) === before];
  }, KEY);
  assert.deepEqual(guarded, [false, true]);
});

test('the page saves its document when it is reloaded', async (t) => {
  const h = await pageAt(t);
  await h.page.evaluate(() => { S.profile.city = '苏州'; });
  await h.page.reload();
  assert.equal(await h.page.evaluate(() => S.profile.city), '苏州');
});

test('hostile "__proto__" and "constructor" keys change no prototype', async (t) => {
  const hostile = '{"__proto__":{"polluted":"top"},"profile":{"__proto__":{"isAdmin":true},"name":"阿满"},'
    + '"settings":{"constructor":{"prototype":{"polluted":"ctor"}},"ai":{"__proto__":{"apiKey":"x"}}},'
    + '"todos":[{"__proto__":{"polluted":"todo"},"id":"t","text":"x"}],"moodSeries":{"__proto__":{"polluted":"mood"}},'
    + '"meta":{"prototype":{"polluted":"meta"}}}';
  const h = await pageAt(t, { localStorage: { [KEY]: hostile } });
  const got = await h.page.evaluate((text) => {
    const fromSnapshot = applyStateSnapshot(text, 'other');
    const merged = deepMerge(createDefaultState(), JSON.parse(text));
    const clean = (o) => Object.getPrototypeOf(o) === Object.prototype;
    return {
      fromSnapshot,
      polluted: [({}).polluted, [].polluted, Object.prototype.polluted, Object.prototype.isAdmin],
      protos: [clean(S), clean(S.profile), clean(S.settings), clean(S.settings.ai), clean(merged), clean(merged.profile)],
      isAdmin: S.profile.isAdmin,
      name: S.profile.name,
      // Start-up records today's entry; nothing else may appear.
      ownKeys: Object.keys(S.moodSeries).filter((k) => !/^\d{4}-\d{2}-\d{2}$/.test(k)).concat(Object.keys(S.meta).filter((k) => k === 'prototype')),
    };
  }, hostile);
  assert.deepEqual(got, {
    fromSnapshot: true,
    polluted: [undefined, undefined, undefined, undefined],
    protos: [true, true, true, true, true, true],
    isAdmin: undefined,
    name: '阿满',
    ownKeys: [],
  });
});

// ------------------------------------------------------------ bad input, at random

function rng(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 2 ** 32; };
}

function junk(rand, depth = 0) {
  const atoms = [null, 0, 1, -1, 1e308, '', 'x', '😀', '\ud83d', true, false, '2026-13-45', '__proto__'];
  const r = rand();
  if (depth > 3 || r < 0.45) return atoms[Math.floor(rand() * atoms.length)];
  if (r < 0.7) return Array.from({ length: Math.floor(rand() * 5) }, () => junk(rand, depth + 1));
  const keys = ['id', 'text', 'title', 'role', 'ts', 'tag', 'date', 'time', 'lead', 'name', 'target', 'type', 'samples',
    'running', 'endsAt', 'connected', 'model', 'protocol', 'constructor'];
  const o = {};
  for (let i = Math.floor(rand() * 6); i > 0; i -= 1) o[keys[Math.floor(rand() * keys.length)]] = junk(rand, depth + 1);
  return o;
}

function junkDocuments(count) {
  const rand = rng(20260402);
  const sections = ['version', 'profile', 'settings', 'focus', 'todos', 'events', 'notes', 'chats', 'customReminders',
    'moodSeries', 'apps', 'stats', 'meta'];
  const subs = ['appearance', 'reminders', 'calendar', 'voice', 'ai', 'sync', 'system', 'mood'];
  const docs = [];
  for (let i = 0; i < count; i += 1) {
    const doc = {};
    for (const s of sections) if (rand() < 0.6) doc[s] = junk(rand);
    if (rand() < 0.5) doc.settings = Object.fromEntries(subs.map((k) => [k, junk(rand)]));
    if (rand() < 0.3) doc.settings = { ...(doc.settings || {}), calendar: { accounts: junk(rand), lead: junk(rand) }, reminders: { drink: junk(rand) } };
    for (const list of ['todos', 'events', 'notes', 'chats', 'apps']) {
      if (rand() < 0.4) doc[list] = Array.from({ length: Math.floor(rand() * 8) }, () => junk(rand, 1));
    }
    if (rand() < 0.3) doc.moodSeries = { '2026-04-01': junk(rand), '2026-04-02': junk(rand) };
    docs.push(JSON.stringify(doc));
  }
  // Huge lists and truncated texts.
  docs.push(JSON.stringify({ chats: Array.from({ length: 5000 }, (_, i) => ({ role: 'user', text: `x${i}`, ts: i })),
    notes: Array.from({ length: 2000 }, (_, i) => ({ id: `n${i}`, text: 'n' })) }));
  for (let i = 0; i < 20; i += 1) docs.push(docs[i].slice(0, Math.floor(docs[i].length * rand())));
  return docs;
}

test('whatever text is stored or arrives, loading and snapshots never throw and give a whole, stable document', async (t) => {
  const h = await openPage('index.html', { bridge: true, test: t, timezoneId: TZ, clock: NOW });
  await h.page.clock.setFixedTime(NOW);
  const texts = junkDocuments(300);
  const problems = await h.page.evaluate(([key, list]) => {
    const rec = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    const shapes = {
      todos: 'id,text,source,sourceKey,date,time,done,doneAt,createdAt',
      notes: 'id,text,tag,pinned,createdAt,updatedAt',
      chats: 'role,text,ts',
      apps: 'id,name,type,target,icon,note',
    };
    const check = (d) => {
      const bad = [];
      if (d.version !== 2) bad.push('version');
      for (const s of ['profile', 'settings', 'focus', 'moodSeries', 'stats', 'meta']) if (!rec(d[s])) bad.push(s);
      for (const s of ['appearance', 'reminders', 'calendar', 'voice', 'ai', 'sync', 'system', 'mood']) if (!rec(d.settings[s])) bad.push(s);
      for (const s of ['todos', 'events', 'notes', 'chats', 'customReminders', 'apps']) if (!Array.isArray(d[s])) bad.push(s);
      if (bad.length) return bad;
      for (const [list, keys] of Object.entries(shapes)) {
        for (const r of d[list]) if (Object.keys(r).join(',') !== keys) bad.push(`${list} shape ${Object.keys(r)}`);
      }
      for (const e of d.events) {
        if (Object.keys(e).slice(0, 10).join(',') !== 'id,title,date,time,source,lead,done,remindedAt,snoozeUntil,createdAt') bad.push('event shape');
        if (typeof e.title !== 'string' || typeof e.lead !== 'number') bad.push('event types');
      }
      for (const x of d.todos) if (typeof x.text !== 'string' || typeof x.id !== 'string' || typeof x.date !== 'string') bad.push('todo types');
      for (const n of d.notes) if (typeof n.text !== 'string' || !['工作', '生活', '灵感'].includes(n.tag)) bad.push('note types');
      for (const c of d.chats) if (typeof c.text !== 'string' || !['user', 'pet'].includes(c.role) || typeof c.ts !== 'number') bad.push('chat types');
      for (const a of d.apps) if (!a.target || typeof a.name !== 'string' || !['app', 'url'].includes(a.type)) bad.push('app types');
      if (d.chats.length > 80) bad.push('chats > 80');
      for (const a of ['feishu', 'dingtalk', 'wecom']) if (!rec(d.settings.calendar.accounts[a])) bad.push(`account ${a}`);
      for (const c of ['drink', 'stand', 'eyes']) if (!rec(d.settings.reminders[c])) bad.push(`care ${c}`);
      if (d.settings.appearance.alwaysOnTop !== false) bad.push('alwaysOnTop');
      if (d.focus.running && !(d.focus.endsAt > Date.now())) bad.push('focus');
      for (const [k, m] of Object.entries(d.moodSeries)) if (!rec(m) || !Array.isArray(m.samples)) bad.push(`mood ${k}`);
      for (const v of Object.values(d.stats)) if (!Number.isFinite(v)) bad.push('stats');
      if (Object.keys(d.stats).join(',') !== 'focusSessions,focusMinutes,todosDone,careDone') bad.push('stats keys');
      if (Object.prototype.constructor !== Object || ({}).polluted !== undefined) bad.push('prototype');
      return bad;
    };
    const out = [];
    list.forEach((text, i) => {
      try {
        localStorage.setItem(key, text);
        const doc = loadState();
        const bad = check(doc);
        if (bad.length) out.push(`load #${i}: ${bad.join('; ')}`);
        // Idempotent, except by design for an emptied launcher, which gets the defaults at the next load.
        const second = migrateState(deepMerge(createDefaultState(), JSON.parse(JSON.stringify(doc))));
        if (doc.apps.length === 0) second.apps = [];
        if (JSON.stringify(second) !== JSON.stringify(doc)) out.push(`load #${i}: a second migration changed the document`);
      } catch (e) { out.push(`load #${i} threw ${e}`); }
      try {
        applyingExternalState = false;
        applyStateSnapshot(text, 'fuzz');
        const bad = check(S);
        if (bad.length) out.push(`snapshot #${i}: ${bad.join('; ')}`);
      } catch (e) { out.push(`snapshot #${i} threw ${e}`); }
    });
    return out;
  }, [KEY, texts]);
  assert.deepEqual(problems, []);
});
