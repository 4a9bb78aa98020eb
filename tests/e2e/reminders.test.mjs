// Schedule reminders in the real program while the panel rests hidden: the web view of a hidden
// window reports its page hidden, so a bubble there would be seen by nobody. A due event and a
// due one-off reminder each bring the panel back without taking the keyboard focus, show their
// bubble on it, and count as reminded only then.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, MAIN_TITLE, STICKY_TITLE } from './harness.mjs';
import { startPanel, inPage, passWelcome, windowShot, settleScreen, clickElement } from './panel-helpers.mjs';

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

// What a person has done before the reminder falls due decides where a window manager puts a
// window that maps itself: a click in the panel leaves it a recent user time (openbox then
// gives it the focus), and GNOME's rules (metacity shares them) stack a window that takes no
// focus below the focused one. Here the person clicked in the panel, put it away with a click
// on the pet, and works in another application's window that covers the screen; later the panel
// lies shown under that window, and then minimised. Each time the panel comes up above it, the
// keyboard stays there, and the panel is kept above only while the reminder's bubble is up.
const COVER_TITLE = 'mirvo-e2e-cover';

// Client windows from the bottom of the stack to the top, as the window manager reports them.
async function stacking(desktop) {
  const out = await desktop.run('xprop', ['-root', '_NET_CLIENT_LIST_STACKING']);
  return [...out.matchAll(/0x[0-9a-f]+/gi)].map((m) => Number(m[0]));
}
async function isAbove(desktop, upper, lower) {
  const list = await stacking(desktop);
  const u = list.indexOf(Number(upper));
  const l = list.indexOf(Number(lower));
  return u >= 0 && l >= 0 && u > l;
}

// Another application's window over the whole screen, clicked into as a person does; it reports
// every key it gets on its output (xev).
async function coverScreen(desktop) {
  const { width, height } = desktop.screenSize();
  const proc = desktop.start('xev', ['-event', 'keyboard', '-geometry', `${width}x${height}+0+0`, '-name', COVER_TITLE]);
  const cover = await waitFor(async () => (await desktop.windows({ names: [COVER_TITLE] }))[0],
    { what: 'the covering window' });
  const keys = () => (proc.stdout.match(/^KeyPress event/gm) || []).length;
  return { id: cover.id, keys };
}

async function focusCover(desktop, cover) {
  await desktop.click(cover.id, 150, 150);
  await waitFor(async () => Number(await desktop.activeWindow()) === Number(cover.id), { what: 'the covering window to take the focus' });
}

// Types into whatever has the keyboard and waits until the covering window got every key.
async function typeIntoCover(desktop, cover, text) {
  const before = cover.keys();
  await desktop.run('xdotool', ['type', '--delay', '40', text]);
  await waitFor(() => cover.keys() >= before + text.length, { what: `the covering window to get "${text}"` });
}

async function clickPet(desktop, pet) {
  const g = await desktop.geometry(pet.id);
  await desktop.click(pet.id, Math.round(g.width / 2), Math.round(g.height * 0.4));
}

// Waits until the reminder counts as shown, and checks at every look that it was not counted
// before the panel stood above the covering window.
async function waitForReminded(desktop, session, main, cover, read) {
  const seen = await waitFor(async () => {
    const remindedAt = read(await stored(session));
    return remindedAt !== null && { remindedAt, above: await isAbove(desktop, main.id, cover.id) };
  }, { timeout: 90000, what: 'the reminder to count as shown' });
  assert.ok(seen.above, 'counted as reminded only with the panel above the covering window');
  return seen.remindedAt;
}

// Stores a one-off reminder that is due already; -> a reader of its remindedAt in a document.
async function addDueOneOff(session, id, text) {
  await inPage(session, (rid, rtext) => {
    S.customReminders = (Array.isArray(S.customReminders) ? S.customReminders : []).filter((r) => r && r.id !== rid);
    S.customReminders.push({ id: rid, text: rtext, dueAt: nowMs() - 1000, done: false, doneAt: null, remindedAt: null });
    saveState();
  }, [id, text]);
  return (doc) => doc.customReminders.find((r) => r.id === id).remindedAt;
}

