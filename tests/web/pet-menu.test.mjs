// The pet's click and context menu: main panel toggling, settings, hide, quit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reject } from './harness.mjs';
import { openPet, doc, pet, settle } from './pet-helpers.mjs';

const NOON = '2026-03-02T12:00:00+08:00';
const PAUSE = new Date('2026-03-02T12:01:00+08:00');

const status = async (h) => (await pet(h)).status;
const menuShown = (h) => h.page.locator('#petContextMenu').isVisible();
const commandNames = (h) => h.invocations.map((i) => i.command);

async function openMenu(h, x = 110, y = 120) {
  await h.page.mouse.click(x, y, { button: 'right' });
  await settle(h);
  assert.equal(await menuShown(h), true);
}

async function clickEntry(h, action) {
  await h.page.locator(`[data-pet-action="${action}"]`).click();
  await settle(h);
}

test('a click toggles the main panel and says how it went', async (t) => {
  const cases = [
    // [toggle answer, status after the answer, time it shows]
    [true, '来啦', 900],
    [false, '收好啦', 900],
    [reject('主窗口不见了'), '没有打开，再试一次', 1800],
  ];
  for (const [answer, word, ms] of cases) {
    const h = await openPet(t, { bridge: true, clock: NOON, state: doc(), commands: { toggle_main_window: answer } });
    await h.page.clock.pauseAt(PAUSE);
    await h.page.mouse.click(110, 120);
    await settle(h);
    assert.deepEqual(commandNames(h), ['toggle_main_window'], String(word));
    assert.equal(await h.page.locator('#petHeartLayer svg').count(), 2);
    assert.equal(await status(h), word);
    await h.page.clock.runFor(ms - 1);
    assert.equal(await status(h), word);
    await h.page.clock.runFor(1);
    assert.equal(await status(h), '在呢');
    const warned = h.warnings.some((w) => w.startsWith('Mirvo pet: could not toggle main window'));
    assert.equal(warned, ms === 1800);
    await h.close();
  }
});

test('in a plain browser a click says there is no desktop window', async (t) => {
  const h = await openPet(t, { bridge: false, clock: NOON });
  await h.page.clock.pauseAt(PAUSE);
  await h.page.mouse.click(110, 120);
  assert.equal(await status(h), '浏览器预览里没有桌面窗口');
  assert.equal(await h.page.locator('#petHeartLayer svg').count(), 0);
  await h.page.clock.runFor(1799);
  assert.equal(await status(h), '浏览器预览里没有桌面窗口');
  await h.page.clock.runFor(1);
  assert.equal(await status(h), '在呢');
  // The entries that need the desktop do nothing at all.
  for (const action of ['settings', 'hide', 'quit']) {
    await openMenu(h);
    await clickEntry(h, action);
    assert.equal(await menuShown(h), false);
  }
  assert.equal(await status(h), '在呢');
});

test('the menu lists its entries and stays 6 px inside the window', async (t) => {
  const h = await openPet(t, { bridge: true });
  assert.equal(await menuShown(h), false);
  const entries = await h.page.$$eval('#petContextMenu [data-pet-action]', (list) =>
    list.map((b) => [b.getAttribute('data-pet-action'), b.textContent.trim(), b.querySelector('use').getAttribute('href')]));
  assert.deepEqual(entries, [
    ['open', '打开棠屿', '#i-home'],
    ['settings', '设置', '#i-settings'],
    ['hide', '隐藏桌宠', '#i-leaf'],
    ['quit', '退出棠屿', '#i-x'],
  ]);
  const cases = [
    // [pointer, expected left and top]
    [[50, 40], (w, hgt) => [50, 40]],
    [[218, 40], (w) => [220 - w - 6, 40]],
    [[2, 2], () => [6, 6]],
    [[218, 258], (w, hgt) => [220 - w - 6, 260 - hgt - 6]],
  ];
  for (const [[x, y], expected] of cases) {
    await openMenu(h, x, y);
    const box = await h.page.evaluate(() => {
      const m = document.getElementById('petContextMenu');
      return { left: parseFloat(m.style.left), top: parseFloat(m.style.top), w: m.offsetWidth, h: m.offsetHeight };
    });
    assert.ok(box.w >= 144, `menu width ${box.w}`);
    assert.deepEqual([box.left, box.top], expected(box.w, box.h), `pointer ${x},${y}`);
    await h.page.keyboard.press('Escape');
  }
  assert.deepEqual(h.invocations, []);
});

