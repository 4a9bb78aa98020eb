// The main panel in the real program: its first start, the four colour
// themes and the speech bubble on screen, what the web view allows the page
// (no WebKit menu, notifications, sound without a gesture), the page's
// timers while the window is hidden to the pet, and real keys and drags.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, MAIN_TITLE, PET_TITLE } from './harness.mjs';
import {
  startPanel, inPage, waitForPanelReady, windowShot, pixel, popupWindows, elementCentre, settleScreen, passWelcome,
} from './panel-helpers.mjs';
import { dragWindow } from './pet-desktop.mjs';


const TABS = [['now', '此刻'], ['chat', '聊聊'], ['notes', '便签'], ['schedule', '日程'], ['apps', '应用'], ['mood', '情绪']];

// Today's date key as the page's local clock has it, built here from the
// date's parts rather than by the page's own helper.
const pageToday = (session) => session.exec(`
  const d = new Date();
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');`);

const stored = (session) => session.exec(`return JSON.parse(localStorage.getItem('mirvo.state.v1'));`);

// Waits until the bubble has finished coming in (or going out).
const bubbleSettled = (session, visible) => waitFor(() => session.exec(`
  const b = document.getElementById('petBubble');
  return b.classList.contains('is-visible') === arguments[0]
    && getComputedStyle(b).opacity === (arguments[0] ? '1' : '0');`, [visible]),
{ what: `the bubble to be ${visible ? 'shown' : 'hidden'}` });

test('first start shows the panel with the seed document and stores today as the last open day', async (t) => {
  // The welcome comes by itself 900 ms after start and hides 9 s later; it
  // is kept up (its pending hide cancelled) so that it can be looked at.
  let welcomeHide = null;
  const { desktop, session, main } = await startPanel(t, {
    whenReady: async (s) => {
      await waitFor(() => s.exec('return document.getElementById("petBubble").classList.contains("is-visible");'),
        { what: 'the welcome' });
      welcomeHide = await s.exec('const pending = bubbleTimer !== null; clearTimeout(bubbleTimer); return pending;');
    },
  });
  assert.equal(welcomeHide, true, 'the welcome hides itself');

  const view = await session.exec(`
    const text = (sel) => { const el = document.querySelector(sel); return el ? el.textContent.trim() : null; };
    const shown = (sel) => { const el = document.querySelector(sel); if (!el) return false;
      const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden'; };
    return {
      title: document.title,
      desktop: document.documentElement.classList.contains('is-desktop'),
      theme: document.body.dataset.petTheme,
      name: text('#titlePetName'), status: text('#panelPetStatus'), motto: text('#nowWhisper'), brand: text('.brand-name'),
      shown: ['#companionPanel', '.app-head', '#miniPet', '#petZone', '.brand-meta', '#quickCaptureBtn', '#settingsBtn', '#hidePanelBtn']
        .filter((sel) => !shown(sel)),
      mood: document.getElementById('miniPet').dataset.mood,
      tabs: Array.from(document.querySelectorAll('.app-tabs .panel-tab')).map((b) => [b.dataset.panelTab, b.textContent.trim(),
        b.getAttribute('aria-selected'), b.getBoundingClientRect().width > 0]),
      openPane: Array.from(document.querySelectorAll('.panel-pane.is-active')).map((p) => p.dataset.pane),
      card: (() => { const r = document.getElementById('companionPanel').getBoundingClientRect();
        return [r.left, r.top, r.width, r.height]; })(),
    };`);
  assert.equal(view.title, '棠屿 MIRVO · 毛球');
  assert.equal(view.desktop, true, 'the page knows it runs in the desktop');
  assert.equal(view.theme, 'cream');
  assert.deepEqual(view.shown, [], 'every part of the header is on screen');
  assert.equal(view.name, '毛球');
  assert.equal(view.motto, '把今天过成一条舒服的线，不用很直。');
  assert.equal(view.brand, '棠屿');
  assert.ok(['在呢', '打呼中'].includes(view.status), `status word ${view.status}`);
  assert.ok(['idle', 'rest'].includes(view.mood), `mood ${view.mood}`);
  assert.deepEqual(view.tabs, TABS.map(([key, label]) => [key, label, key === 'now' ? 'true' : 'false', true]));
  assert.deepEqual(view.openPane, ['now']);
  assert.deepEqual(view.card, [10, 10, 500, 700], 'the card fills the window but 10 px');

  // The seed document, stored at once with today's date.
  const doc = await stored(session);
  assert.ok(doc, 'the document is stored at start');
  assert.equal(doc.meta.lastOpen, await pageToday(session));
  assert.equal(doc.profile.petName, '毛球');
  assert.equal(doc.profile.theme, 'cream');

  // The once-per-launch welcome.
  await bubbleSettled(session, true);
  const welcome = await session.exec(`return [document.querySelector('.bubble-title').textContent,
    Array.from(document.querySelectorAll('.bubble-actions button')).map((b) => b.textContent)];`);
  assert.deepEqual(welcome, ['毛球在呢。', ['看看今天', '先坐一会儿']]);
  await settleScreen(desktop, session, main.id);
  await windowShot(desktop, main.id, 'panel-first-start');

  // Its "先坐一会儿" closes it on a real click.
  const dismiss = await elementCentre(session, '.bubble-actions [data-bubble-action="dismiss"]');
  await desktop.click(main.id, dismiss.x, dismiss.y);
  await bubbleSettled(session, false);
});

