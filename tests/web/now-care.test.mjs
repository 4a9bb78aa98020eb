// Body-care reminders and quiet hours on the main page, under a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openQuiet, MORNING, storedState, installAudioSpy, installNotificationSpy } from './main-helpers.mjs';
import { baseState, bubble, toasts, text, HOUR, MINUTE } from './now-helpers.mjs';

const at = (hhmm) => new Date(`2026-03-10T${hhmm}:00+08:00`).getTime();
const chipTime = (page, key) => text(page, `[data-care-chip="${key}"] .care-chip-time`);

test('quiet hours across midnight, within a day, and never when start equals end', async (t) => {
  const h = await openQuiet(t, { state: baseState() });
  const cases = [
    ['22:30', '08:00', ['22:30', '23:59', '00:00', '07:59'], ['08:00', '22:29']],
    ['13:00', '14:00', ['13:00', '13:59'], ['14:00', '12:59']],
    ['09:00', '09:00', [], ['09:00', '21:00', '03:00']],
    ['', '', ['23:00'], ['12:00']],
  ];
  for (const [start, end, quiet, awake] of cases) {
    for (const [times, expected] of [[quiet, true], [awake, false]]) {
      for (const time of times) {
        await h.page.clock.setSystemTime(at(time));
        const got = await h.page.evaluate(([s, e]) => {
          S.settings.reminders.quietStart = s;
          S.settings.reminders.quietEnd = e;
          updateQuietIndicators();
          return [isQuietHours(), document.getElementById('careStatus').textContent, document.getElementById('quietLiveText').textContent];
        }, [start, end]);
        assert.equal(got[0], expected, `${start}-${end} at ${time}`);
        assert.equal(got[1], expected ? '安静时段 · 明早再叫你' : '正在留意你的节奏');
        assert.equal(got[2], expected ? '现在是安静时段，毛球不会打扰你。' : '现在适合轻声提醒你。');
      }
    }
  }
});

test('a keystroke 7 s ago holds a due reminder back, one 8 s ago does not', async (t) => {
  const h = await openQuiet(t, { state: baseState({ meta: { createdAt: MORNING - 2 * HOUR } }) });
  await h.page.click('#addTodoBtn');
  await h.page.keyboard.type('a');
  await h.page.clock.setSystemTime(MORNING + 10000 + 7000);
  const held = await h.page.evaluate(() => {
    checkCareReminders();
    updateQuietIndicators();
    return [isTypingNow(), document.getElementById('careStatus').textContent, S.settings.reminders.drink.lastAt];
  });
  assert.deepEqual(held, [true, '你正在输入，晚一点再提', null]);
  assert.equal(await bubble(h.page), null);
  await h.page.clock.setSystemTime(MORNING + 10000 + 8000);
  await h.page.evaluate(() => checkCareReminders());
  assert.equal((await bubble(h.page)).title, '喝两口水吧。');
  // With smart delay off, typing never holds anything back.
  assert.equal(await h.page.evaluate(() => { S.settings.reminders.smartDelay = false; lastTypingAt = nowMs(); return isTypingNow(); }), false);
});

test('two due reminders: the check shows drink only, stand comes at a later check once the bubble is gone', async (t) => {
  const h = await openQuiet(t, { state: baseState({ meta: { createdAt: MORNING - 2 * HOUR } }) });
  await h.page.clock.runFor(15000);
  const first = await bubble(h.page);
  assert.deepEqual(first, {
    kicker: 'GENTLE CARE · 喝水',
    title: '喝两口水吧。',
    text: '不用一大杯，润一润就好。杯子就在手边吗？',
    care: true,
    actions: [['我喝水了', 'care-done', 'drink'], ['10 分钟后', 'care-later', 'drink']],
  });
  const s = await storedState(h.page);
  assert.equal(s.settings.reminders.drink.lastAt, MORNING + 15000, 'the check that showed it');
  assert.equal(s.settings.reminders.stand.lastAt, null);
  // While the bubble shows (20 s), the check at +30 s replaces nothing.
  await h.page.clock.runFor(6000);
  assert.equal((await bubble(h.page)).title, '喝两口水吧。');
  await h.page.click('#petBubble [data-bubble-action="care-done"]');
  assert.equal(await bubble(h.page), null);
  await h.page.clock.runFor(15000);
  assert.equal((await bubble(h.page)).title, '站起来伸个懒腰。');
});

test('"10 分钟后" reads "10 分钟后" on the chip at once and brings the reminder back ten minutes later', async (t) => {
  const h = await openQuiet(t, {
    state: baseState({
      meta: { createdAt: MORNING - 2 * HOUR },
      settings: { reminders: { stand: { enabled: false }, eyes: { enabled: false } } },
    }),
  });
  assert.equal(await chipTime(h.page, 'drink'), '现在可以');
  assert.equal(await chipTime(h.page, 'stand'), '已关闭');
  await h.page.clock.runFor(15000);
  const shownAt = await h.page.evaluate(() => S.settings.reminders.drink.lastAt);
  await h.page.click('#petBubble [data-bubble-action="care-later"]');
  assert.equal(await chipTime(h.page, 'drink'), '10 分钟后');
  assert.ok((await toasts(h.page)).includes('10 分钟后再提一次。'));
  const s = await storedState(h.page);
  assert.equal(s.settings.reminders.drink.lastAt, shownAt, 'a snooze keeps the anchor');
  await h.page.clock.runFor(9 * MINUTE + 1000);
  assert.equal(await bubble(h.page), null);
  await h.page.evaluate(() => renderCare());
  assert.equal(await chipTime(h.page, 'drink'), '不到 1 分钟');
  await h.page.clock.runFor(MINUTE + 15000);
  assert.equal((await bubble(h.page)).title, '喝两口水吧。', 'back after ten minutes');
  assert.equal((await storedState(h.page)).settings.reminders.drink.snoozeUntil, 0);
});

