// Page utilities of the main page, run in the real page under a fixed clock in a
// time zone with daylight saving (Europe/Berlin moves to summer time on 2026-03-29).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPlain } from './harness.mjs';

const TZ = 'Europe/Berlin';
// Thursday 2 April 2026, 12:00 summer time; a week earlier the clocks were still on winter time.
const NOW = Date.parse('2026-04-02T12:00:00+02:00');

async function pageAt(t, now = NOW, path = 'index.html') {
  const h = await openPlain(path, { test: t, timezoneId: TZ, clock: now });
  await h.page.clock.setFixedTime(now);
  return h;
}

test('formatTimeAgo: minutes, hours, days, then the date', async (t) => {
  const h = await pageAt(t);
  const cases = [
    ['59 s ago', NOW - 59000, '刚刚'],
    ['in the future', NOW + 5000, '刚刚'],
    ['5 min ago', NOW - 5 * 60000, '5 分钟前'],
    ['59 min 59 s ago', NOW - 3599000, '59 分钟前'],
    ['61 min ago', NOW - 61 * 60000, '1 小时前'],
    ['23 h 59 min ago', NOW - (24 * 60 - 1) * 60000, '23 小时前'],
    ['6 d 23 h ago', NOW - (6 * 24 + 23) * 3600000, '6 天前'],
    ['exactly 7 d ago (across the clock change)', NOW - 7 * 86400000, '3月26日'],
    ['not a number', 'soon', '刚刚'],
    ['absent', undefined, '1月1日'],
  ];
  const got = await h.page.evaluate((rows) => rows.map(([, ts]) => formatTimeAgo(ts)), cases);
  cases.forEach(([name, , want], i) => assert.equal(got[i], want, name));
});

test('date keys: parsing with calendar roll-over, week start, adding days across daylight saving', async (t) => {
  const h = await pageAt(t);
  const got = await h.page.evaluate(() => {
    const local = (d) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()} ${d.getHours()}:${d.getMinutes()}`;
    return {
      april31: local(parseDateKey('2026-04-31')),
      empty: local(parseDateKey('')),
      broken: local(parseDateKey('x-y-z')),
      year: parseDateKey('0099-01-01').getFullYear(),
      sundayEvening: local(startOfWeekMonday(new Date(2026, 2, 29, 21, 30))),
      mondayMorning: local(startOfWeekMonday(new Date(2026, 2, 23, 9, 0))),
      forward: local(addDays(new Date(2026, 2, 28, 12, 0), 1)),
      forwardMs: addDays(new Date(2026, 2, 28, 12, 0), 1) - new Date(2026, 2, 28, 12, 0),
      back: local(addDays(new Date(2026, 2, 30, 0, 10), -2)),
      dateKeyNow: dateKey(),
      todayKey: todayKey(),
      dateKeyMs: dateKey(Date.UTC(2026, 2, 28, 23, 30)),
      formatDateCN: formatDateCN('2026-03-07'),
      weekday: formatWeekday('2026-03-29'),
    };
  });
  assert.deepEqual(got, {
    april31: '2026-5-1 0:0',
    empty: '1970-1-1 0:0',
    broken: '1970-1-1 0:0',
    year: 99,
    sundayEvening: '2026-3-23 0:0',
    mondayMorning: '2026-3-23 0:0',
    forward: '2026-3-29 12:0',
    forwardMs: 23 * 3600000,
    back: '2026-3-28 0:10',
    dateKeyNow: '2026-04-02',
    todayKey: '2026-04-02',
    dateKeyMs: '2026-03-29',
    formatDateCN: '3月7日',
    weekday: '星期日',
  });
});

test('eventStart, getPath and setPath', async (t) => {
  const h = await pageAt(t);
  const got = await h.page.evaluate(() => {
    const at = (ev) => { const ms = eventStart(ev); return ms === null ? null : new Date(ms).toString().slice(4, 21); };
    const doc = { settings: { ai: { model: 'm' } }, list: [1, 2] };
    setPath(doc, 'settings.voice.enabled', true);
    setPath(doc, 'profile', null);
    setPath(doc, 'profile.name', 'x');
    setPath(doc, 'list.2', 3);
    setPath(doc, '__proto__.polluted', 1);
    setPath(doc, 'settings.constructor.prototype.polluted', 1);
    return {
      nine: at({ date: '2026-03-29', time: '9' }),
      brokenMinute: at({ date: '2026-03-29', time: '09:xx' }),
      evening: at({ date: '2026-03-29', time: '18:40' }),
      noTime: at({ date: '2026-03-29', time: '' }),
      noDate: at({ time: '10:00' }),
      badHour: at({ date: '2026-03-29', time: 'ab:10' }),
      nothing: eventStart(null),
      doc,
      polluted: ({}).polluted,
      missing: getPath(doc, 'settings.sync.mode'),
      throughNull: getPath({ a: null }, 'a.b.c'),
      model: getPath(doc, 'settings.ai.model'),
    };
  });
  assert.deepEqual(got, {
    nine: 'Mar 29 2026 09:00',
    brokenMinute: 'Mar 29 2026 09:00',
    evening: 'Mar 29 2026 18:40',
    noTime: null,
    noDate: null,
    badHour: null,
    nothing: null,
    doc: { settings: { ai: { model: 'm' }, voice: { enabled: true } }, list: [1, 2, 3], profile: { name: 'x' } },
    polluted: undefined,
    missing: undefined,
    throughNull: undefined,
    model: 'm',
  });
});

test('escaping, padding, clamping, icons and cutting text', async (t) => {
  const h = await pageAt(t);
  const got = await h.page.evaluate(() => ({
    html: [null, undefined, 42, `<a href="x" title='y'>&\`</a>`].map((v) => escapeHTML(v)),
    attr: [null, undefined, "it's `code`"].map((v) => escapeAttr(v)),
    pad: [5, 12, 123, 0].map(pad2),
    clamp: [clamp(5, 0, 3), clamp(-1, 0, 3), clamp(2, 0, 3), Number.isNaN(clamp('x', 0, 3))],
    svg: SVG('leaf', 'icon'),
    svgEmpty: SVG('x'),
    cut: [
      cutText('ab\u{1F600}cd', 3), // would end on the high half of the emoji
      cutText('ab\u{1F600}cd', 4), // the emoji fits whole
      cutText('\u{1F600}', 1),
      cutText('短文本', 60),
      cutText(null, 5),
      cutText(12345, 3),
    ],
  }));
  assert.deepEqual(got.html, ['null', '', '42', '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;`&lt;/a&gt;']);
  assert.deepEqual(got.attr, ['null', '', 'it&#39;s &#96;code&#96;']);
  assert.deepEqual(got.pad, ['05', '12', '123', '00']);
  assert.deepEqual(got.clamp, [3, 0, 2, true]);
  assert.equal(got.svg, '<svg class="icon" aria-hidden="true" focusable="false"><use href="#i-leaf"></use></svg>');
  assert.match(got.svgEmpty, /^<svg class="" aria-hidden="true"/);
  assert.deepEqual(got.cut, ['ab', 'ab\u{1F600}', '', '短文本', '', '123']);
});

