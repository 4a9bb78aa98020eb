// The pet page follows the stored state document: look, mood, status word.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPet, doc, pet, settle, STATE_KEY } from './pet-helpers.mjs';

const TAIL = '，点击打开棠屿，拖到屏幕边缘可以躲起来';
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
const NOON = '2026-03-02T12:00:00+08:00';
// The fake clock runs from NOON until a test pauses it a minute later.
const PAUSE = new Date('2026-03-02T12:01:00+08:00');

async function sendState(h, state) {
  await h.emitHost('mirvo:state', { json: typeof state === 'string' ? state : JSON.stringify(state), source: 'win_test' });
  await settle(h);
}

test('without a stored document the markup defaults stay, in a plain browser too', async (t) => {
  for (const bridge of [false, true]) {
    const h = await openPet(t, { bridge, clock: NOON });
    assert.deepEqual(await pet(h), {
      theme: 'cream', mood: 'idle', name: '毛球', status: '在呢', label: `毛球${TAIL}`,
      scale: '', hasCustom: false, src: null, noIdle: false,
    });
    assert.equal(await h.page.title(), '棠屿 MIRVO');
    await h.close();
  }
});

test('applyState: size clamp, theme and name fallbacks, image, idle switch, label', async (t) => {
  const h = await openPet(t, { bridge: true, clock: NOON, state: doc() });
  await h.waitForListener('mirvo:state');
  const cases = [
    // [profile and appearance changes, expected subset]
    [{ profile: { petSize: 0.75 } }, { scale: '0.84' }],
    [{ profile: { petSize: 1.35 } }, { scale: '1.14' }],
    [{ profile: { petSize: 'abc' } }, { scale: '1' }],
    [{ profile: { petSize: 0 } }, { scale: '1' }],
    [{ profile: { petSize: '1.1' } }, { scale: '1.1' }],
    [{ profile: { theme: '' } }, { theme: 'cream' }],
    [{ profile: { theme: 'night' } }, { theme: 'night' }],
    [{ profile: { petName: '' } }, { name: '毛球', label: `毛球${TAIL}` }],
    [{ profile: { petName: '团子' } }, { name: '团子', label: `团子${TAIL}` }],
    [{ profile: { customImage: PNG } }, { hasCustom: true, src: PNG }],
    [{ settings: { appearance: { idleAnimations: false } } }, { noIdle: true }],
    [{ settings: { appearance: {} } }, { noIdle: false }],
    [{ settings: { appearance: { idleAnimations: 0 } } }, { noIdle: false }],
  ];
  for (const [change, expected] of cases) {
    await sendState(h, doc(change));
    const shown = await pet(h);
    for (const [k, v] of Object.entries(expected)) assert.equal(shown[k], v, `${JSON.stringify(change)} -> ${k}`);
  }
});

test('a custom image shows only as an inline image and an empty one removes it', async (t) => {
  const h = await openPet(t, { bridge: true, clock: NOON, state: doc({ profile: { customImage: PNG } }) });
  await h.waitForListener('mirvo:state');
  assert.deepEqual((({ hasCustom, src }) => ({ hasCustom, src }))(await pet(h)), { hasCustom: true, src: PNG });
  assert.equal(await h.page.locator('.pet-body').isVisible(), false);
  assert.equal(await h.page.locator('#customPetImage').isVisible(), true);
  for (const image of ['', null, 'https://example.com/pet.png', 'javascript:alert(1)', 'data:text/html,<b>x</b>', 42]) {
    await sendState(h, doc({ profile: { customImage: PNG } }));
    await sendState(h, doc({ profile: { customImage: image } }));
    const shown = await pet(h);
    assert.equal(shown.hasCustom, false, String(image));
    assert.equal(shown.src, null, String(image));
  }
  assert.equal(await h.page.locator('.pet-body').isVisible(), true);
});

test('mood: quiet hours, night hours, focus and override', async (t) => {
  const h = await openPet(t, { bridge: true, clock: '2026-03-02T07:59:00+08:00', state: doc() });
  await h.waitForListener('mirvo:state');
  const quiet = (start, end) => ({ settings: { reminders: { quietStart: start, quietEnd: end } } });
  const cases = [
    ['07:59', doc(), 'rest', '打呼中'],
    ['08:00', doc(), 'idle', '在呢'],
    ['22:29', doc(), 'idle', '在呢'],
    ['22:30', doc(), 'rest', '打呼中'],
    ['12:00', doc(quiet('12:00', '12:00')), 'idle', '在呢'],
    ['23:00', doc(quiet('10:00', '10:00')), 'rest', '打呼中'],
    ['05:59', doc(quiet('10:00', '10:00')), 'rest', '打呼中'],
    ['06:00', doc(quiet('10:00', '10:00')), 'idle', '在呢'],
    ['13:30', doc(quiet('13:00', '14:00')), 'rest', '打呼中'],
    ['14:00', doc(quiet('13:00', '14:00')), 'idle', '在呢'],
    ['07:30', doc(quiet('', '')), 'rest', '打呼中'],
    ['12:00', doc(quiet('ab:cd', '00:30')), 'idle', '在呢'],
    ['00:10', doc(quiet('ab:cd', '00:30')), 'rest', '打呼中'],
    ['12:00', doc({ focus: { running: true } }), 'focus', '专注中'],
    ['12:00', doc({ focus: { running: 'yes' } }), 'idle', '在呢'],
    ['12:00', doc({ meta: { moodOverride: 'care' } }), 'care', '在呢'],
    ['12:00', doc({ meta: { moodOverride: 'happy' }, focus: { running: true } }), 'happy', '大笑'],
    ['12:00', doc({ meta: { moodOverride: 'sleepy' } }), 'sleepy', '犯困'],
    ['12:00', doc({ meta: { moodOverride: 'auto' } }), 'idle', '在呢'],
    ['23:30', doc({ meta: { moodOverride: 'focus' } }), 'focus', '专注中'],
  ];
  for (const [clock, state, mood, word] of cases) {
    await h.page.clock.setFixedTime(new Date(`2026-03-02T${clock}:00+08:00`));
    await sendState(h, state);
    const shown = await pet(h);
    assert.deepEqual([shown.mood, shown.status], [mood, word], `${clock} ${JSON.stringify(state.settings.reminders)} ${JSON.stringify(state.meta)}`);
  }
});

