// The now and mood tabs in the real program: a care reminder due while the panel is
// hidden to the pet (held for the panel, or sent as a system notification), the care
// test from the settings window, and both tabs on screen in the four themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { waitFor, buildDir, switchToLabel, MAIN_TITLE, SETTINGS_TITLE } from './harness.mjs';
import {
  startPanel, inPage, windowShot, settleScreen, passWelcome, openSettingsFromTray, showSettingsTab, clickElement,
} from './panel-helpers.mjs';

const notifySink = path.join(buildDir, 'tools', 'notify_sink');
const THEMES = ['cream', 'mint', 'peach', 'night'];

const notifications = (sink) => sink.stdout.split('\n').filter((l) => l.startsWith('{"app"')).map((l) => JSON.parse(l));

// Drink due, the others not; never quiet, no typing hold. No events and no reminders of the
// user's own: the first-start schedule has an event whose reminder falls due in the
// afternoon, and would come first. Then the panel is put away to the pet.
async function hideWithDrinkDue(desktop, session, style) {
  await inPage(session, async (chosen) => {
    S.events = [];
    S.customReminders = [];
    const r = S.settings.reminders;
    const now = nowMs();
    Object.assign(r, { style: chosen, smartDelay: false, quietStart: '00:00', quietEnd: '00:00' });
    r.drink = { ...r.drink, enabled: true, interval: 45, lastAt: now - 46 * 60000, snoozeUntil: 0 };
    r.stand = { ...r.stand, lastAt: now };
    r.eyes = { ...r.eyes, lastAt: now };
    saveState();
    // Counts the 15-second checks, so that the test knows one ran while hidden.
    window.__careChecks = [];
    const check = checkCareReminders;
    window.checkCareReminders = () => { window.__careChecks.push(document.hidden); return check(); };
    await invokeHost('hide_main_to_pet');
  }, [style]);
  await waitFor(async () => !(await desktop.windows({ visible: true })).some((w) => w.name.startsWith(MAIN_TITLE)),
    { what: 'the main window to hide' });
  await waitFor(() => session.exec('return window.__careChecks.filter((h) => h).length >= 1;'),
    { timeout: 40000, what: 'a care check in the hidden page' });
}

// Takes the window's picture once the bubble has finished coming in and is on the screen.
async function bubbleShot(desktop, session, id, name) {
  await waitFor(() => session.exec(`const b = document.getElementById('petBubble');
    return document.getAnimations().every((a) => !a.effect || !a.effect.target || !b.contains(a.effect.target) || a.playState !== 'running');`),
  { what: 'the bubble to finish coming in' });
  await settleScreen(desktop, session, id);
  await windowShot(desktop, id, name);
}

const drinkSeen = (session) => session.exec(`
  const b = document.getElementById('petBubble');
  return { visible: b.classList.contains('is-visible'), kicker: b.querySelector('.bubble-kicker') && b.querySelector('.bubble-kicker').textContent,
    lastAt: JSON.parse(localStorage.getItem('mirvo.state.v1')).settings.reminders.drink.lastAt, hidden: document.hidden };`);

test('a care reminder due while the panel is hidden waits for the panel and shows when it is shown', async (t) => {
  const { desktop, session } = await startPanel(t);
  await passWelcome(session);
  const before = await inPage(session, () => nowMs() - 46 * 60000);
  await hideWithDrinkDue(desktop, session, 'bubble');
  const held = await drinkSeen(session);
  assert.deepEqual([held.visible, held.hidden], [false, true], 'no bubble in the hidden page');
  assert.ok(held.lastAt <= before + 60000, 'the reminder is not used up unseen');

  await inPage(session, () => invokeHost('show_main_window'));
  const main = await desktop.waitForWindow(MAIN_TITLE);
  const seen = await waitFor(async () => { const s = await drinkSeen(session); return s.visible && s; },
    { what: 'the drink bubble on showing' });
  assert.equal(seen.kicker, 'GENTLE CARE · 喝水');
  assert.ok(seen.lastAt > Date.now() - 60000, 'used up once it could be seen');
  await bubbleShot(desktop, session, main.id, 'care-reminder-on-showing');
});

test('a "popup" care reminder comes while the panel is hidden, as a notification, and its bubble waits', async (t) => {
  const { desktop, session } = await startPanel(t);
  await passWelcome(session);
  const sink = desktop.startTool(notifySink);
  await waitFor(() => sink.stdout.includes('"ready":true'), { what: 'the notification sink' });
  await hideWithDrinkDue(desktop, session, 'popup');
  const [note] = await waitFor(() => notifications(sink).length && notifications(sink), { timeout: 60000, what: 'the system notification' });
  assert.equal(note.summary, '棠屿 · 喝水');
  assert.equal(note.body, '不用一大杯，润一润就好。杯子就在手边吗？');
  assert.equal(notifications(sink).length, 1, 'one reminder, one notification');
  assert.ok((await drinkSeen(session)).lastAt > Date.now() - 60000, 'the notification delivered it');
  await inPage(session, () => invokeHost('show_main_window'));
  await desktop.waitForWindow(MAIN_TITLE);
  const seen = await waitFor(async () => { const s = await drinkSeen(session); return !s.hidden && s; }, { what: 'the shown page' });
  assert.deepEqual([seen.visible, seen.kicker], [true, 'GENTLE CARE · 喝水'],
    'the bubble is there on showing');
});

test('the test button in the settings window shows the drink bubble in the main panel', async (t) => {
  const { desktop, session, tray } = await startPanel(t);
  await passWelcome(session);
  await inPage(session, () => invokeHost('hide_main_to_pet'));
  await desktop.waitForNoWindow(MAIN_TITLE);
  const settings = await openSettingsFromTray(desktop, session, tray);
  await showSettingsTab(desktop, session, settings.id, 'care');
  await clickElement(desktop, session, settings.id, '#careTestBtn');
  await desktop.waitForNoWindow(SETTINGS_TITLE);
  const main = await desktop.waitForWindow(MAIN_TITLE);
  await switchToLabel(session, 'main');
  const seen = await waitFor(async () => { const s = await drinkSeen(session); return s.visible && s; },
    { what: 'the drink bubble in the main panel' });
  assert.equal(seen.kicker, 'GENTLE CARE · 喝水');
  await bubbleShot(desktop, session, main.id, 'care-test-from-settings');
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