// Style variables per theme (a sample of them), and whether the card is dark.
const THEMES = [
  { theme: 'cream', paper: '#fffdf8', sageDeep: '#506b56', petBase: '#fbf0da', dark: false },
  { theme: 'mint', paper: '#fbfdf8', sageDeep: '#4f705b', petBase: '#eaf3e4', dark: false },
  { theme: 'peach', paper: '#fffaf6', sageDeep: '#5f7054', petBase: '#fbe8df', dark: false },
  { theme: 'night', paper: '#202723', sageDeep: '#b3cbb7', petBase: '#3f4b43', dark: true },
];

const BUBBLE = {
  kicker: 'A SMALL HELLO · 棠屿',
  title: '我在呢。',
  text: '下午好，毛球。把节奏放慢一点。\n想先做点什么？<b>不是粗体</b>',
  actions: [
    { label: '看看今天', action: 'now', primary: true },
    { label: '看看情绪', action: 'mood' },
    { label: '先坐一会儿', action: 'dismiss' },
  ],
  autoHide: 0,
};

test('the four themes and the speech bubble on screen', async (t) => {
  const { desktop, session, main } = await startPanel(t);
  // Let the welcome pass so that it does not cover the panel.
  await passWelcome(session);

  for (const { theme, paper, sageDeep, petBase, dark } of THEMES) {
    // The theme goes into the stored document; the reloaded page applies it.
    // The idle mood keeps the small pet's plain face whatever the hour.
    await session.exec(`
      S.profile.theme = arguments[0];
      S.meta.moodOverride = 'idle';
      saveState();
      window.__beforeReload = true;
      setTimeout(() => location.reload(), 0);`, [theme]);
    await waitFor(() => session.exec('return window.__beforeReload !== true && document.readyState === "complete";'),
      { what: `the page to reload with ${theme}` });
    await waitForPanelReady(session);
    const look = await session.exec(`
      const css = getComputedStyle(document.body);
      const v = (name) => css.getPropertyValue(name).trim().toLowerCase();
      return { theme: document.body.dataset.petTheme, paper: v('--paper'), sageDeep: v('--sage-deep'), petBase: v('--pet-base'),
        mood: document.getElementById('miniPet').dataset.mood, bubble: document.getElementById('petBubble').classList.contains('is-visible') };`);
    assert.deepEqual(look, { theme, paper, sageDeep, petBase, mood: 'idle', bubble: false }, theme);
    await settleScreen(desktop, session, main.id);
    // The card's body, below the tabs: light, or dark at night.
    const [r, g, b] = await pixel(desktop, main.id, 260, 620);
    assert.ok(dark ? r < 60 && g < 60 && b < 60 : r > 235 && g > 230 && b > 220, `${theme} card colour ${r},${g},${b}`);
    await windowShot(desktop, main.id, `panel-theme-${theme}`);

    if (theme === 'cream' || theme === 'night') {
      await session.exec('showBubble(arguments[0]);', [BUBBLE]);
      await bubbleSettled(session, true);
      const bubble = await session.exec(`
        const text = document.querySelector('.bubble-text');
        return { kicker: document.querySelector('.bubble-kicker').textContent,
          lines: text.querySelectorAll('br').length + 1, bold: text.querySelectorAll('b').length,
          text: text.textContent,
          primary: Array.from(document.querySelectorAll('.bubble-actions .is-primary')).map((b) => b.textContent) };`);
      assert.deepEqual(bubble, {
        kicker: BUBBLE.kicker, lines: 2, bold: 0, text: BUBBLE.text.replace('\n', ''), primary: ['看看今天'],
      });
      await settleScreen(desktop, session, main.id);
      await windowShot(desktop, main.id, `panel-bubble-${theme}`);
      // The bubble's own close button, clicked for real.
      const close = await elementCentre(session, '#bubbleClose');
      await desktop.click(main.id, close.x, close.y);
      await bubbleSettled(session, false);
    }
  }
});