test('marking a reminder done restarts its interval and credits the day', async (t) => {
  const h = await openQuiet(t, { state: baseState({ meta: { createdAt: MORNING - 2 * HOUR } }) });
  await h.page.clock.runFor(15000);
  await h.page.click('#petBubble [data-bubble-action="care-done"]');
  const s = await storedState(h.page);
  const today = '2026-03-10';
  assert.equal(s.stats.careDone, 1);
  assert.equal(s.moodSeries[today].care, 1);
  assert.equal(s.moodSeries[today].score, 37);
  assert.ok((await toasts(h.page)).includes('照顾到自己了。'));
  assert.equal(await chipTime(h.page, 'drink'), '45 分钟后');
  assert.equal(await text(h.page, '#moodMetricCare'), '1');
});

test('interval 0 or no number counts as 45 minutes; no anchor at all counts from now', async (t) => {
  const h = await openQuiet(t, { state: baseState() });
  const got = await h.page.evaluate(() => {
    const r = S.settings.reminders;
    r.drink = { enabled: true, interval: 0, lastAt: 1000, snoozeUntil: 0 };
    r.stand = { enabled: true, interval: 'abc', lastAt: 1000, snoozeUntil: 0 };
    r.eyes = { enabled: true, interval: 20, lastAt: null, snoozeUntil: 0 };
    delete S.meta.createdAt;
    return [careNextAt('drink'), careNextAt('stand'), careNextAt('eyes') - nowMs()];
  });
  assert.deepEqual(got, [1000 + 45 * 60000, 1000 + 45 * 60000, 20 * 60000]);
});

test('a chip clicked by hand shows the bubble and leaves the countdown alone', async (t) => {
  const h = await openQuiet(t, { state: baseState() });
  const before = await chipTime(h.page, 'eyes');
  await h.page.click('[data-care-chip="eyes"]');
  const b = await bubble(h.page);
  assert.equal(b.title, '让眼睛离开屏幕一会儿。');
  assert.deepEqual(b.actions[0], ['我远眺了', 'care-done', 'eyes']);
  assert.equal(await chipTime(h.page, 'eyes'), before);
  assert.equal((await storedState(h.page)).settings.reminders.eyes.lastAt, null);
});

const REMINDER_NOTES = [392, 523.25];

test('the sound style plays the reminder tone with sound off; popup posts a silent notification when granted', async (t) => {
  for (const [style, permission, tones, notes] of [
    ['sound', 'granted', REMINDER_NOTES, []],
    ['popup', 'granted', [], [{ title: '棠屿 · 喝水', options: { body: '不用一大杯，润一润就好。杯子就在手边吗？', silent: true } }]],
    ['popup', 'denied', [], []],
    ['bubble', 'granted', [], []],
  ]) {
    const h = await openQuiet(t, {
      state: baseState({ meta: { createdAt: MORNING - 2 * HOUR }, settings: { appearance: { sound: false }, reminders: { style } } }),
      initScripts: [[installAudioSpy], [installNotificationSpy, permission]],
    });
    await h.page.evaluate(() => { window.__toneLog.length = 0; });
    await h.page.clock.runFor(15000);
    assert.equal((await bubble(h.page)).title, '喝两口水吧。', style);
    const got = await h.page.evaluate(() => [window.__toneLog.map((e) => e.frequency), window.__notified]);
    assert.deepEqual(got, [tones, notes], `${style} with ${permission}`);
    await h.close();
  }
});

test('a whole day: nothing during quiet hours, drink never sooner than its interval', async (t) => {
  const h = await openQuiet(t, {
    state: baseState({ meta: { createdAt: MORNING - 2 * HOUR } }),
  });
  await h.page.evaluate(() => {
    window.__shown = [];
    const original = triggerCare;
    window.triggerCare = (key) => { window.__shown.push([key, nowMs()]); original(key); };
  });
  await h.page.clock.runFor(24 * HOUR);
  const shown = await h.page.evaluate(() => window.__shown);
  const hourOf = (ms) => new Date(ms + 8 * HOUR).getUTCHours() * 60 + new Date(ms + 8 * HOUR).getUTCMinutes();
  assert.ok(shown.length > 20, `reminders were shown: ${shown.length}`);
  for (const [key, ms] of shown) {
    const m = hourOf(ms);
    assert.ok(m >= 8 * 60 && m < 22 * 60 + 30, `${key} at ${m} minutes lies outside quiet hours`);
  }
  const drinks = shown.filter(([k]) => k === 'drink').map(([, ms]) => ms);
  for (let i = 1; i < drinks.length; i += 1) assert.ok(drinks[i] - drinks[i - 1] >= 45 * MINUTE);
  // The next morning picks up again.
  assert.ok(shown.some(([, ms]) => ms > at('08:00') + 24 * HOUR - HOUR && hourOf(ms) >= 8 * 60));
});

test('the care style cards store the style and ask for permission for "popup"', async (t) => {
  const h = await openQuiet(t, { state: baseState(), initScripts: [[installNotificationSpy, 'default']] });
  await h.page.evaluate(() => document.querySelector('[data-care-style="popup"]').click());
  const got = await h.page.evaluate(() => [
    S.settings.reminders.style,
    window.__permissionAsked,
    [...document.querySelectorAll('[data-care-style].is-active')].map((e) => e.dataset.careStyle),
  ]);
  assert.deepEqual(got, ['popup', 1, ['popup']]);
  assert.ok((await toasts(h.page)).includes('提醒方式已经更新。'));
  assert.equal((await storedState(h.page)).settings.reminders.style, 'popup');
});
