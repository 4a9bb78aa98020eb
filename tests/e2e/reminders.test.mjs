// Schedule reminders in the real program while the panel rests hidden: the web view of a hidden
// window reports its page hidden, so a bubble there would be seen by nobody. A due event and a
// due one-off reminder each bring the panel back without taking the keyboard focus, show their
// bubble on it, and count as reminded only then.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, MAIN_TITLE } from './harness.mjs';
import { startPanel, inPage, passWelcome, windowShot, settleScreen } from './panel-helpers.mjs';

const TITLE = 'A & B <i>x</i>';

// Puts the panel away as its close button does and waits until its page knows it is hidden.
async function hidePanel(desktop, session) {
  await inPage(session, () => invokeHost('hide_main_to_pet'));
  await desktop.waitForNoWindow(MAIN_TITLE);
  await waitFor(() => session.exec('return document.hidden === true;'), { what: 'the page to report itself hidden' });
}

const stored = (session) => session.exec('return JSON.parse(localStorage.getItem("mirvo.state.v1"));');

// The bubble's title once it stands on the page, or null.
const bubbleTitle = (session) => session.exec(`
  const box = document.getElementById('petBubble');
  return box.classList.contains('is-visible') ? document.querySelector('#bubbleContent .bubble-title').textContent : null;`);

test('an event and a one-off reminder due while the panel is hidden show the panel and their bubble there', async (t) => {
  const { desktop, session, pet } = await startPanel(t);
  await passWelcome(session);
  await hidePanel(desktop, session);
  await desktop.activate(pet.id);
  const focused = await desktop.activeWindow();

  // An event starting this minute (inside its lead) and a one-off reminder already due.
  await inPage(session, (title) => {
    const d = nowDate();
    const time = String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
    S.events.push({ id: 'event_e2e', title, date: todayKey(), time, source: '本地', lead: 10, done: false, remindedAt: null, snoozeUntil: 0, createdAt: nowMs() });
    S.customReminders = [{ id: 'custom_e2e', text: '给植物浇水', dueAt: nowMs() - 1000, done: false, doneAt: null, remindedAt: null }];
    saveState();
  }, [TITLE]);
  assert.equal((await stored(session)).events.at(-1).remindedAt, null);

  // The next check of the hidden page brings the panel back.
  const main = await desktop.waitForWindow(MAIN_TITLE, { timeout: 40000 });
  await waitFor(async () => (await bubbleTitle(session)) === TITLE, { what: 'the event bubble on the shown panel' });
  assert.equal(await session.exec('return document.hidden;'), false);
  const event = (await stored(session)).events.at(-1);
  assert.equal(typeof event.remindedAt, 'number', 'reminded once it showed');
  assert.equal((await stored(session)).customReminders[0].remindedAt, null, 'the one-off waits its turn');
  assert.equal(await desktop.activeWindow(), focused, 'the keyboard stays where it was');
  await settleScreen(desktop, session, main.id);
  await windowShot(desktop, main.id, 'reminder-event-on-shown-panel');

  // Done with it and put away again: the one-off reminder brings the panel back in turn.
  await session.exec('document.querySelector(\'#petBubble [data-bubble-action="event-done"]\').click();');
  await hidePanel(desktop, session);
  assert.equal((await stored(session)).customReminders[0].remindedAt, null, 'not used up in the hidden page');
  await desktop.waitForWindow(MAIN_TITLE, { timeout: 40000 });
  await waitFor(async () => (await bubbleTitle(session)) === '给植物浇水', { what: 'the one-off bubble on the shown panel' });
  const doc = await stored(session);
  assert.equal(typeof doc.customReminders[0].remindedAt, 'number');
  assert.equal(doc.events.at(-1).done, true);
});
