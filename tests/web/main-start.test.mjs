// Start of the main page, the bridge functions, the sticky-window rule, the host's window
// events, header dragging, hiding to the pet and the page-wide keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reject } from './harness.mjs';
import { openMain, storedState, MORNING, spyOn, calls } from './main-helpers.mjs';

function recordTimers() {
  window.__intervals = [];
  window.__timeouts = [];
  const si = window.setInterval;
  const st = window.setTimeout;
  window.setInterval = function (fn, ms, ...rest) { window.__intervals.push(ms); return si.call(this, fn, ms, ...rest); };
  window.setTimeout = function (fn, ms, ...rest) { window.__timeouts.push(ms); return st.call(this, fn, ms, ...rest); };
}

const bubbleVisible = (page) => page.evaluate(() => document.getElementById('petBubble').classList.contains('is-visible'));
const toastTexts = (page) => page.$$eval('#toastStack .toast', (els) => els.map((el) => el.textContent));

function isSubsequence(needle, hay) {
  let i = 0;
  for (const v of hay) if (v === needle[i]) i += 1;
  return i === needle.length;
}

for (const bridge of [false, true]) {
  test(`start stores today's lastOpen at once (${bridge ? 'desktop' : 'browser'})`, async (t) => {
    const h = await openMain(t, { bridge, clock: MORNING, state: { meta: { lastOpen: '2026-01-01' } } });
    assert.equal((await storedState(h.page)).meta.lastOpen, '2026-03-10');
    assert.equal(await h.page.evaluate(() => document.documentElement.classList.contains('is-desktop')), bridge);
    assert.equal(await h.page.title(), '棠屿 MIRVO · 毛球');
  });
}

test('main window start: the timers of the table in order, then welcome and weather', async (t) => {
  const h = await openMain(t, { bridge: true, clock: MORNING, initScripts: [[recordTimers]] });
  const intervals = await h.page.evaluate(() => window.__intervals);
  assert.ok(isSubsequence([30000, 1000, 30000, 5000, 15000, 60000], intervals), `intervals ${intervals}`);
  const timeouts = await h.page.evaluate(() => window.__timeouts);
  assert.ok(isSubsequence([900, 700], timeouts), `timeouts ${timeouts}`);
  await h.page.clock.runFor(1000);
  assert.equal(await bubbleVisible(h.page), true, 'the welcome bubble comes 900 ms after start');
});

test('settings mode: class, title, no timers, no sticky calls, no welcome, no drag', async (t) => {
  const h = await openMain(t, { bridge: true, path: 'index.html?settings=1', clock: MORNING, initScripts: [[recordTimers]] });
  const { page } = h;
  assert.equal(await page.evaluate(() => document.body.classList.contains('settings-window')), true);
  assert.equal(await page.title(), '棠屿设置');
  assert.deepEqual(await page.evaluate(() => window.__intervals), []);
  await page.clock.runFor(5000);
  await page.evaluate(() => document.querySelector('.brand-meta').dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true })));
  assert.equal(await bubbleVisible(page), false, 'no welcome in the settings window');
  // Reading the keys from the keyring is the only host call.
  assert.deepEqual(h.invocations.filter((i) => i.command !== 'secret_get'), []);
  assert.deepEqual(h.windowCalls.filter((c) => c.op !== 'setAlwaysOnTop'), []);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('mirvo.session.v2')), null);
});

test('browser preview: invokeHost rejects with an Error, the hide button only toasts', async (t) => {
  const h = await openMain(t, { bridge: false });
  const { page } = h;
  const rejection = await page.evaluate(() => invokeHost('show_main_window').then(() => null, (e) => [e instanceof Error, e.message]));
  assert.deepEqual(rejection, [true, '当前不是桌面版']);
  assert.equal(await page.evaluate(() => [isDesktopRuntime(), getHostWindow()].join()), 'false,');
  await page.click('#hidePanelBtn');
  assert.deepEqual(await toastTexts(page), ['浏览器预览里没有桌宠；安装桌面版后会把主窗口收起来。']);
});

test('desktop: invokeHost passes the host text through; hide failure toasts and warns', async (t) => {
  let hideAnswer = null;
  const h = await openMain(t, {
    bridge: true,
    commands: { open_target: reject('打开失败：没有这个文件'), hide_main_to_pet: () => hideAnswer },
  });
  const { page } = h;
  const text = await page.evaluate(() => invokeHost('open_target', { target: 'x' }).then(() => null, (e) => e));
  assert.equal(text, '打开失败：没有这个文件');
  await page.click('#hidePanelBtn');
  await h.waitFor(() => h.invocations.some((i) => i.command === 'hide_main_to_pet'));
  assert.deepEqual(await toastTexts(page), []);
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true, 'focus is taken away');
  hideAnswer = reject('主窗口还没有准备好。');
  await page.click('#hidePanelBtn');
  await page.waitForSelector('#toastStack .toast.is-alert');
  assert.deepEqual(await toastTexts(page), ['收起失败，可以再试一次。']);
  assert.ok(h.warnings.some((w) => w.startsWith('Mirvo: could not hide main window')), h.warnings.join('\n'));
});