test('menu entries: the menu closes first, then the entry runs', async (t) => {
  const h = await openPet(t, { bridge: true, clock: NOON, state: doc() });
  await h.page.clock.pauseAt(PAUSE);
  // Notes, at the moment of each host call, whether the menu was already closed.
  await h.page.evaluate(() => {
    const b = window.__MIRVO_BRIDGE__;
    const invoke = b.invoke;
    window.menuHiddenAtCall = [];
    b.invoke = (command, args) => {
      window.menuHiddenAtCall.push(document.getElementById('petContextMenu').hidden);
      return invoke.call(b, command, args);
    };
  });

  await openMenu(h);
  await clickEntry(h, 'open');
  assert.deepEqual(h.invocations, [{ command: 'show_main_window', args: {} }]);
  assert.equal(await status(h), '来啦');

  h.invocations.length = 0;
  await openMenu(h);
  await clickEntry(h, 'hide');
  await openMenu(h);
  await clickEntry(h, 'quit');
  assert.deepEqual(commandNames(h), ['hide_pet_window', 'quit_mirvo']);
  assert.deepEqual(await h.page.evaluate(() => window.menuHiddenAtCall), [true, true, true]);
});

test('settings from the menu: main panel first, the pet tab 140 ms after it showed', async (t) => {
  const h = await openPet(t, { bridge: true, clock: NOON, state: doc() });
  await h.page.clock.pauseAt(PAUSE);
  await openMenu(h);
  await clickEntry(h, 'settings');
  assert.deepEqual(commandNames(h), ['show_main_window']);
  await h.page.clock.runFor(139);
  await settle(h);
  assert.deepEqual(commandNames(h), ['show_main_window']);
  await h.page.clock.runFor(1);
  await settle(h);
  assert.deepEqual(h.invocations, [
    { command: 'show_main_window', args: {} },
    { command: 'open_settings_window', args: { tab: 'pet', focus: '' } },
  ]);
  assert.equal(await status(h), '在呢');
});

test('failures of the menu commands: what is reported and what is not asked', async (t) => {
  const h = await openPet(t, {
    bridge: true, clock: NOON, state: doc(),
    commands: {
      show_main_window: reject('无法显示主窗口：x'),
      hide_pet_window: reject('无法隐藏桌宠：x'),
      quit_mirvo: reject('nope'),
    },
  });
  await h.page.clock.pauseAt(PAUSE);
  await openMenu(h);
  await clickEntry(h, 'settings');
  await h.page.clock.runFor(1000);
  await settle(h);
  assert.deepEqual(commandNames(h), ['show_main_window'], 'no settings request after a failed show');
  assert.ok(h.warnings.some((w) => w.startsWith('Mirvo pet: could not open settings')));
  assert.equal(await status(h), '在呢');

  await openMenu(h);
  await clickEntry(h, 'hide');
  assert.ok(h.warnings.some((w) => w.startsWith('Mirvo pet: could not hide pet')));
  await openMenu(h);
  await clickEntry(h, 'quit');
  assert.equal(await status(h), '在呢');

  // The open entry reports a failed show like a failed toggle.
  await openMenu(h);
  await clickEntry(h, 'open');
  assert.equal(await status(h), '没有打开，再试一次');
});

test('the menu closes on Escape, blur, an outside press and a click on the pet', async (t) => {
  const h = await openPet(t, { bridge: true, state: doc(), commands: { toggle_main_window: true } });
  const closers = {
    Escape: () => h.page.keyboard.press('Escape'),
    blur: () => h.page.evaluate(() => window.dispatchEvent(new Event('blur'))),
    'outside press': async () => { await h.page.mouse.move(20, 240); await h.page.mouse.down({ button: 'middle' }); await h.page.mouse.up({ button: 'middle' }); },
  };
  for (const [name, close] of Object.entries(closers)) {
    await openMenu(h, 60, 30);
    await close();
    await settle(h);
    assert.equal(await menuShown(h), false, name);
  }
  assert.deepEqual(h.invocations, []);
  // A press on the pet closes the menu; as a click it toggles the panel, no entry runs.
  await openMenu(h, 150, 10);
  await h.page.mouse.click(110, 200);
  await settle(h);
  assert.equal(await menuShown(h), false);
  assert.deepEqual(commandNames(h), ['toggle_main_window']);
  // A click inside the menu but off its entries runs nothing and keeps it open.
  h.invocations.length = 0;
  await openMenu(h, 20, 20);
  const box = await h.page.locator('#petContextMenu').boundingBox();
  await h.page.mouse.click(box.x + box.width / 2, box.y + 2);
  await settle(h);
  assert.equal(await menuShown(h), true);
  assert.deepEqual(h.invocations, []);
});

test('Enter and Space on the focused pet toggle the panel; keys on the microphone do not', async (t) => {
  const h = await openPet(t, { bridge: true, state: doc(), commands: { toggle_main_window: true } });
  await h.page.locator('#petShell').press('Enter');
  await h.page.locator('#petShell').press(' ');
  await settle(h);
  assert.deepEqual(commandNames(h), ['toggle_main_window', 'toggle_main_window']);
  await h.page.locator('#petMicBtn').press('Enter');
  await h.page.locator('#petMicBtn').click();
  await settle(h);
  assert.deepEqual(commandNames(h), ['toggle_main_window', 'toggle_main_window']);
  assert.deepEqual(await h.page.evaluate(() => {
    const b = document.getElementById('petMicBtn');
    return [b.getAttribute('aria-label'), b.title];
  }), ['用声音叫毛球', '说“毛球，打开”']);
});
