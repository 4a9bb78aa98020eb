// The schedule tab: the reminder window and snooze under a simulated clock, one reminder per
// pass, week navigation with past days refused, groups, and providers connected locally.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openMain, storedState, MORNING } from './main-helpers.mjs';

const at = (hm, s = 0) => new Date(`2026-03-10T${hm}:${String(s).padStart(2, '0')}+08:00`).getTime();
const ev = (id, time, fields = {}) => ({
  id, title: id, date: '2026-03-10', time, source: '本地', lead: 10, done: false, remindedAt: null, snoozeUntil: 0, createdAt: 1, ...fields,
});

async function schedulePage(t, events, { clock = MORNING } = {}) {
  const h = await openMain(t, { bridge: false, clock });
  await h.page.clock.pauseAt(clock + 10000);
  await h.page.evaluate((list) => { hideBubble(); S.events = list; setPanelTab('schedule'); }, events);
  return h;
}

// Runs one pass at a time and returns the bubble's title (or null).
async function passAt(page, ms) {
  await page.clock.setFixedTime(ms);
  return page.evaluate(() => {
    hideBubble();
    checkEventReminders();
    return document.getElementById('petBubble').classList.contains('is-visible')
      ? document.querySelector('#bubbleContent .bubble-title').textContent : null;
  });
}

test('with lead 10 a 14:30 event is due from 14:20:00 to 14:35:00, once', async (t) => {
  for (const [time, due] of [[at('14:19', 59), false], [at('14:20'), true], [at('14:35'), true], [at('14:35', 1), false]]) {
    const { page } = await schedulePage(t, [ev('周会', '14:30')]);
    assert.equal(await passAt(page, time), due ? '周会' : null, new Date(time).toISOString());
    if (due) {
      assert.equal(await page.textContent('#bubbleContent .bubble-kicker'), 'NEXT UP · 本地');
      assert.equal(await page.textContent('#bubbleContent .bubble-text'), '14:30 开始。提前 10 分钟和你说一声。');
      assert.equal((await storedState(page)).events[0].remindedAt, time);
      assert.equal(await passAt(page, time + 15000), null, 'a reminded event is not reminded again');
    }
    await page.context().close();
  }
});

test('a snooze at 14:21 reminds again from 14:31; one at 14:28 ends after the window', async (t) => {
  const { page } = await schedulePage(t, [ev('a', '14:30'), ev('b', '14:30', { id: 'b' })]);
  assert.equal(await passAt(page, at('14:21')), 'a', 'first in stored order');
  assert.equal(await passAt(page, at('14:21', 15)), 'b', 'the next pass shows the second');
  await page.clock.setFixedTime(at('14:21'));
  await page.evaluate(() => handleBubbleAction('event-later', 'a'));
  assert.match(await page.textContent('#toastStack'), /10 分钟后再提醒你。/);
  assert.equal(await passAt(page, at('14:30', 59)), null);
  assert.equal(await passAt(page, at('14:31')), 'a');

  await page.evaluate(() => { S.events[1].remindedAt = null; });
  assert.equal(await passAt(page, at('14:28')), 'b');
  await page.clock.setFixedTime(at('14:28'));
  await page.evaluate(() => handleBubbleAction('event-later', 'b'));
  assert.equal(await passAt(page, at('14:38')), null, 'the window closed at 14:35');
});

test('local events remind only while local sync is on or a provider is connected', async (t) => {
  const { page } = await schedulePage(t, [ev('本地会', '14:30')]);
  await page.evaluate(() => { S.settings.calendar.localEnabled = false; });
  assert.equal(await passAt(page, at('14:25')), null);
  await page.evaluate(() => { S.settings.calendar.accounts.wecom.connected = true; });
  assert.equal(await passAt(page, at('14:25')), '本地会');
});

