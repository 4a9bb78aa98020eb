// When a reminder counts as delivered: held while only the bubble of a hidden panel would
// carry it, never replaced unseen within one tick, still coming after the clock was set
// back, shown on a panel that shows itself for a schedule reminder, and sent to the notification
// daemon with a plain title and a body without markup. Fake clock throughout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openMain, openQuiet, MORNING, storedState, installNotificationSpy } from './main-helpers.mjs';
import { reject } from './harness.mjs';
import { baseState, bubble, text, HOUR, MINUTE } from './now-helpers.mjs';

const TODAY = '2026-03-10';
const chipTime = (page, key) => text(page, `[data-care-chip="${key}"] .care-chip-time`);
const drinkOnly = { stand: { enabled: false }, eyes: { enabled: false } };
const event = (id, time, fields = {}) => ({
  id, title: id, date: TODAY, time, source: '本地', lead: 10, done: false, remindedAt: null, snoozeUntil: 0, createdAt: 1, ...fields,
});

/** Puts the page in the state of a hidden (or shown again) panel, as the web view reports it. */
async function setPanelHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

// Drink is due from the first check on (the document was made two hours ago).
function dueDrinkState(style, extra = {}) {
  return baseState({ meta: { createdAt: MORNING - 2 * HOUR }, settings: { reminders: { style, ...drinkOnly } }, ...extra });
}

test('style "bubble" with the panel hidden: the reminder is held, then shown when the panel shows', async (t) => {
  const h = await openQuiet(t, { state: dueDrinkState('bubble') });
  await setPanelHidden(h.page, true);
  await h.page.clock.runFor(60000);
  assert.equal(await bubble(h.page), null, 'no bubble in the hidden page');
  assert.equal((await storedState(h.page)).settings.reminders.drink.lastAt, null, 'not used up');
  await h.page.evaluate(() => renderCare());
  assert.equal(await chipTime(h.page, 'drink'), '现在可以');

  await setPanelHidden(h.page, false);
  assert.equal((await bubble(h.page)).kicker, 'GENTLE CARE · 喝水', 'shown at once on showing');
  const shownAt = await h.page.evaluate(() => nowMs());
  assert.equal((await storedState(h.page)).settings.reminders.drink.lastAt, shownAt);
  assert.equal(await chipTime(h.page, 'drink'), '45 分钟后');
});

test('the reminder shown on showing stays through the panel\'s catch-up, whichever comes first', async (t) => {
  for (const visibleFirst of [true, false]) {
    const h = await openMain(t, { bridge: true, state: dueDrinkState('bubble') });
    await h.waitForListener('mirvo://main-shown');
    await h.page.evaluate(() => hideBubble());
    await setPanelHidden(h.page, true);
    await h.page.clock.runFor(15000);
    assert.equal(await bubble(h.page), null);
    if (visibleFirst) await setPanelHidden(h.page, false);
    await h.emitHost('mirvo://main-shown', null);
    if (!visibleFirst) await setPanelHidden(h.page, false);
    assert.equal((await bubble(h.page)).title, '喝两口水吧。', visibleFirst ? 'page visible first' : 'main-shown first');
    // A real switch of tabs still puts it away.
    await h.page.evaluate(() => setPanelTab('notes'));
    assert.equal(await bubble(h.page), null);
    await h.close();
  }
});

test('styles "popup" and "sound" deliver while hidden; "popup" with notifications denied is held', async (t) => {
  for (const [style, permission, delivered] of [['popup', 'granted', true], ['sound', 'denied', true], ['popup', 'denied', false]]) {
    const h = await openQuiet(t, { state: dueDrinkState(style), initScripts: [[installNotificationSpy, permission]] });
    await setPanelHidden(h.page, true);
    await h.page.clock.runFor(15000);
    const lastAt = (await storedState(h.page)).settings.reminders.drink.lastAt;
    assert.equal(lastAt !== null, delivered, `${style} with ${permission}`);
    assert.equal(await h.page.evaluate(() => window.__notified.length), style === 'popup' && delivered ? 1 : 0);
    // The bubble is still there when the panel is shown within its 20 s.
    await h.page.clock.runFor(5000);
    await setPanelHidden(h.page, false);
    assert.equal((await bubble(h.page)).title, '喝两口水吧。', `${style} with ${permission} on showing`);
    const shownAt = await h.page.evaluate(() => nowMs());
    assert.equal((await storedState(h.page)).settings.reminders.drink.lastAt, delivered ? lastAt : shownAt);
    await h.close();
  }
});

