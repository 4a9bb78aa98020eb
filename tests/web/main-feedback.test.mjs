// Toasts, the small dialog, tones, notifications and the small pet's context menu.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openMain, openQuiet, MORNING, installAudioSpy, installNotificationSpy, spyOn, calls } from './main-helpers.mjs';


test('toasts stack newest last and each leaves 3.44 s after it came', async (t) => {
  const h = await openQuiet(t);
  const { page } = h;
  const seen = () => page.$$eval('#toastStack .toast', (els) => els.map((e) => ({
    text: e.textContent, out: e.classList.contains('is-out'), kind: e.className, top: e.getBoundingClientRect().top, icon: e.querySelector('use')?.getAttribute('href'),
  })));
  await page.evaluate(() => toast('一'));
  await page.clock.runFor(500);
  await page.evaluate(() => toast('二 <b>x</b>', 'bell', 'alert'));
  await page.clock.runFor(500);
  await page.evaluate(() => toast('三', 'check', 'success'));
  let list = await seen();
  assert.deepEqual(list.map((x) => [x.text, x.kind, x.icon]), [
    ['一', 'toast', '#i-leaf'], ['二 <b>x</b>', 'toast is-alert', '#i-bell'], ['三', 'toast is-success', '#i-check'],
  ]);
  assert.ok(list[0].top < list[1].top && list[1].top < list[2].top, 'newest at the bottom');
  await page.clock.runFor(2200 - 1); // 3199 ms after the first
  assert.deepEqual((await seen()).map((x) => x.out), [false, false, false]);
  await page.clock.runFor(1);
  assert.deepEqual((await seen()).map((x) => x.out), [true, false, false]);
  await page.clock.runFor(239);
  assert.equal((await seen()).length, 3);
  await page.clock.runFor(1); // 3440 ms after the first
  assert.deepEqual((await seen()).map((x) => x.text), ['二 <b>x</b>', '三']);
  await page.clock.runFor(500);
  assert.deepEqual((await seen()).map((x) => x.text), ['三']);
  await page.clock.runFor(500);
  assert.deepEqual(await seen(), []);
  // A toast bar stack is fixed 20 px above the bottom in the main window.
  const bottom = await page.evaluate(() => innerHeight - document.getElementById('toastStack').getBoundingClientRect().bottom);
  assert.equal(Math.round(bottom), 20);
});

test('small dialog: markup, focus, a second replaces the first, every way to close', async (t) => {
  const h = await openQuiet(t);
  const { page } = h;
  await page.evaluate(() => openMiniDialog({ title: '一', desc: '<i>说明</i>', bodyHTML: '<p class="fixed">固定说明</p>' }));
  await page.evaluate(() => openMiniDialog({ title: '二 <b>', kicker: 'VOICE' }));
  await page.clock.runFor(40);
  const seen = await page.evaluate(() => ({
    layers: document.querySelectorAll('.modal-layer').length,
    id: document.querySelector('.modal-layer').id,
    role: document.querySelector('.capture-card').getAttribute('role'),
    modal: document.querySelector('.capture-card').getAttribute('aria-modal'),
    labelled: document.querySelector('.capture-card').getAttribute('aria-labelledby'),
    title: document.getElementById('miniDialogTitle').textContent,
    kicker: document.querySelector('.capture-kicker').textContent,
    desc: document.querySelectorAll('.capture-desc').length,
    body: document.querySelectorAll('.capture-body').length,
    focus: document.activeElement.getAttribute('aria-label'),
    ok: document.querySelector('.capture-actions button').textContent,
  }));
  assert.deepEqual(seen, {
    layers: 1, id: 'miniDialog', role: 'dialog', modal: 'true', labelled: 'miniDialogTitle', title: '二 <b>',
    kicker: 'VOICE', desc: 0, body: 0, focus: '关闭', ok: '知道了',
  });
  const open = () => page.evaluate(() => !!document.getElementById('miniDialog'));
  for (const close of ['.capture-close', '.capture-actions button', 'layer']) {
    await page.evaluate(() => openMiniDialog({ desc: '<i>说明</i>', bodyHTML: '<p class="fixed">固定说明</p>' }));
    assert.equal(await page.textContent('.capture-desc'), '<i>说明</i>');
    assert.equal(await page.textContent('.capture-body .fixed'), '固定说明');
    assert.equal(await page.textContent('.capture-kicker'), 'MIRVO');
    if (close === 'layer') {
      await page.click('.capture-card');
      assert.equal(await open(), true, 'a click inside the card keeps it');
      await page.mouse.click(5, 5);
    } else await page.click(close);
    assert.equal(await open(), false, close);
  }
});

const TONES = [
  ['success', false, [523.25, 659.25]],
  ['reminder', false, [392, 523.25]],
  ['blip', false, [440, 554.37]],
  [undefined, false, [440, 554.37]],
  ['anything', false, [440, 554.37]],
];

