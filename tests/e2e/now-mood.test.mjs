// The now and mood tabs in the real program: a care reminder that comes while the
// panel is hidden to the pet, as a bubble and a system notification, and both tabs
// on screen in the four themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { waitFor, buildDir, MAIN_TITLE } from './harness.mjs';
import { startPanel, inPage, windowShot, settleScreen, passWelcome } from './panel-helpers.mjs';

const notifySink = path.join(buildDir, 'tools', 'notify_sink');
const THEMES = ['cream', 'mint', 'peach', 'night'];

const notifications = (sink) => sink.stdout.split('\n').filter((l) => l.startsWith('{"app"')).map((l) => JSON.parse(l));

test('a due care reminder comes while the panel is hidden, as a bubble and a system notification', async (t) => {
  const { desktop, session } = await startPanel(t);
  await passWelcome(session);
  const sink = desktop.startTool(notifySink);
  await waitFor(() => sink.stdout.includes('"ready":true'), { what: 'the notification sink' });
  // Drink is due, the others are not; never quiet, no typing hold, delivered as a pop-up.
  // No events and no reminders of the user's own: the first-start schedule has an
  // event whose reminder falls due in the afternoon, and would come first.
  await inPage(session, async () => {
    S.events = [];
    S.customReminders = [];
    const r = S.settings.reminders;
    const now = nowMs();
    Object.assign(r, { style: 'popup', smartDelay: false, quietStart: '00:00', quietEnd: '00:00' });
    r.drink = { ...r.drink, enabled: true, interval: 45, lastAt: now - 46 * 60000, snoozeUntil: 0 };
    r.stand = { ...r.stand, lastAt: now };
    r.eyes = { ...r.eyes, lastAt: now };
    saveState();
    await invokeHost('hide_main_to_pet');
  });
  await waitFor(async () => !(await desktop.windows({ visible: true })).some((w) => w.name.startsWith(MAIN_TITLE)),
    { what: 'the main window to hide' });
  // The 15-second check runs in the hidden page.
  const seen = await waitFor(() => session.exec(`
    const b = document.getElementById('petBubble');
    return b.classList.contains('is-visible') && {
      kicker: b.querySelector('.bubble-kicker').textContent, care: b.classList.contains('is-care'),
      lastAt: JSON.parse(localStorage.getItem('mirvo.state.v1')).settings.reminders.drink.lastAt,
      hidden: document.hidden };`), { timeout: 40000, what: 'the drink reminder bubble' });
  assert.equal(seen.kicker, 'GENTLE CARE · 喝水');
  assert.equal(seen.care, true);
  assert.ok(seen.lastAt > Date.now() - 60000, 'the check took the reminder');
  const [note] = await waitFor(() => notifications(sink).length && notifications(sink), { timeout: 60000, what: 'the system notification' });
  assert.equal(note.summary, '棠屿 · 喝水');
  assert.equal(note.body, '不用一大杯，润一润就好。杯子就在手边吗？');
  assert.equal(notifications(sink).length, 1, 'one reminder, one notification');
});

test('the now and mood tabs on screen in the four themes', async (t) => {
  const { desktop, session, main } = await startPanel(t);
  await passWelcome(session);
  // A lived-in day: one small thing ticked, a planned one, some focus and care, a few days of curve.
  await inPage(session, async () => {
    S.meta.moodOverride = 'idle';
    const today = todayKey();
    const back = (n) => dateKey(addDays(nowDate(), -n));
    for (const [n, score] of [[1, 58], [2, 66], [4, 49], [5, 71]]) {
      S.moodSeries[back(n)] = { score, done: 1, total: 2, focus: 20, care: 2, notes: 1, samples: [{ t: nowMs() - n * 86400000, score }] };
    }
    S.settings.reminders.quietStart = '00:00';
    S.settings.reminders.quietEnd = '00:00';
    toggleTodo(todayTodos()[todayTodos().length - 1].id);
    addTodo('给窗台的绿萝浇一点水', today, '自己', null, '', { silent: true });
    const entry = ensureMoodEntry(today);
    entry.focus = 25;
    entry.care = 2;
    updateMoodToday();
    // The day's curve: five samples over the last hours, the newest the current score.
    const now = nowMs();
    entry.samples = [41, 47, 52, 55, entry.score].map((score, i) => ({ t: now - (4 - i) * 40 * 60000, score }));
    saveState();
    hideBubble();
  });
  for (const theme of THEMES) {
    for (const tab of ['now', 'mood']) {
      const shown = await inPage(session, async (th, tb) => {
        S.profile.theme = th;
        applyTheme();
        setPanelTab(tb);
        hideBubble();
        const pane = document.querySelector(`.panel-pane[data-pane="${tb}"]`);
        return { theme: document.body.dataset.petTheme, active: pane.classList.contains('is-active'), text: pane.innerText.length };
      }, [theme, tab]);
      assert.deepEqual({ ...shown, text: shown.text > 100 }, { theme, active: true, text: true });
      await settleScreen(desktop, session, main.id);
      await windowShot(desktop, main.id, `${tab}-${theme}`);
    }
  }
  const mood = await session.exec(`return {
    greeting: document.getElementById('moodGreeting').textContent,
    dots: document.querySelectorAll('#moodChart circle').length,
    score: document.getElementById('moodScore').textContent };`);
  assert.ok(mood.greeting.includes('小满'));
  assert.equal(mood.dots, 5);
  assert.match(mood.score, /^\d+$/);
});