test('week navigation: Monday start, past week refused, past days refused, the next week selects Monday', async (t) => {
  // 2026-03-15 is a Sunday.
  const sunday = new Date('2026-03-15T09:00:00+08:00').getTime();
  const { page } = await schedulePage(t, [ev('x', '10:00', { date: '2026-03-16' })], { clock: sunday });
  const strip = () => page.$$eval('#weekStrip .week-day', (els) => els.map((e) => [e.dataset.scheduleDate, e.className.replace('week-day', '').trim(), e.disabled]));
  let days = await strip();
  assert.equal(days[0][0], '2026-03-09');
  assert.deepEqual(days[6], ['2026-03-15', 'is-selected', false]);
  assert.ok(days.slice(0, 6).every(([, cls, disabled]) => cls.includes('is-past') && disabled));
  assert.equal(await page.isDisabled('#prevWeekBtn'), true);
  assert.equal(await page.textContent('#monthLabel'), 'MARCH 2026');
  assert.equal(await page.textContent('#scheduleDateLabel'), '今天 · 3月15日');

  await page.$eval('#weekStrip [data-schedule-date="2026-03-12"]', (b) => b.click());
  assert.equal(await page.evaluate(() => selectedDate), '2026-03-15', 'a disabled past day does nothing');
  await page.evaluate(() => { const b = document.createElement('button'); b.setAttribute('data-schedule-date', '2026-03-14'); selectScheduleDay(b); });
  assert.match(await page.textContent('#toastStack'), /过去的日期不能选择，换到今天或未来吧。/);

  await page.click('#nextWeekBtn');
  days = await strip();
  assert.equal(days[0][0], '2026-03-16');
  assert.deepEqual(days[0], ['2026-03-16', 'is-selected has-event', false]);
  assert.equal(await page.textContent('#scheduleDateLabel'), '3月16日 · 星期一');
  await page.click('#weekStrip [data-schedule-date="2026-03-18"]');
  assert.equal(await page.evaluate(() => [selectedDate, viewWeekStart].join()), '2026-03-18,2026-03-16');
  await page.click('#prevWeekBtn');
  assert.equal(await page.evaluate(() => [selectedDate, viewWeekStart].join()), '2026-03-15,2026-03-09', 'back to today, not the past Monday');

  // Adding on a past day is refused; on today it lands with the defaults.
  await page.evaluate(() => { selectedDate = '2026-03-14'; addEvent('过去', '09:00', 5); });
  assert.match(await page.textContent('#toastStack'), /过去的日期不能新建日程，换到今天或未来吧。/);
  assert.equal(await page.evaluate(() => S.events.length), 1);
  await page.evaluate(() => renderSchedule());
  await page.click('#newEventBtn');
  await page.fill('#eventTitleInput', '  散步  ');
  await page.selectOption('#eventLeadInput', '30');
  await page.click('#eventComposer [type="submit"]');
  const added = (await storedState(page)).events.at(-1);
  assert.deepEqual([added.title, added.date, added.time, added.lead, added.source, added.remindedAt, added.snoozeUntil],
    ['散步', '2026-03-15', '15:00', 30, '本地', null, 0]);
  assert.equal(await page.isVisible('#eventComposer'), false);
});

test('groups by source; providers connect locally with a sample event and disconnect', async (t) => {
  const { page } = await schedulePage(t, [
    ev('a', '09:00', { source: '来自飞书的会' }), ev('b', '08:00', { source: '生活' }), ev('c', '', { source: '企业微信' }),
  ]);
  const groups = () => page.$$eval('#scheduleList .schedule-group', (els) => els.map((g) => [g.dataset.scheduleGroup,
    [...g.querySelectorAll('.event-item')].map((e) => e.dataset.eventId), g.classList.contains('is-unconfigured'), g.open]));
  assert.deepEqual(await groups(), [['mirvo', ['b'], false, true], ['feishu', ['a'], true, false], ['dingtalk', [], true, false], ['wecom', ['c'], true, false]]);
  assert.match(await page.textContent('[data-schedule-group="dingtalk"] .schedule-group-body'), /还没有关联钉钉。去配置/);

  await page.evaluate(() => { S.settings.calendar.accounts.dingtalk.appKey = 'dingabc'; connectProvider('dingtalk'); });
  assert.match(await page.textContent('#toastStack'), /先把 钉钉 的必填信息填完。/);
  assert.equal(await page.evaluate(() => S.settings.calendar.accounts.dingtalk.connected), false);
  await page.evaluate(() => { S.settings.calendar.accounts.dingtalk.appSecret = ' s '; connectProvider('dingtalk'); connectProvider('dingtalk'); });
  let doc = await storedState(page);
  const demos = doc.events.filter((e) => e.id === 'event_demo_dingtalk');
  assert.equal(demos.length, 1);
  assert.deepEqual([demos[0].title, demos[0].time, demos[0].date, demos[0].source, demos[0].demo], ['钉钉 · 项目同步', '15:00', '2026-03-10', '钉钉', true]);
  assert.deepEqual([doc.settings.calendar.accounts.dingtalk.connected, doc.settings.calendar.accounts.dingtalk.account, doc.settings.calendar.accounts.dingtalk.connectedAt], [true, 'dingabc', MORNING + 10000]);
  assert.equal(await page.textContent('#providerStatusDingtalk'), '已关联');
  assert.equal(await page.$eval('[data-provider-setting="dingtalk"]', (e) => e.classList.contains('is-connected')), true);

  // Disconnecting after a reload still finds the sample event.
  await page.reload();
  await page.waitForFunction(() => pageStarted === true);
  await page.evaluate(() => disconnectProvider('dingtalk'));
  doc = await storedState(page);
  assert.equal(doc.events.some((e) => e.id === 'event_demo_dingtalk'), false);
  assert.deepEqual([doc.settings.calendar.accounts.dingtalk.connected, doc.settings.calendar.accounts.dingtalk.appKey], [false, 'dingabc']);
  assert.equal(await page.textContent('#providerStatusDingtalk'), '未配置');
});

test('a stored one-off reminder waits for the end of quiet hours', async (t) => {
  const { page } = await schedulePage(t, []);
  await page.evaluate(() => {
    S.customReminders = [{ id: 'r', text: '取快递', dueAt: Date.parse('2026-03-10T23:00:00+08:00'), done: false, doneAt: null, remindedAt: null }];
  });
  const pass = async (ms) => {
    await page.clock.setFixedTime(ms);
    return page.evaluate(() => { checkCustomReminders(); return S.customReminders[0].remindedAt; });
  };
  assert.equal(await pass(new Date('2026-03-10T23:30:00+08:00').getTime()), null);
  const morning = new Date('2026-03-11T08:00:00+08:00').getTime();
  assert.equal(await pass(morning), morning);
  assert.equal(await page.textContent('#bubbleContent .bubble-title'), '取快递');
});