test('the web view shows no menu of its own, grants notifications and plays sound without a gesture', async (t) => {
  const { desktop, session, main } = await startPanel(t);
  await passWelcome(session);
  await session.exec(`window.__contextEvents = [];
    document.addEventListener('contextmenu', (e) => {
      window.__contextEvents.push({ target: e.target.id || e.target.className, prevented: e.defaultPrevented });
    });`);
  const before = await popupWindows(desktop);

  // The pop-up watch below does see pop-ups: the settings button's tooltip
  // is one.
  const gear = await elementCentre(session, '#settingsBtn');
  await desktop.hover(main.id, gear.x, gear.y);
  await waitFor(async () => (await popupWindows(desktop)).some((id) => !before.includes(id)),
    { what: 'the tooltip of the settings button' });
  await desktop.hover(main.id, 260, 400);
  await waitFor(async () => (await popupWindows(desktop)).every((id) => before.includes(id)),
    { what: 'the tooltip to go' });

  // A right click on the panel's empty body: the page gets the event, does not
  // handle it, and still no menu opens.
  await desktop.click(main.id, 260, 560, 3);
  await waitFor(() => session.exec('return window.__contextEvents.length === 1;'), { what: 'the contextmenu event' });
  assert.equal((await session.exec('return window.__contextEvents[0].prevented;')), false);
  // Nothing to wait for when all is well: watch for a pop-up for a while.
  const watchUntil = Date.now() + 1500;
  await waitFor(async () => {
    const now = await popupWindows(desktop);
    assert.deepEqual(now.filter((id) => !before.includes(id)), [], 'no pop-up window after a right click');
    return Date.now() > watchUntil;
  }, { interval: 250, what: 'the watch for a pop-up menu' });
  assert.equal(await session.exec('return document.getElementById("petContextMenu").hidden;'), true);

  // A right click on the small pet's tile opens the page's own menu, at the pointer.
  const tile = await elementCentre(session, '#petZone');
  await desktop.click(main.id, tile.x, tile.y, 3);
  await waitFor(() => session.exec('return !document.getElementById("petContextMenu").hidden;'), { what: 'the page\'s menu' });
  const menu = await session.exec(`
    const m = document.getElementById('petContextMenu');
    return { entries: Array.from(m.querySelectorAll('[data-context]')).map((b) => b.textContent.trim()),
      left: parseInt(m.style.left, 10), top: parseInt(m.style.top, 10) };`);
  assert.deepEqual(menu.entries, ['回到此刻', '理一理今天', '开始专注', '看看情绪', '设置']);
  assert.ok(Math.abs(menu.left - tile.x) <= 1 && Math.abs(menu.top - tile.y) <= 1, JSON.stringify(menu));
  // Off the tile (its tooltip goes with it) onto the menu's last entry; only
  // then is every pop-up window gone again.
  const last = await elementCentre(session, '#petContextMenu [data-context="settings"]');
  await desktop.hover(main.id, last.x, last.y);
  await waitFor(async () => (await popupWindows(desktop)).every((id) => before.includes(id)),
    { what: 'no pop-up window with the page\'s menu open' });
  await settleScreen(desktop, session, main.id);
  await windowShot(desktop, main.id, 'panel-context-menu');
  // A click elsewhere closes it.
  await desktop.click(main.id, 260, 560);
  await waitFor(() => session.exec('return document.getElementById("petContextMenu").hidden;'), { what: 'the menu to close' });

  // Notifications: granted for our origin, asking answers at once, and the
  // Permissions API agrees.
  const notifications = await inPage(session, `async () => ({
    permission: Notification.permission,
    request: await Notification.requestPermission(),
    ensured: await ensureNotificationPermission(),
    query: (await navigator.permissions.query({ name: 'notifications' }).catch((e) => ({ state: String(e) }))).state,
  })`);
  assert.deepEqual(notifications, { permission: 'granted', request: 'granted', ensured: true, query: 'granted' });
  assert.deepEqual((await desktop.windows()).map((w) => w.name).sort(), [MAIN_TITLE, PET_TITLE].sort(),
    'no prompt window');

  // Sound from a timer, with no gesture: a new context runs, and so does
  // the one the page's tone makes. The timer is over a second long, past
  // the time for which WebKit carries a gesture over into a timer.
  const audio = await inPage(session, `() => new Promise((resolve) => setTimeout(async () => {
    const ctx = new AudioContext();
    const deadline = Date.now() + 10000;
    while (ctx.state !== 'running' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    playTone('success', true);
    while (audioContext && audioContext.state !== 'running' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    resolve({ fresh: ctx.state, tone: audioContext ? audioContext.state : null });
    ctx.close();
  }, 1100))`);
  assert.deepEqual(audio, { fresh: 'running', tone: 'running' });
});