test('sticky rule: notes tab while visible shows it with the stored flag; other tabs and hidden window hide it', async (t) => {
  const h = await openMain(t, { bridge: true, state: { meta: { stickyCollapsed: true } } });
  const { page } = h;
  const sticky = () => h.invocations.filter((i) => i.command.endsWith('_sticky_window'));
  // Start on the "now" tab: the tab switch and the visibility check each hide the strip.
  await h.waitFor(() => sticky().length === 2);
  assert.deepEqual(sticky(), [1, 2].map(() => ({ command: 'hide_sticky_window', args: {} })));

  const steps = [
    ['notes', true, { command: 'show_sticky_window', args: { collapsed: true } }],
    ['chat', true, { command: 'hide_sticky_window', args: {} }],
    ['notes', false, { command: 'hide_sticky_window', args: {} }],
  ];
  for (const [tab, visible, expected] of steps) {
    h.window.visible = visible;
    const before = sticky().length;
    await page.click(`.panel-tab[data-panel-tab="${tab}"]`);
    await h.waitFor(() => sticky().length === before + 1);
    assert.deepEqual(sticky().at(-1), expected, `${tab} visible=${visible}`);
  }

  // Shown again while left on the notes tab: the stored document is re-read and the strip returns.
  h.window.visible = true;
  await page.evaluate(() => {
    const doc = JSON.parse(localStorage.getItem('mirvo.state.v1'));
    doc.profile.theme = 'mint';
    doc.meta.stickyCollapsed = false;
    localStorage.setItem('mirvo.state.v1', JSON.stringify(doc));
  });
  const before = sticky().length;
  await h.emitHost('mirvo://main-shown', null);
  await h.waitFor(() => sticky().slice(before).some((i) => i.command === 'show_sticky_window'));
  assert.deepEqual(sticky().slice(before).find((i) => i.command === 'show_sticky_window').args, { collapsed: false });
  assert.equal(await page.getAttribute('body', 'data-pet-theme'), 'mint');
  assert.equal(await page.evaluate(() => activePanelTab), 'notes');

  // The window's focus event checks visibility again.
  h.window.visible = false;
  const beforeFocus = sticky().length;
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await h.waitFor(() => sticky().length === beforeFocus + 1);
  assert.deepEqual(sticky().at(-1), { command: 'hide_sticky_window', args: {} });
});

// Records the order in which page functions run, keeping what they do.
async function recordOrder(page, names) {
  await page.evaluate((list) => {
    window.__order = [];
    for (const name of list) {
      const fn = window[name];
      // A snapshot is recorded with its source: the page's own broadcasts arrive as snapshots too.
      window[name] = (...args) => {
        window.__order.push(name === 'applyStateSnapshot' ? `${name}:${args[1]}` : name);
        return typeof fn === 'function' ? fn(...args) : undefined;
      };
    }
  }, names);
}

test('catching up: a document that becomes visible runs the clock, focus, care and event checks in order', async (t) => {
  const h = await openMain(t, { bridge: true });
  const { page } = h;
  await recordOrder(page, ['tickClock', 'updateFocusUI', 'checkCareReminders', 'checkEventReminders']);
  const visibility = (hidden) => page.evaluate((flag) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => flag });
    document.dispatchEvent(new Event('visibilitychange'));
    return window.__order.splice(0);
  }, hidden);
  assert.deepEqual(await visibility(true), [], 'nothing runs while hidden');
  assert.deepEqual(await visibility(false), ['tickClock', 'updateFocusUI', 'checkCareReminders', 'checkEventReminders']);
});

test('catching up: "mirvo://main-shown" re-reads the document and re-renders even when the snapshot renders nothing', async (t) => {
  const h = await openMain(t, { bridge: true });
  const { page } = h;
  // On the chat tab with unchanged chat lines the snapshot leaves the view alone: the
  // handler's own re-render is what brings the panel up to date.
  await page.evaluate(() => setPanelTab('chat'));
  await page.clock.runFor(1000);
  await recordOrder(page, ['applyStateSnapshot', 'tickClock', 'updateMoodToday', 'renderAll']);
  await page.evaluate(() => {
    const doc = JSON.parse(localStorage.getItem('mirvo.state.v1'));
    doc.profile.solo = '另一个窗口写的';
    localStorage.setItem('mirvo.state.v1', JSON.stringify(doc));
  });
  await h.emitHost('mirvo://main-shown', null);
  const order = await page.evaluate(() => window.__order.filter((n) => !n.startsWith('applyStateSnapshot:win_')));
  assert.deepEqual(order, ['applyStateSnapshot:main-shown', 'tickClock', 'updateMoodToday', 'renderAll']);
  assert.equal(await page.evaluate(() => [S.profile.solo, document.getElementById('nowWhisper').textContent].join('|')),
    '另一个窗口写的|另一个窗口写的');
});