async function reminderOverFocusedWindow(t, wm) {
  const { desktop, session, pet, main } = await startPanel(t, { wm });
  await passWelcome(session);
  // A click in the panel, then a click on the pet that puts it away.
  await clickElement(desktop, session, main.id, '.panel-tab[data-panel-tab="now"]');
  await clickPet(desktop, pet);
  await desktop.waitForNoWindow(MAIN_TITLE);
  await waitFor(() => session.exec('return document.hidden === true;'), { what: 'the page to report itself hidden' });
  const cover = await coverScreen(desktop);
  await focusCover(desktop, cover);
  await typeIntoCover(desktop, cover, 'abc');

  // An event due now: the panel comes up above the covering window, which keeps the keyboard.
  await inPage(session, (title) => {
    const d = nowDate();
    const time = String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
    S.events.push({ id: 'event_e2e', title, date: todayKey(), time, source: '本地', lead: 10, done: false, remindedAt: null, snoozeUntil: 0, createdAt: nowMs() });
    saveState();
  }, [TITLE]);
  await waitForReminded(desktop, session, main, cover, (doc) => doc.events.at(-1).remindedAt);
  await waitFor(async () => (await bubbleTitle(session)) === TITLE, { what: 'the event bubble on the shown panel' });
  assert.equal(Number(await desktop.activeWindow()), Number(cover.id), 'the keyboard stays with the covering window');
  await typeIntoCover(desktop, cover, 'def');
  assert.ok(await isAbove(desktop, main.id, cover.id), 'the panel stays above while its bubble is up');
  await settleScreen(desktop, session, main.id);
  await desktop.screenshot(`reminder-above-focused-window-${wm}`);

  // Once the bubble has gone by itself the panel is no longer kept above.
  await waitFor(async () => (await bubbleTitle(session)) === null, { timeout: 90000, what: 'the bubble to hide itself' });
  await waitFor(async () => !(await desktop.netState(main.id)).includes('_NET_WM_STATE_ABOVE'),
    { what: 'the panel to be kept above no longer' });

  // Still shown, but the person clicks back into the other window, which comes over the panel: a
  // one-off reminder brings the panel above it again, and acting on the bubble ends the keep-above.
  await focusCover(desktop, cover);
  await waitFor(async () => await isAbove(desktop, cover.id, main.id), { what: 'the covering window over the panel' });
  assert.deepEqual(await session.exec('return [document.hidden, document.hasFocus()];'), [false, false],
    'the page of a covered panel reads as shown, without the focus');
  await typeIntoCover(desktop, cover, 'ghi');
  const firstOneOff = await addDueOneOff(session, 'custom_e2e', '给植物浇水');
  await waitForReminded(desktop, session, main, cover, firstOneOff);
  await waitFor(async () => (await bubbleTitle(session)) === '给植物浇水', { what: 'the one-off bubble on the panel' });
  assert.equal(Number(await desktop.activeWindow()), Number(cover.id), 'the keyboard stays with the covering window');
  await typeIntoCover(desktop, cover, 'jkl');
  await clickElement(desktop, session, main.id, '#petBubble [data-bubble-action="custom-done"]');
  await waitFor(async () => !(await desktop.netState(main.id)).includes('_NET_WM_STATE_ABOVE'),
    { what: 'the panel to be kept above no longer' });
  assert.equal((await stored(session)).customReminders.find((r) => r.id === 'custom_e2e').done, true);

  // Put away again with a click on the pet, back to work in the other window: the next one-off
  // reminder comes the same way.
  await clickPet(desktop, pet);
  await desktop.waitForNoWindow(MAIN_TITLE);
  await focusCover(desktop, cover);
  await waitForReminded(desktop, session, main, cover, await addDueOneOff(session, 'custom_e2e_2', '回个消息'));
  await waitFor(async () => (await bubbleTitle(session)) === '回个消息', { what: 'the second one-off bubble on the shown panel' });
  assert.equal(Number(await desktop.activeWindow()), Number(cover.id), 'the keyboard stays with the covering window');
  await typeIntoCover(desktop, cover, 'mno');
  await waitFor(async () => (await bubbleTitle(session)) === null, { timeout: 90000, what: 'the bubble to hide itself' });
  await waitFor(async () => !(await desktop.netState(main.id)).includes('_NET_WM_STATE_ABOVE'),
    { what: 'the panel to be kept above no longer' });

  // Minimised instead of put away: the same again.
  await desktop.minimize(main.id);
  await waitFor(() => session.exec('return document.hidden === true;'), { what: 'the page to report itself hidden' });
  await focusCover(desktop, cover);
  await waitForReminded(desktop, session, main, cover, await addDueOneOff(session, 'custom_e2e_3', '收个快递'));
  await waitFor(async () => (await bubbleTitle(session)) === '收个快递', { what: 'the third one-off bubble on the shown panel' });
  assert.ok(!(await desktop.netState(main.id)).includes('_NET_WM_STATE_HIDDEN'), 'no longer minimised');
  assert.equal(Number(await desktop.activeWindow()), Number(cover.id), 'the keyboard stays with the covering window');
  await typeIntoCover(desktop, cover, 'pqr');
}

test('after real clicks, reminders come above the focused window without its focus (openbox)', async (t) => {
  await reminderOverFocusedWindow(t, 'openbox');
});

test('after real clicks, reminders come above the focused window without its focus (metacity)', async (t) => {
  await reminderOverFocusedWindow(t, 'metacity');
});

// The notes tab shows the sticky strip beside the panel; a person who wrote in it and put the
// panel away keeps the keyboard when a reminder brings both back.
test('a reminder that brings the panel back on its notes tab shows the sticky strip without the focus (openbox)', async (t) => {
  const { desktop, session, pet, main } = await startPanel(t);
  await passWelcome(session);
  await clickElement(desktop, session, main.id, '.panel-tab[data-panel-tab="notes"]');
  const sticky = await desktop.waitForWindow(STICKY_TITLE);
  const g = await desktop.geometry(sticky.id);
  await desktop.click(sticky.id, Math.round(g.width / 2), Math.round(g.height / 2));
  await waitFor(async () => Number(await desktop.activeWindow()) === Number(sticky.id), { what: 'the sticky strip to take the focus' });
  await clickPet(desktop, pet);
  await desktop.waitForNoWindow(MAIN_TITLE);
  await desktop.waitForNoWindow(STICKY_TITLE);
  const cover = await coverScreen(desktop);
  await focusCover(desktop, cover);
  await typeIntoCover(desktop, cover, 'abc');

  await waitForReminded(desktop, session, main, cover, await addDueOneOff(session, 'custom_sticky', '喝口水'));
  await desktop.waitForWindow(STICKY_TITLE);
  await waitFor(async () => (await bubbleTitle(session)) === '喝口水', { what: 'the one-off bubble on the shown panel' });
  assert.equal(Number(await desktop.activeWindow()), Number(cover.id), 'the keyboard stays with the covering window');
  await typeIntoCover(desktop, cover, 'def');
});
