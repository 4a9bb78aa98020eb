// The speech bubble: content as text, timing, the settings-sheet rule and every action.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openMain, openQuiet, MORNING, storedState, spyOn, calls } from './main-helpers.mjs';

const visible = (page) => page.evaluate(() => document.getElementById('petBubble').classList.contains('is-visible'));


test('every field shows as text; line breaks become breaks; buttons carry escaped attributes', async (t) => {
  const h = await openQuiet(t);
  const { page } = h;
  const hostile = '<img src=x onerror="window.__pwned=1">&amp;';
  await page.evaluate((x) => showBubble({
    kicker: x, title: x, text: `第一行 ${x}\n第二行`, tone: 'care', autoHide: 0,
    actions: [{ label: x, action: 'dismiss', value: `" onclick="window.__pwned=2` , primary: true }, { label: '好', action: 'now' }],
  }), hostile);
  const seen = await page.evaluate(() => ({
    kicker: document.querySelector('.bubble-kicker').textContent,
    title: document.querySelector('h3.bubble-title').textContent,
    lines: document.querySelector('p.bubble-text').innerText.split('\n'),
    breaks: document.querySelectorAll('.bubble-text br').length,
    injected: document.querySelectorAll('#bubbleContent img, #bubbleContent [onclick], #bubbleContent [onerror]').length,
    buttons: [...document.querySelectorAll('.bubble-actions button')].map((b) => [b.textContent, b.dataset.bubbleAction, b.dataset.bubbleValue, b.className]),
    care: document.getElementById('petBubble').classList.contains('is-care'),
  }));
  assert.deepEqual(seen, {
    kicker: hostile, title: hostile, lines: [`第一行 ${hostile}`, '第二行'], breaks: 1, injected: 0,
    buttons: [[hostile, 'dismiss', '" onclick="window.__pwned=2', 'is-primary'], ['好', 'now', '', '']],
    care: true,
  });
  await page.evaluate(() => showBubble({ title: 'plain' }));
  assert.equal(await page.evaluate(() => document.getElementById('petBubble').classList.contains('is-care')), false);
  assert.equal(await page.locator('.bubble-actions').count(), 0, 'no action row without actions');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('timing: default 12 s, 0 keeps it, a later timed bubble hides again; close button hides', async (t) => {
  const h = await openQuiet(t);
  const { page } = h;
  await page.evaluate(() => showBubble({ title: 'a' }));
  await page.clock.runFor(11900);
  assert.equal(await visible(page), true);
  await page.clock.runFor(200);
  assert.equal(await visible(page), false);

  await page.evaluate(() => showBubble({ title: 'b', autoHide: 3000 }));
  await page.clock.runFor(2000);
  await page.evaluate(() => showBubble({ title: 'kept', autoHide: 0 })); // cancels the 3 s timer
  await page.clock.runFor(120000);
  assert.equal(await visible(page), true);
  assert.equal(await page.textContent('.bubble-title'), 'kept');
  await page.evaluate(() => showBubble({ title: 'c', autoHide: 5000 }));
  await page.clock.runFor(5100);
  assert.equal(await visible(page), false);

  await page.evaluate(() => showBubble({ title: 'd', autoHide: 0 }));
  await page.click('#bubbleClose');
  assert.equal(await visible(page), false);
});

test('not shown while the settings sheet is open, and not queued; a tab switch hides it', async (t) => {
  const h = await openQuiet(t);
  const { page } = h;
  await page.evaluate(() => { document.getElementById('settingsModal').hidden = false; showBubble({ title: 'x', autoHide: 0 }); });
  assert.equal(await visible(page), false);
  await page.evaluate(() => { document.getElementById('settingsModal').hidden = true; });
  await page.clock.runFor(1000);
  assert.equal(await visible(page), false);
  await page.evaluate(() => showBubble({ title: 'reminder', tone: 'care', autoHide: 0, actions: [{ label: '好', action: 'event-done', value: 'event_1' }] }));
  // The bubble hangs over the tab row; the quick-record button switches tabs beside it.
  await page.click('#quickCaptureBtn');
  assert.equal(await page.evaluate(() => activePanelTab), 'notes');
  assert.equal(await visible(page), false);
  assert.equal((await storedState(page)).events.find((e) => e.id === 'event_1').done, false, 'hidden without acting');
});

test('actions: effects on the document, tabs and toasts', async (t) => {
  const state = {
    events: [{ id: 'event_a', title: '会', date: '2026-03-10', time: '10:05', remindedAt: 1, snoozeUntil: 0 }],
    customReminders: [{ id: 'rem_a', text: '取快递', dueAt: 1, done: false, doneAt: 0, remindedAt: 5 }],
    focus: { minutes: 45 },
  };
  const h = await openQuiet(t, { state });
  const { page } = h;
  await spyOn(page, ['completeCare', 'snoozeCare', 'startFocus', 'renderSchedule']);
  const now = MORNING + 10000;
  const run = async (action, value, tab = 'chat') => {
    await page.evaluate(([a, v, tb]) => {
      setPanelTab(tb);
      document.getElementById('toastStack').textContent = '';
      showBubble({ title: 'x', autoHide: 0, actions: [{ label: 'go', action: a, value: v }] });
    }, [action, value, tab]);
    await page.click('.bubble-actions button');
    return page.evaluate(() => ({
      visible: document.getElementById('petBubble').classList.contains('is-visible'),
      tab: activePanelTab,
      toasts: [...document.querySelectorAll('#toastStack .toast')].map((e) => e.textContent),
    }));
  };
  const stored = async () => storedState(page);

  assert.deepEqual(await run('dismiss', ''), { visible: false, tab: 'chat', toasts: [] });
  assert.deepEqual(await run('now', ''), { visible: false, tab: 'now', toasts: [] });
  assert.deepEqual(await run('mood', ''), { visible: false, tab: 'mood', toasts: [] });
  assert.deepEqual(await run('no-such-action', 'x'), { visible: true, tab: 'chat', toasts: [] });

  assert.deepEqual(await run('care-done', 'drink'), { visible: false, tab: 'chat', toasts: [] });
  assert.deepEqual(await calls(page, 'completeCare'), [['drink']]);
  await run('care-later', 'eyes');
  assert.deepEqual(await calls(page, 'snoozeCare'), [['eyes', 10]]);

  assert.deepEqual(await run('event-done', 'event_a'), { visible: false, tab: 'chat', toasts: ['记住了，这场安排先放下。'] });
  assert.equal((await stored()).events[0].done, true);
  assert.equal((await calls(page, 'renderSchedule')).length, 1);

  assert.deepEqual(await run('event-later', 'event_a'), { visible: false, tab: 'chat', toasts: ['10 分钟后再提醒你。'] });
  let event = (await stored()).events[0];
  assert.equal(event.snoozeUntil, now + 600000);
  assert.equal(event.remindedAt, null);

  assert.deepEqual(await run('custom-later', 'rem_a'), { visible: false, tab: 'chat', toasts: ['10 分钟后再提一次。'] });
  let reminder = (await stored()).customReminders[0];
  assert.deepEqual([reminder.dueAt, reminder.remindedAt, reminder.done], [now + 600000, null, false]);
  assert.deepEqual(await run('custom-done', 'rem_a'), { visible: false, tab: 'chat', toasts: [] });
  reminder = (await stored()).customReminders[0];
  assert.deepEqual([reminder.done, reminder.doneAt], [true, now]);

  // Unknown ids still save and toast, and change nothing.
  const before = JSON.stringify((await stored()).events);
  assert.deepEqual((await run('event-later', 'event_gone')).toasts, ['10 分钟后再提醒你。']);
  assert.equal(JSON.stringify((await stored()).events), before);

  for (const [action, value] of [['focus-start', '15'], ['focus-again', 'abc'], ['focus-start', ''], ['focus-again', '0']]) {
    await run(action, value);
  }
  assert.deepEqual(await calls(page, 'startFocus'), [[15], [45], [45], [45]]);
});