test('one reminder bubble a tick: care, event and one-off reminders due together come one after another', async (t) => {
  const h = await openQuiet(t, {
    state: dueDrinkState('bubble', {
      events: [event('周会', '10:05')],
      customReminders: [{ id: 'r1', text: '给妈妈回电话', dueAt: MORNING, done: false, remindedAt: null }],
    }),
  });
  const stored = async () => {
    const s = await storedState(h.page);
    return [s.settings.reminders.drink.lastAt !== null, s.events[0].remindedAt !== null, s.customReminders[0].remindedAt !== null];
  };
  await h.page.clock.runFor(15000);
  assert.equal((await bubble(h.page)).title, '喝两口水吧。');
  assert.deepEqual(await stored(), [true, false, false], 'the event and the one-off reminder wait, untouched');
  await h.page.click('#petBubble [data-bubble-action="care-done"]');
  await h.page.clock.runFor(15000);
  assert.equal((await bubble(h.page)).title, '周会');
  assert.deepEqual(await stored(), [true, true, false], 'the one-off reminder waits behind the event');
  await h.page.click('#petBubble [data-bubble-action="event-done"]');
  await h.page.clock.runFor(15000);
  assert.equal((await bubble(h.page)).title, '给妈妈回电话');
  assert.deepEqual(await stored(), [true, true, true]);
});

test('the clock set back a day: the care reminders and the event snooze run on from the new time', async (t) => {
  const h = await openQuiet(t, {
    state: baseState({ meta: { createdAt: MORNING - 2 * HOUR }, settings: { reminders: { ...drinkOnly, smartDelay: false } } }),
  });
  await h.page.clock.runFor(15000);
  await h.page.click('#petBubble [data-bubble-action="care-later"]');
  await h.page.evaluate(() => {
    S.events = [{ id: 'e1', title: '晚课', date: '2026-03-09', time: '23:00', source: '本地', lead: 10, done: false, remindedAt: null, snoozeUntil: nowMs() + 600000, createdAt: 1 }];
    saveState();
  });
  const back = await h.page.evaluate(() => nowMs()) - 24 * HOUR;
  await h.page.clock.setSystemTime(back);
  await h.page.evaluate(() => {
    renderCare();
    window.__shown = [];
    const original = triggerCare;
    window.triggerCare = (key) => { window.__shown.push(nowMs()); original(key); };
  });
  assert.equal(await chipTime(h.page, 'drink'), '10 分钟后', 'a snooze set ahead of the clock lasts one snooze from now');

  await h.page.clock.runFor(70 * MINUTE);
  const shown = await h.page.evaluate(() => window.__shown);
  assert.equal(shown.length, 2, `reminders after the jump: ${shown.map((ms) => (ms - back) / 1000)}`);
  assert.ok(shown[0] - back <= 10 * MINUTE + 15000, 'the snoozed reminder ends its snooze');
  assert.ok(shown[1] - shown[0] >= 45 * MINUTE && shown[1] - shown[0] <= 45 * MINUTE + 15000, 'the next one a full interval later');
  const s = await storedState(h.page);
  assert.ok(s.events[0].snoozeUntil > back && s.events[0].snoozeUntil <= back + 10 * MINUTE + 15000, 'the event snooze was brought back');
});