test('tones: note pairs, envelope, and sound off unless forced', async (t) => {
  const h = await openQuiet(t, { initScripts: [[installAudioSpy]] });
  const { page } = h;
  for (const [kind, force, notes] of TONES) {
    const log = await page.evaluate(([k, f]) => { window.__toneLog = []; playTone(k, f); return window.__toneLog; }, [kind, force]);
    assert.deepEqual(log.map((o) => o.frequency), notes, String(kind));
    assert.deepEqual(log.map((o) => o.type), ['sine', 'sine']);
  }
  const [first, second] = await page.evaluate(() => { window.__toneLog = []; playTone('success'); return window.__toneLog; });
  const t0 = 5; // the spy's current time
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  assert.ok(near(first.start, t0) && near(first.stop, t0 + 0.3));
  assert.ok(near(second.start, t0 + 0.08) && near(second.stop, t0 + 0.38));
  const env = second.gains.map(([m, v, time]) => [m, v, Math.round((time - t0) * 1000)]);
  assert.deepEqual(env, [['set', 0.0001, 0], ['exp', 0.035, 100], ['exp', 0.0001, 300]]);
  assert.equal(await page.evaluate(() => window.__audioContexts), 1, 'one context for the life of the page');

  await page.evaluate(() => { S.settings.appearance.sound = false; });
  const off = await page.evaluate(() => {
    window.__toneLog = [];
    playTone('reminder');
    const unforced = window.__toneLog.length;
    playTone('reminder', true);
    return [unforced, window.__toneLog.map((o) => o.frequency)];
  });
  assert.deepEqual(off, [0, [392, 523.25]]);
});

test('no Web Audio: tones are silently skipped', async (t) => {
  const h = await openQuiet(t, { initScripts: [[() => { delete window.AudioContext; delete window.webkitAudioContext; }]] });
  assert.equal(await h.page.evaluate(() => { playTone('success', true); return typeof AudioContext; }), 'undefined');
});

for (const [permission, expected] of [['granted', true], ['denied', false], ['default', false]]) {
  test(`notifications ${permission}: permission ${expected}; bubble and tone come regardless`, async (t) => {
    const h = await openQuiet(t, { initScripts: [[installNotificationSpy, permission], [installAudioSpy]] });
    const { page } = h;
    const seen = await page.evaluate(async () => {
      const allowed = await ensureNotificationPermission();
      systemNotify('日程提醒', '10:30 和产品过一遍');
      showBubble({ title: '日程提醒', tone: 'care' });
      playTone('reminder');
      return {
        allowed,
        asked: window.__permissionAsked,
        notified: window.__notified,
        bubble: document.getElementById('petBubble').classList.contains('is-visible'),
        tones: window.__toneLog.length,
      };
    });
    assert.deepEqual(seen, {
      allowed: expected,
      asked: permission === 'default' ? 1 : 0,
      notified: permission === 'granted' ? [{ title: '日程提醒', options: { body: '10:30 和产品过一遍', silent: true } }] : [],
      bubble: true,
      tones: 2,
    });
  });
}

test('context menu: kept 8 px inside near the corner; pet click keeps it, elsewhere hides it', async (t) => {
  const h = await openQuiet(t);
  const { page } = h;
  await page.click('#petZone', { button: 'right' });
  // Layout box (the pop-in animation scales the drawn box for 0.16 s).
  const rect = () => page.evaluate(() => {
    const m = document.getElementById('petContextMenu');
    const left = m.offsetLeft;
    const top = m.offsetTop;
    return { hidden: m.hidden, left, top, right: innerWidth - left - m.offsetWidth, bottom: innerHeight - top - m.offsetHeight, width: m.offsetWidth };
  });
  let r = await rect();
  assert.equal(r.hidden, false);
  assert.equal(r.width, 154);
  await page.evaluate(() => showContextMenu(515, 715));
  r = await rect();
  assert.deepEqual([r.right, r.bottom], [8, 8]);
  await page.evaluate(() => showContextMenu(-40, 2));
  r = await rect();
  assert.deepEqual([r.left, r.top], [8, 8]);

  await page.evaluate(() => showContextMenu(200, 300));
  await page.click('#petZone');
  r = await rect();
  assert.equal(r.hidden, false, 'a click on the small pet leaves the menu open');
  assert.equal(await page.textContent('.bubble-title'), '我在呢。');
  await page.mouse.click(300, 600);
  assert.equal((await rect()).hidden, true);
  assert.deepEqual(await page.$$eval('#petContextMenu [data-context]', (els) => els.map((e) => [e.dataset.context, e.textContent])),
    [['now', '回到此刻'], ['tidy', '理一理今天'], ['focus', '开始专注'], ['mood', '看看情绪'], ['settings', '设置']]);
});

test('context menu entries hide the menu, then act', async (t) => {
  const h = await openQuiet(t, { state: { focus: { minutes: 60 } } });
  const { page } = h;
  await spyOn(page, ['handleTidy', 'startFocus', 'openSettings']);
  for (const [entry, tab] of [['now', 'now'], ['mood', 'mood'], ['tidy', 'chat'], ['focus', 'chat'], ['settings', 'chat']]) {
    await page.evaluate(() => { setPanelTab('chat'); showContextMenu(30, 30); });
    await page.click(`#petContextMenu [data-context="${entry}"]`);
    assert.equal(await page.evaluate(() => document.getElementById('petContextMenu').hidden), true, entry);
    assert.equal(await page.evaluate(() => activePanelTab), tab, entry);
  }
  assert.deepEqual(await calls(page, 'handleTidy'), [[]]);
  assert.deepEqual(await calls(page, 'startFocus'), [[60]]);
  assert.deepEqual(await calls(page, 'openSettings'), [['pet']]);
});

test('the settings window never shows the context menu', async (t) => {
  const h = await openMain(t, { bridge: true, path: 'index.html?settings=1' });
  await h.page.evaluate(() => showContextMenu(30, 30));
  assert.equal(await h.page.evaluate(() => document.getElementById('petContextMenu').hidden), true);
});