test('uid and WINDOW_ID: prefix, time in base 36, random tail', async (t) => {
  const h = await pageAt(t);
  const got = await h.page.evaluate(() => ({
    ids: [uid('note'), uid('note'), uid()],
    now36: Date.now().toString(36),
    windowId: WINDOW_ID,
    constants: [STORAGE_KEY, SESSION_KEY, APP_VERSION, SITE_PATH, DEFAULT_SOLO, WEEKDAYS.join(''), MONTHS_EN[0], MONTHS_EN[11]],
  }));
  const [a, b, c] = got.ids;
  assert.match(a, new RegExp(`^note_${got.now36}[0-9a-z]{5}$`));
  assert.match(c, new RegExp(`^id_${got.now36}[0-9a-z]{5}$`));
  assert.notEqual(a, b, 'two ids in the same millisecond differ');
  assert.match(got.windowId, /^win_[0-9a-z]+[0-9a-z]{6}$/);
  assert.deepEqual(got.constants, ['mirvo.state.v1', 'mirvo.session.v2', '0.9.2', './site/index.html',
    '把今天过成一条舒服的线，不用很直。', '日一二三四五六', 'JANUARY', 'DECEMBER']);
});

test('mode flags come from the address or the host globals', async (t) => {
  const plain = await pageAt(t);
  assert.deepEqual(await plain.page.evaluate(() => [settingsMode, initialSettingsTab, initialSettingsFocus]), [false, 'pet', '']);
  const settings = await pageAt(t, NOW, 'index.html?settings=1&tab=voice');
  assert.deepEqual(await settings.page.evaluate(() => [settingsMode, initialSettingsTab]), [true, 'voice']);
  const viaGlobals = await openPlain('index.html', { test: t, timezoneId: TZ });
  await viaGlobals.page.addInitScript(() => {
    window.__MIRVO_SETTINGS_MODE__ = true;
    window.__MIRVO_SETTINGS_TAB__ = 'apps';
    window.__MIRVO_SETTINGS_FOCUS__ = 'app-form';
  });
  await viaGlobals.page.reload();
  assert.deepEqual(await viaGlobals.page.evaluate(() => [settingsMode, initialSettingsTab, initialSettingsFocus]),
    [true, 'apps', 'app-form']);
});