test('the clock set back within the day: the mood curve keeps taking samples', async (t) => {
  const h = await openQuiet(t, { state: baseState() });
  const sampleTimes = () => h.page.evaluate(() => { updateMoodToday(); return S.moodSeries[todayKey()].samples.map((p) => p.t); });
  await h.page.evaluate(() => {
    const entry = updateMoodToday();
    entry.samples = [{ t: nowMs() + 3 * 3600000, score: entry.score }];
  });
  const samples = [await sampleTimes()];
  await h.page.clock.runFor(5 * MINUTE);
  samples.push(await sampleTimes());
  const now = MORNING + 10000;
  assert.deepEqual(samples, [[now], [now, now + 5 * MINUTE]]);
});

// The hidden panel of the desktop: show_main_window answers as the host does, and the page
// becomes visible only when the test says the window manager mapped it.
async function hiddenDesktopPanel(t, state, showAnswer = null) {
  const h = await openMain(t, { bridge: true, state, commands: { show_main_window: showAnswer } });
  await h.page.clock.pauseAt(MORNING + 10000);
  await h.page.evaluate(() => hideBubble());
  await setPanelHidden(h.page, true);
  return h;
}
const shows = (h) => h.invocations.filter((i) => i.command === 'show_main_window');

// Runs the fake clock in small steps until the page has asked for the panel `count` times: the
// reveal waits 5 s for the panel, and one long run could spend that wait before the test shows it.
async function runUntilRevealAsked(h, count) {
  for (let i = 0; i < 40 && shows(h).length < count; i += 1) await h.page.clock.runFor(500);
  await h.waitFor(() => shows(h).length === count);
}

test('an event and a one-off reminder due with the panel hidden show the panel, then the bubble there', async (t) => {
  const h = await hiddenDesktopPanel(t, baseState({
    events: [event('周会', '10:05')],
    customReminders: [{ id: 'r1', text: '给妈妈回电话', dueAt: MORNING, done: false, remindedAt: null }],
  }));
  const reminded = async () => {
    const s = await storedState(h.page);
    return [s.events[0].remindedAt, s.customReminders[0].remindedAt];
  };
  await runUntilRevealAsked(h, 1);
  assert.deepEqual(shows(h)[0].args, { focus: false }, 'shown without taking the keyboard focus');
  assert.equal(await bubble(h.page), null, 'nothing shown in the hidden page');
  assert.deepEqual(await reminded(), [null, null], 'nothing used up while hidden');

  await setPanelHidden(h.page, false);
  await h.page.waitForFunction(() => document.getElementById('petBubble').classList.contains('is-visible'));
  assert.equal((await bubble(h.page)).title, '周会');
  const shownAt = await h.page.evaluate(() => nowMs());
  assert.deepEqual(await reminded(), [shownAt, null], 'used up once on a visible panel; the one-off waits');

  // Put away again; the one-off reminder brings the panel back in its turn.
  await h.page.click('#petBubble [data-bubble-action="event-done"]');
  await setPanelHidden(h.page, true);
  await runUntilRevealAsked(h, 2);
  assert.deepEqual((await reminded())[1], null);
  await setPanelHidden(h.page, false);
  await h.page.waitForFunction(() => document.getElementById('petBubble').classList.contains('is-visible'));
  assert.equal((await bubble(h.page)).title, '给妈妈回电话');
  assert.equal((await reminded())[1], await h.page.evaluate(() => nowMs()));
});

// The always-on-top requests of the page's window object since `from` (an index into windowCalls).
const onTopCalls = (h, from = 0) => h.windowCalls.slice(from).filter((c) => c.op === 'setAlwaysOnTop').map((c) => c.args);