test('a temporary status survives an arriving document, then the mood word returns', async (t) => {
  const h = await openPet(t, {
    bridge: true, clock: NOON, state: doc(), commands: { toggle_main_window: true },
  });
  await h.waitForListener('mirvo:state');
  await h.page.clock.pauseAt(PAUSE);
  await h.page.locator('#petShell').press('Enter');
  await settle(h);
  assert.equal((await pet(h)).status, '来啦');
  await sendState(h, doc({ focus: { running: true } }));
  assert.deepEqual((({ mood, status }) => ({ mood, status }))(await pet(h)), { mood: 'focus', status: '来啦' });
  await h.page.clock.runFor(899);
  assert.equal((await pet(h)).status, '来啦');
  await h.page.clock.runFor(1);
  assert.equal((await pet(h)).status, '专注中');
});

test('an expired status shows the idle word when no document was read yet', async (t) => {
  for (const [bridge, first] of [[false, '浏览器预览里没有桌面窗口'], [true, '来啦']]) {
    const h = await openPet(t, { bridge, clock: NOON, commands: { toggle_main_window: true } });
    await h.page.clock.pauseAt(PAUSE);
    await h.page.locator('#petShell').press('Enter');
    await settle(h);
    assert.equal((await pet(h)).status, first);
    await h.page.clock.runFor(1800);
    assert.equal((await pet(h)).status, '在呢');
    await h.close();
  }
});

test('a document that does not parse, or is not an object, keeps the last good one', async (t) => {
  const h = await openPet(t, { bridge: true, clock: NOON, state: doc({ profile: { petName: '豆豆', theme: 'mint' } }) });
  await h.waitForListener('mirvo:state');
  for (const bad of ['{"profile":', '[1,2]', 'null', '"text"', '42']) {
    await sendState(h, bad);
    const shown = await pet(h);
    assert.deepEqual([shown.name, shown.theme], ['豆豆', 'mint'], bad);
  }
  assert.equal(h.warnings.filter((w) => w.startsWith('Mirvo pet: could not read state')).length, 5);
  await sendState(h, '');
  await h.emitHost('mirvo:state', null);
  await h.emitHost('mirvo:state', { json: 7 });
  await settle(h);
  assert.equal((await pet(h)).name, '豆豆');
  // The next good document is applied.
  await sendState(h, doc({ profile: { petName: '米粒' } }));
  assert.equal((await pet(h)).name, '米粒');
});

test('a stored document that does not parse at start leaves the defaults', async (t) => {
  const h = await openPet(t, { bridge: true, clock: NOON, state: '{oops' });
  assert.deepEqual((({ name, theme, status }) => ({ name, theme, status }))(await pet(h)), { name: '毛球', theme: 'cream', status: '在呢' });
});

test('the storage notification of another window updates a plain browser page', async (t) => {
  const h = await openPet(t, { bridge: false, clock: NOON });
  const other = await h.openSecond('pet.html');
  await other.page.evaluate(([k, v]) => localStorage.setItem(k, v), [STATE_KEY, JSON.stringify(doc({ profile: { petName: '小满', theme: 'peach' } }))]);
  await h.page.waitForFunction(() => document.getElementById('petNameLabel').textContent === '小满');
  assert.equal((await pet(h)).theme, 'peach');
  // A cleared key is not a document: the page keeps what it shows.
  await other.page.evaluate((k) => localStorage.removeItem(k), STATE_KEY);
  await settle(h);
  assert.equal((await pet(h)).name, '小满');
});

test('hearts rise over the mascot and are removed after 1.5 s', async (t) => {
  const h = await openPet(t, { bridge: true, clock: NOON, commands: { toggle_main_window: true } });
  await h.page.clock.pauseAt(PAUSE);
  await h.page.locator('#petShell').press(' ');
  await settle(h);
  const hearts = await h.page.$$eval('#petHeartLayer svg', (list) => list.map((s) => ({
    cls: s.getAttribute('class'), left: parseFloat(s.style.left), delay: s.style.animationDelay,
  })));
  assert.equal(hearts.length, 2);
  assert.deepEqual(hearts.map((x) => x.cls), ['pet-heart', 'pet-heart is-alt']);
  assert.deepEqual(hearts.map((x) => x.delay), ['0s', '0.09s']);
  for (const x of hearts) assert.ok(x.left >= 40 && x.left <= 60, String(x.left));
  await h.page.clock.runFor(1499);
  assert.equal(await h.page.locator('#petHeartLayer svg').count(), 2);
  await h.page.clock.runFor(1);
  assert.equal(await h.page.locator('#petHeartLayer svg').count(), 0);
});