test('main-hidden stops dictation and hides the bubble; a failed show is logged', async (t) => {
  const h = await openMain(t, { bridge: true, commands: { show_sticky_window: reject('便签窗口还没有准备好') } });
  const { page } = h;
  await spyOn(page, ['stopVoice']);
  await page.evaluate(() => showBubble({ title: 'hi', autoHide: 0 }));
  await h.emitHost('mirvo://main-hidden', null);
  assert.equal(await bubbleVisible(page), false);
  assert.equal((await calls(page, 'stopVoice')).length, 1);
  await page.click('.panel-tab[data-panel-tab="notes"]');
  await h.waitFor(() => h.warnings.some((w) => w.startsWith('Mirvo: could not show sticky note window')));
});

test('Escape closes one thing at a time: dialog, menu, sheet, bubble', async (t) => {
  const h = await openMain(t, { bridge: true });
  const { page } = h;
  await spyOn(page, ['closeSettings']);
  await page.evaluate(() => {
    showBubble({ title: 'hello', autoHide: 0 });
    showContextMenu(40, 40);
    openMiniDialog({ title: 'one' });
  });
  const state = () => page.evaluate(() => ({
    dialog: !!document.getElementById('miniDialog'),
    menu: !document.getElementById('petContextMenu').hidden,
    bubble: document.getElementById('petBubble').classList.contains('is-visible'),
    closeSettings: window.__calls.closeSettings.length,
  }));
  await page.keyboard.press('Escape');
  assert.deepEqual(await state(), { dialog: false, menu: true, bubble: true, closeSettings: 0 });
  await page.evaluate(() => { document.getElementById('settingsModal').hidden = false; });
  await page.keyboard.press('Escape');
  assert.deepEqual(await state(), { dialog: false, menu: false, bubble: true, closeSettings: 0 });
  await page.keyboard.press('Escape');
  assert.deepEqual(await state(), { dialog: false, menu: false, bubble: true, closeSettings: 1 });
  await page.evaluate(() => { document.getElementById('settingsModal').hidden = true; });
  await page.keyboard.press('Escape');
  assert.deepEqual(await state(), { dialog: false, menu: false, bubble: false, closeSettings: 1 });
});

test('Alt+N and Alt+Shift+N open the notes tab', async (t) => {
  const h = await openMain(t, { bridge: false });
  for (const keys of ['Alt+n', 'Alt+Shift+N']) {
    await h.page.evaluate(() => setPanelTab('chat'));
    await h.page.keyboard.press(keys);
    assert.equal(await h.page.evaluate(() => activePanelTab), 'notes', keys);
  }
});

test('header drag: a primary press on the name or motto drags; the pet, buttons and other buttons do not', async (t) => {
  const h = await openMain(t, { bridge: true });
  const { page } = h;
  const drags = () => h.windowCalls.filter((c) => c.op === 'startDragging').length;
  const press = async (selector, button = 'left') => {
    const box = await page.locator(selector).boundingBox();
    await page.mouse.move(box.x + 4, box.y + box.height / 2);
    await page.mouse.down({ button });
    await page.mouse.up({ button });
  };
  await press('#nowWhisper');
  await h.waitFor(() => drags() === 1);
  await press('#titlePetName');
  await h.waitFor(() => drags() === 2);
  await press('#nowWhisper', 'right');
  await press('#petZone');
  await press('#settingsBtn');
  // Controls placed inside the handle keep their own press, and so does anything inside them.
  await page.evaluate(() => {
    const meta = document.querySelector('.brand-meta');
    for (const [id, html] of [['dragLink', '<a href="#x">链接</a>'], ['dragButton', '<button type="button"><b>按钮</b></button>'],
      ['dragInput', '<input value="字">'], ['dragEditable', '<div contenteditable="true"><i>可改</i></div>']]) {
      const holder = document.createElement('div');
      holder.id = id;
      holder.innerHTML = html;
      meta.append(holder);
    }
  });
  for (const selector of ['#dragLink a', '#dragButton b', '#dragInput input', '#dragEditable i']) await press(selector);
  // One more bridge call after the presses: the host sees calls in order, so once it is
  // answered any drag the presses started has been recorded.
  await page.evaluate(() => Promise.resolve().then(() => window.__MIRVO_BRIDGE__.window.isVisible()));
  assert.equal(drags(), 2);
});