test('while hidden to the pet, the page\'s 15 s checks and 1 s focus tick keep firing', async (t) => {
  const { desktop, session, main } = await startPanel(t);

  // Record every call of the functions the timers call through their guards,
  // with whether the page was hidden then; and when the host hid and showed it.
  await session.exec(`
    const probe = window.__timerProbe = { checks: [], ticks: [], hiddenAt: null, shownAt: null };
    // A call from a render (a state snapshot from another window renders
    // everything) is told apart by its stack; only the timers' calls count.
    const record = (list) => () => list.push({ at: Date.now(), hidden: document.visibilityState === 'hidden',
      render: /render(Now|All)/.test(String(new Error().stack)) });
    window.checkCareReminders = record(probe.checks);
    window.updateFocusUI = record(probe.ticks);
    const bridge = window.__MIRVO_BRIDGE__;
    bridge.listen('mirvo://main-hidden', () => { probe.hiddenAt = Date.now(); });
    bridge.listen('mirvo://main-shown', () => { probe.shownAt = Date.now(); });
    // The focus tick only runs during a session. It is stored too, so that
    // a document another window stores meanwhile keeps it running.
    S.focus.running = true;
    saveState();
    // A motto that only this page's memory has.
    S.profile.solo = '只在这一页的内存里';
    applyProfile();`);
  await waitFor(() => session.exec('return window.__timerProbe.ticks.length >= 2;'), { what: 'the focus tick' });
  // A bubble that would stay until closed: hiding the window ends it.
  await session.exec(`showBubble({ title: '我在呢。', autoHide: 0 });`);

  // The header's hide button, clicked for real.
  const hide = await elementCentre(session, '#hidePanelBtn');
  await desktop.click(main.id, hide.x, hide.y);
  await desktop.waitForNoWindow(MAIN_TITLE);
  assert.equal((await desktop.windows({ names: [PET_TITLE] })).length, 1, 'the pet stays');
  const hiddenSince = Date.now();
  await waitFor(() => Date.now() - hiddenSince >= 35000, { timeout: 60000, interval: 500, what: '35 s hidden' });

  // Reveal it (the pet's click toggles the panel) and read what happened.
  const [pet] = await desktop.windows({ names: [PET_TITLE] });
  const g = await desktop.geometry(pet.id);
  await desktop.click(pet.id, Math.round(g.width / 2), Math.round(g.height * 0.4));
  await desktop.waitForWindow(MAIN_TITLE);
  await waitFor(() => session.exec('return window.__timerProbe.shownAt !== null;'), { what: 'the main-shown event' });
  const probe = await session.exec('return window.__timerProbe;');
  assert.ok(probe.hiddenAt !== null, 'the page heard that it was hidden');
  // Calls by the timers while the page was hidden (it knows it is: a page
  // that thought itself visible would count none here).
  const within = (list) => list.filter((e) => e.at > probe.hiddenAt && e.at < probe.shownAt && e.hidden && !e.render);
  t.diagnostic(`calls from renders while hidden: ${probe.ticks.filter((e) => e.hidden && e.render).length}`);
  const seconds = (probe.shownAt - probe.hiddenAt) / 1000;
  const checks = within(probe.checks);
  const ticks = within(probe.ticks);
  t.diagnostic(`hidden ${seconds.toFixed(1)} s: ${checks.length} reminder checks, ${ticks.length} focus ticks`);
  assert.ok(seconds >= 34, `hidden for ${seconds} s`);
  assert.ok(checks.length >= 2, `${checks.length} reminder checks in ${seconds} s`);
  assert.ok(checks.length <= Math.ceil(seconds / 15) + 1, `${checks.length} reminder checks in ${seconds} s`);
  // About one per second: a throttled hidden page ticks every 2 s or less
  // often, a second interval twice a second. (A busy machine can delay a
  // few ticks and then run them close together.)
  assert.ok(ticks.length >= Math.floor(seconds * 0.8) && ticks.length <= Math.ceil(seconds * 1.5),
    `${ticks.length} focus ticks in ${seconds} s`);

  // Shown again, the page shows the stored document (without the motto of
  // its memory), and the bubble is gone.
  assert.deepEqual(await session.exec(`return { motto: document.getElementById('nowWhisper').textContent,
    bubble: document.getElementById('petBubble').classList.contains('is-visible') };`),
  { motto: '把今天过成一条舒服的线，不用很直。', bubble: false });
});