test('a panel shown for a reminder stays kept above while its bubble is up, and no longer once it goes', async (t) => {
  const ways = [
    ['hides by itself', (h) => h.page.clock.runFor(24000)],
    ['closed', (h) => h.page.click('#bubbleClose')],
    ['知道了', (h) => h.page.click('#petBubble [data-bubble-action="event-done"]')],
    ['10 分钟后', (h) => h.page.click('#petBubble [data-bubble-action="event-later"]')],
    ['one-off 记住了', (h) => h.page.click('#petBubble [data-bubble-action="custom-done"]'), 'custom'],
    ['another tab', (h) => h.page.evaluate(() => setPanelTab('notes'))],
    ['panel hidden to the pet', async (h) => {
      await setPanelHidden(h.page, true);
      await h.emitHost('mirvo://main-hidden', null);
    }],
  ];
  for (const [way, act, kind] of ways) {
    const h = await hiddenDesktopPanel(t, baseState(kind === 'custom'
      ? { customReminders: [{ id: 'r1', text: '给妈妈回电话', dueAt: MORNING, done: false, remindedAt: null }] }
      : { events: [event('周会', '10:05')] }));
    const from = h.windowCalls.length;
    await runUntilRevealAsked(h, 1);
    // The host shows it kept above and announces it; taking in the stored document then must
    // not end the keep-above.
    await h.emitHost('mirvo://main-shown', null);
    await setPanelHidden(h.page, false);
    await h.page.waitForFunction(() => document.getElementById('petBubble').classList.contains('is-visible'));
    await h.page.clock.runFor(10000);
    assert.deepEqual(onTopCalls(h, from), [], way + ': kept above while the bubble is up');

    await act(h);
    await h.waitFor(() => onTopCalls(h, from).length > 0);
    assert.equal(await bubble(h.page), null, way);
    assert.deepEqual(onTopCalls(h, from), [false], way + ': the keep-above ends once');
    // At rest the panel is never kept on top: a later document from another window says so again.
    await h.page.evaluate(() => applyStateSnapshot(localStorage.getItem('mirvo.state.v1'), 'other'));
    assert.deepEqual(onTopCalls(h, from), [false, false], way);
    await h.close();
  }
});

test('a shown panel behind another window is brought above for a schedule reminder, not for a care one', async (t) => {
  const h = await openMain(t, {
    bridge: true,
    commands: { show_main_window: null },
    state: dueDrinkState('bubble', { events: [event('周会', '10:05'), event('复盘', '10:06')] }),
  });
  await h.page.clock.pauseAt(MORNING + 10000);
  await h.page.evaluate(() => {
    hideBubble();
    // Shown, but the keyboard is in another window that may lie over it.
    document.hasFocus = () => false;
  });
  // The care reminder keeps to the panel as it is.
  await h.page.clock.runFor(15000);
  assert.equal((await bubble(h.page)).title, '喝两口水吧。');
  assert.equal(shows(h).length, 0, 'no reveal for a care reminder');
  await h.page.click('#petBubble [data-bubble-action="care-done"]');

  const from = h.windowCalls.length;
  await runUntilRevealAsked(h, 1);
  assert.deepEqual(shows(h)[0].args, { focus: false });
  await h.page.waitForFunction(() => document.getElementById('petBubble').classList.contains('is-visible'));
  assert.equal((await bubble(h.page)).title, '周会', 'shown once the panel is brought above');
  assert.equal(typeof (await storedState(h.page)).events[0].remindedAt, 'number');
  assert.deepEqual(onTopCalls(h, from), [], 'kept above while the bubble is up');
  await h.page.click('#petBubble [data-bubble-action="event-done"]');
  assert.deepEqual(onTopCalls(h, from), [false]);

  // With the keyboard in the panel the next one shows there at once.
  await h.page.evaluate(() => { document.hasFocus = () => true; });
  await h.page.clock.runFor(15000);
  assert.equal((await bubble(h.page)).title, '复盘');
  assert.equal(shows(h).length, 1, 'no reveal for a panel in front');
});

test('a panel that cannot be shown, or does not come, leaves the reminder due for the next check', async (t) => {
  for (const answer of ['refused', 'never mapped']) {
    const h = await hiddenDesktopPanel(t, baseState({ events: [event('周会', '10:05')] }),
      answer === 'refused' ? reject('无法显示主窗口：boom') : null);
    // The answer reaches the page in real time while its clock stands: run it in steps until
    // a later check asks again.
    for (let i = 0; i < 40 && shows(h).length < 2; i += 1) {
      await h.page.clock.runFor(2500);
      await h.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    }
    assert.equal(shows(h).length, 2, answer + ': asked again by a later check');
    assert.ok(onTopCalls(h).length > 0 && onTopCalls(h).every((onTop) => onTop === false),
      answer + ': the keep-above asked with the reveal ends when no bubble comes of it');
    assert.equal(await bubble(h.page), null, answer);
    assert.equal((await storedState(h.page)).events[0].remindedAt, null, answer);
    if (answer === 'refused') assert.ok(h.warnings.some((w) => w.includes('could not show the main panel for a reminder')));
    await setPanelHidden(h.page, false);
    await h.page.waitForFunction(() => document.getElementById('petBubble').classList.contains('is-visible'));
    assert.equal((await bubble(h.page)).title, '周会', answer + ': shown on the next showing');
  }
});