test('real keys and the header drag in the main window', async (t) => {
  const { desktop, session, main } = await startPanel(t);
  const xdo = (...args) => desktop.run('xdotool', args);
  const bubbleShown = () => session.exec('return document.getElementById("petBubble").classList.contains("is-visible");');
  const openTab = () => session.exec('return activePanelTab;');
  // The welcome, which comes by itself, would take the place of the bubble below.
  await passWelcome(session);
  await desktop.activate(main.id);

  // Escape closes the small dialog first, and only it; the next Escape the bubble.
  await session.exec(`showBubble({ title: '我在呢。', autoHide: 0 }); openMiniDialog({ title: '说明', desc: '一段说明。' });`);
  await xdo('key', '--clearmodifiers', 'Escape');
  await waitFor(() => session.exec('return !document.getElementById("miniDialog");'), { what: 'the dialog to close' });
  assert.equal(await bubbleShown(), true, 'the bubble stays while the dialog closes');
  await xdo('key', '--clearmodifiers', 'Escape');
  await waitFor(async () => !(await bubbleShown()), { what: 'the bubble to hide' });

  // Alt+N, with or without Shift, opens the notes tab.
  for (const keys of ['alt+n', 'alt+shift+n']) {
    await session.exec(`setPanelTab('now');`);
    await xdo('key', '--clearmodifiers', keys);
    await waitFor(async () => (await openTab()) === 'notes', { what: `${keys} to open the notes tab` });
  }
  await session.exec(`setPanelTab('now');`);

  // A press on the small pet or a header button does not drag the window; a
  // press on the motto line does. The drags that must not move it come
  // first, so that a late move from one of them would show in the end.
  const origin = await desktop.geometry(main.id);
  const drag = async (selector, dx, dy) => {
    const g = await desktop.geometry(main.id);
    const at = await elementCentre(session, selector);
    const [px, py] = [g.x + at.x, g.y + at.y];
    await xdo('mousemove', String(px), String(py), 'mousedown', '1');
    for (let i = 1; i <= 10; i++) {
      await xdo('mousemove', String(px + Math.round((dx * i) / 10)), String(py + Math.round((dy * i) / 10)));
    }
    await xdo('mouseup', '1');
  };
  await drag('#petZone', 50, 30);
  await drag('#settingsBtn', -40, 30);
  // The motto drag waits, step by step, for the window manager's move to
  // follow the pointer: the move starts only once the page's startDragging
  // has reached the host, which takes long on a busy machine.
  const grip = await elementCentre(session, '#nowWhisper');
  await dragWindow(desktop, main.id, [grip.x, grip.y], 60, 40);
  let moved = origin;
  await waitFor(async () => {
    moved = await desktop.geometry(main.id);
    return moved.x - origin.x === 60 && moved.y - origin.y === 40;
  }, { what: 'the window to follow the pointer' }).catch(() => {});
  assert.deepEqual([moved.x - origin.x, moved.y - origin.y], [60, 40], 'moved by the motto line only');
  assert.equal(await openTab(), 'now', 'the presses did not click anything');
});