test('quiet hours hold a one-off reminder without showing the panel; a due care reminder never shows it', async (t) => {
  const h = await hiddenDesktopPanel(t, dueDrinkState('bubble', {
    settings: { reminders: { style: 'bubble', quietStart: '09:00', quietEnd: '11:00', ...drinkOnly } },
    customReminders: [{ id: 'r1', text: '给妈妈回电话', dueAt: MORNING, done: false, remindedAt: null }],
  }));
  await h.page.clock.runFor(60000);
  assert.equal(shows(h).length, 0);
  await h.page.evaluate(() => { S.settings.reminders.quietEnd = '09:30'; });
  await runUntilRevealAsked(h, 1);
  await setPanelHidden(h.page, false);
  await h.page.waitForFunction(() => document.getElementById('petBubble').classList.contains('is-visible'));
  assert.equal((await bubble(h.page)).title, '给妈妈回电话', 'the reminder the panel came for comes first');
  assert.equal((await storedState(h.page)).settings.reminders.drink.lastAt, null, 'the care reminder still waits');
});

test('a notification carries the event title as plain text and the body with markup escaped', async (t) => {
  const h = await openMain(t, {
    bridge: false,
    clock: new Date(`${TODAY}T14:25:00+08:00`).getTime(),
    state: baseState({
      settings: { reminders: { style: 'popup', quietStart: '00:00', quietEnd: '00:00' }, calendar: { bubbleOnly: false, localEnabled: true, lead: 10 } },
      events: [event('A & B <i>x</i>', '14:30 <a href="https://y.example">改期</a>')],
    }),
    initScripts: [[installNotificationSpy, 'granted']],
  });
  await h.page.evaluate(() => { hideBubble(); checkEventReminders(); });
  await h.page.waitForFunction(() => window.__notified.length === 1);
  const [note] = await h.page.evaluate(() => window.__notified);
  assert.equal(note.title, '下一件 · A & B <i>x</i>', 'the daemon shows the title as typed');
  assert.equal(note.options.body, '14:30 &lt;a href="https://y.example"&gt;改期&lt;/a&gt; 开始');
  // The bubble shows the same text as text.
  assert.equal((await bubble(h.page)).title, 'A & B <i>x</i>');
});

test('the test button of the settings window shows the drink bubble in the main panel, by hand', async (t) => {
  const settings = await openMain(t, { bridge: true, window: { label: 'settings' }, path: 'index.html?settings=1', state: baseState() });
  const main = await settings.openSecond('index.html', { window: { label: 'main', visible: false } });
  await main.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted);
  await main.waitForListener('mirvo://care-test');
  await main.page.evaluate(() => hideBubble());
  await settings.page.click('[data-settings-tab="care"]');
  await settings.page.click('#careTestBtn');
  await settings.waitFor(() => settings.windowCalls.some((c) => c.op === 'close'));
  await main.waitFor(() => main.invocations.some((i) => i.command === 'show_main_window'));
  await main.page.waitForFunction(() => document.getElementById('petBubble').classList.contains('is-visible'));
  const b = await bubble(main.page);
  assert.equal(b.kicker, 'GENTLE CARE · 喝水');
  assert.deepEqual(b.actions[0], ['我喝水了', 'care-done', 'drink']);
  assert.equal((await storedState(main.page)).settings.reminders.drink.lastAt, null, 'shown by hand: the anchor stays');
  assert.equal(await bubble(settings.page), null, 'nothing in the settings window');
});
