// The panel's frame: tabs, themes and profile (with odd stored values), the small pet's mood
// and status word, short-lived moods, hearts, the greeting, the welcome and always-on-top.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openMain, MORNING, screenshotPath } from './main-helpers.mjs';

const TABS = ['now', 'chat', 'notes', 'schedule', 'apps', 'mood'];

test('setPanelTab marks exactly one tab and pane; an unknown key opens "now"', async (t) => {
  const h = await openMain(t, { bridge: false });
  const { page } = h;
  for (const [key, expected] of [...TABS.map((k) => [k, k]), ['settings', 'now'], ['', 'now'], [undefined, 'now']]) {
    await page.evaluate((k) => setPanelTab(k), key);
    const seen = await page.evaluate(() => ({
      active: activePanelTab,
      tabs: [...document.querySelectorAll('.panel-tab')].filter((b) => b.classList.contains('is-active')).map((b) => b.dataset.panelTab),
      selected: [...document.querySelectorAll('.panel-tab')].filter((b) => b.getAttribute('aria-selected') === 'true').map((b) => b.dataset.panelTab),
      panes: [...document.querySelectorAll('.panel-pane')].filter((p) => p.classList.contains('is-active')).map((p) => p.dataset.pane),
    }));
    assert.deepEqual(seen, { active: expected, tabs: [expected], selected: [expected], panes: [expected] }, String(key));
  }
  assert.deepEqual(await page.$$eval('.panel-pane', (els) => els.map((e) => e.dataset.pane)), ['now', 'notes', 'schedule', 'apps', 'mood', 'chat']);
  assert.deepEqual(await page.$$eval('.panel-tab', (els) => els.map((e) => e.textContent)), ['此刻', '聊聊', '便签', '日程', '应用', '情绪']);
});

test('mood and status word follow their rule order', async (t) => {
  // Each row: local time, changes to the document, short-lived mood -> [mood, word].
  const rows = [
    ['10:00', {}, null, ['idle', '在呢']],
    ['10:00', { 'meta.moodOverride': 'rest' }, 'happy', ['rest', '打呼中']],
    ['10:00', { 'meta.moodOverride': 'sleepy' }, null, ['sleepy', '犯困']],
    ['10:00', { 'meta.moodOverride': 'happy' }, null, ['happy', '大笑']],
    ['10:00', { 'meta.moodOverride': 'focus' }, null, ['focus', '专注中']],
    ['10:00', { 'meta.moodOverride': 'idle', 'focus.running': true }, null, ['idle', '在呢']],
    ['10:00', { 'meta.moodOverride': 'care' }, null, ['care', '在呢']],
    ['10:00', { 'meta.moodOverride': 'care', 'focus.running': true }, null, ['care', '专注中']],
    ['10:00', { 'focus.running': true }, 'happy', ['happy', '开心']],
    ['10:00', { 'focus.running': true }, 'sleepy', ['sleepy', '专注中']],
    ['10:00', { 'focus.running': true }, null, ['focus', '专注中']],
    ['13:30', { 'settings.reminders.quietStart': '13:00', 'settings.reminders.quietEnd': '14:00' }, null, ['rest', '打呼中']],
    ['23:30', { 'settings.reminders.quietStart': '13:00', 'settings.reminders.quietEnd': '14:00' }, null, ['rest', '在呢']],
    ['05:59', { 'settings.reminders.quietStart': '12:00', 'settings.reminders.quietEnd': '12:00' }, null, ['rest', '在呢']],
    ['10:00', { 'todos': 'all-done' }, null, ['idle', '今天很稳']],
    ['10:00', { 'todos': 'none-today' }, null, ['idle', '在呢']],
  ];
  const h = await openMain(t, { bridge: false, clock: MORNING });
  const { page } = h;
  const base = await page.evaluate(() => JSON.stringify(S));
  for (const [time, changes, transient, expected] of rows) {
    await page.clock.setFixedTime(new Date(`2026-03-10T${time}:00+08:00`));
    const seen = await page.evaluate(([baseText, ch, tr]) => {
      S = JSON.parse(baseText);
      for (const [path, value] of Object.entries(ch)) {
        if (path === 'todos') {
          const today = todayKey();
          S.todos = value === 'all-done'
            ? [{ id: 'a', text: 'a', date: today, done: true }, { id: 'b', text: 'b', date: '2026-03-01', done: false }]
            : [{ id: 'c', text: 'c', date: '2026-03-01', done: true }];
        } else setPath(S, path, value);
      }
      transientMood = tr;
      applyMood();
      return [currentMood(), petStatusText(), document.getElementById('miniPet').dataset.mood, document.getElementById('panelPetStatus').textContent];
    }, [base, changes, transient]);
    assert.deepEqual(seen, [...expected, ...expected], `${time} ${JSON.stringify(changes)} ${transient}`);
  }
});

test('a second short-lived mood runs its own full time', async (t) => {
  const h = await openMain(t, { bridge: false, clock: MORNING });
  const { page } = h;
  const mood = () => page.evaluate(() => document.getElementById('miniPet').dataset.mood);
  await page.clock.pauseAt(MORNING + 10000);
  await page.evaluate(() => setTransientMood('happy', 1000));
  await page.clock.runFor(600);
  await page.evaluate(() => setTransientMood('sleepy', 1000));
  assert.equal(await mood(), 'sleepy');
  await page.clock.runFor(700); // the first mood's time is over by now
  assert.equal(await mood(), 'sleepy');
  await page.clock.runFor(350);
  assert.equal(await mood(), 'idle');
  await page.evaluate(() => setTransientMood('happy'));
  await page.clock.runFor(1700);
  assert.equal(await mood(), 'happy', 'default time is 1800 ms');
  await page.clock.runFor(150);
  assert.equal(await mood(), 'idle');
});

test('odd stored values render with fallbacks and user text stays text', async (t) => {
  const cases = [
    [{ theme: 'purple', petSize: 'abc', petName: '', solo: '' }, { theme: 'purple', paper: '#fffdf8', scale: '1', name: '毛球', solo: '把今天过成一条舒服的线，不用很直。' }],
    [{ theme: 'mint', petSize: 0, petName: '<b>团子</b>', solo: '<img src=x>' }, { theme: 'mint', paper: '#fbfdf8', scale: '1', name: '<b>团子</b>', solo: '<img src=x>' }],
    [{ theme: 'peach', petSize: 2 }, { theme: 'peach', paper: '#fffaf6', scale: '1.18', name: '毛球' }],
    [{ theme: 'night', petSize: 0.5 }, { theme: 'night', paper: '#202723', scale: '0.8', name: '毛球' }],
    [{ theme: 'cream', petSize: '1.1' }, { theme: 'cream', paper: '#fffdf8', scale: '1.1', name: '毛球' }],
  ];
  const h = await openMain(t, { bridge: false });
  const { page } = h;
  for (const [profile, expected] of cases) {
    const seen = await page.evaluate((p) => {
      Object.assign(S.profile, { petName: '毛球', solo: '' }, p);
      applyTheme();
      applyProfile();
      return {
        theme: document.body.dataset.petTheme,
        paper: getComputedStyle(document.body).getPropertyValue('--paper').trim(),
        scale: document.getElementById('petZone').style.getPropertyValue('--pet-scale'),
        name: document.getElementById('titlePetName').textContent,
        solo: document.getElementById('nowWhisper').textContent,
        title: document.title,
        markup: document.querySelectorAll('.brand-meta b, .brand-meta img').length,
      };
    }, profile);
    assert.equal(seen.theme, expected.theme);
    assert.equal(seen.paper, expected.paper);
    assert.equal(seen.scale, expected.scale);
    assert.equal(seen.name, expected.name);
    assert.equal(seen.title, `棠屿 MIRVO · ${expected.name}`);
    if (expected.solo) assert.equal(seen.solo, expected.solo);
    assert.equal(seen.markup, 0);
  }
});

test('custom image: only a data address of an image becomes the small pet', async (t) => {
  const h = await openMain(t, { bridge: false });
  const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
  const seen = await h.page.evaluate((src) => {
    const out = [];
    for (const image of [src, 'data:text/plain,x', 'javascript:alert(1)', '', null, 42]) {
      S.profile.customImage = image;
      applyProfile();
      const img = document.getElementById('customPetImage');
      out.push([document.getElementById('miniPet').classList.contains('has-custom'), img.getAttribute('src')]);
    }
    return out;
  }, png);
  assert.deepEqual(seen, [[true, png], [false, null], [false, null], [false, null], [false, null], [false, null]]);
});

test('four themes and the bubble: screenshots of the desktop panel', async (t) => {
  for (const theme of ['cream', 'mint', 'peach', 'night']) {
    const h = await openMain(t, { bridge: true, clock: MORNING, state: { profile: { theme } } });
    const { page } = h;
    assert.equal(await page.getAttribute('body', 'data-pet-theme'), theme);
    await page.evaluate(() => {
      // The card fills the 520 x 720 window less the 10 px margin.
      const r = document.querySelector('.mirvo-card').getBoundingClientRect();
      if (Math.round(r.width) !== 500 || Math.round(r.height) !== 700) throw new Error(`card ${r.width} x ${r.height}`);
    });
    await page.screenshot({ path: screenshotPath(`main-${theme}.png`) });
    await page.clock.runFor(1000);
    // CSS transitions run on real time: wait until the bubble has come in fully.
    await page.waitForFunction(() => getComputedStyle(document.getElementById('petBubble')).opacity === '1');
    await page.screenshot({ path: screenshotPath(`main-${theme}-bubble.png`) });
    await h.close();
  }
});

test('welcome: once per launch, with the pet name, not while the sheet is open', async (t) => {
  const h = await openMain(t, { bridge: true, clock: MORNING, state: { profile: { petName: '团子', name: '阿青' } } });
  const { page } = h;
  await page.clock.runFor(1000);
  const bubble = () => page.evaluate(() => ({
    visible: document.getElementById('petBubble').classList.contains('is-visible'),
    kicker: document.querySelector('.bubble-kicker')?.textContent,
    title: document.querySelector('.bubble-title')?.textContent,
    text: document.querySelector('.bubble-text')?.textContent,
    actions: [...document.querySelectorAll('[data-bubble-action]')].map((b) => [b.textContent, b.dataset.bubbleAction, b.classList.contains('is-primary')]),
  }));
  assert.deepEqual(await bubble(), {
    visible: true,
    kicker: 'A SMALL HELLO · 棠屿',
    title: '团子在呢。',
    text: '上午好，阿青。今天也慢慢来。 今天先挑一件最小的事，开始了就好。',
    actions: [['看看今天', 'now', true], ['先坐一会儿', 'dismiss', false]],
  });
  assert.deepEqual(JSON.parse(await page.evaluate(() => sessionStorage.getItem('mirvo.session.v2'))), { welcomed: true });
  await page.clock.runFor(9000);
  assert.equal((await bubble()).visible, false, 'hidden after 9 s');
  await page.reload();
  await page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted);
  await page.clock.runFor(2000);
  assert.equal((await bubble()).visible, false, 'a reload in the same launch does not greet again');

  // A new launch (fresh session) whose sheet is open at welcome time sets the flag and stays quiet.
  const second = await openMain(t, { bridge: true, clock: MORNING });
  await second.page.evaluate(() => { document.getElementById('settingsModal').hidden = false; });
  await second.page.clock.runFor(1000);
  assert.equal(await second.page.evaluate(() => document.getElementById('petBubble').classList.contains('is-visible')), false);
  assert.equal(await second.page.evaluate(() => sessionStorage.getItem('mirvo.session.v2')), '{"welcomed":true}');
});

test('clicking the small pet greets with hearts and a happy face, without switching tab', async (t) => {
  const h = await openMain(t, { bridge: false, clock: new Date('2026-03-10T19:00:00+08:00').getTime() });
  const { page } = h;
  await page.clock.runFor(1000); // past the welcome
  await page.evaluate(() => setPanelTab('chat'));
  await page.click('#petZone');
  const seen = await page.evaluate(() => ({
    tab: activePanelTab,
    hearts: [...document.querySelectorAll('#petHeartLayer .heart-particle')].map((e) => e.textContent),
    mood: document.getElementById('miniPet').dataset.mood,
    status: document.getElementById('panelPetStatus').textContent,
    title: document.querySelector('.bubble-title').textContent,
    text: document.querySelector('.bubble-text').textContent,
    actions: [...document.querySelectorAll('[data-bubble-action]')].map((b) => b.dataset.bubbleAction),
  }));
  assert.deepEqual(seen, {
    tab: 'chat', hearts: ['♥', '♡'], mood: 'happy', status: '开心', title: '我在呢。',
    text: '晚上好，小满。今天辛苦了。 想先做点什么？', actions: ['now', 'mood', 'dismiss'],
  });
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => document.getElementById('miniPet').dataset.mood), 'idle');
  await page.clock.runFor(600);
  assert.equal(await page.locator('#petHeartLayer .heart-particle').count(), 0, 'hearts leave after 1.6 s');
  await page.clock.runFor(6400);
  assert.equal(await page.evaluate(() => document.getElementById('petBubble').classList.contains('is-visible')), false);
  await page.evaluate(() => spawnHearts());
  assert.deepEqual(await page.$$eval('#petHeartLayer .heart-particle', (els) => els.map((e) => [e.textContent, e.style.animationDelay])),
    [['♥', '0s'], ['♡', '0.08s'], ['✦', '0.16s']]);
});

test('syncAlwaysOnTop always turns keep-above off, and never in the settings window', async (t) => {
  const h = await openMain(t, { bridge: true });
  await h.page.evaluate(() => syncAlwaysOnTop(true));
  await h.waitFor(() => h.windowCalls.some((c) => c.op === 'setAlwaysOnTop'));
  assert.deepEqual(h.windowCalls.filter((c) => c.op === 'setAlwaysOnTop').at(-1).args, false);
  const s = await openMain(t, { bridge: true, path: 'index.html?settings=1' });
  await s.page.evaluate(() => syncAlwaysOnTop(true));
  assert.equal(s.windowCalls.filter((c) => c.op === 'setAlwaysOnTop').length, 0);
});

test('reduced motion cuts the float, the bubble and the toasts to a blink', async (t) => {
  const h = await openMain(t, { bridge: false });
  await h.page.emulateMedia({ reducedMotion: 'reduce' });
  const seen = await h.page.evaluate(() => {
    toast('x');
    const s = (el) => getComputedStyle(el);
    return [
      s(document.getElementById('miniPet')).animationDuration,
      s(document.getElementById('miniPet')).animationIterationCount,
      s(document.getElementById('petBubble')).transitionDuration.split(', ')[0],
      s(document.querySelector('.toast')).animationDuration,
    ];
  });
  assert.deepEqual(seen, ['1e-06s', '1', '1e-06s', '1e-06s']);
});

test('a stored document with odd profile values starts with the fallbacks', async (t) => {
  const state = { profile: { theme: 'purple', petSize: 'abc', petName: '', solo: '', name: '', customImage: 'https://example.invalid/x.png' }, meta: { moodOverride: 'angry' } };
  const h = await openMain(t, { bridge: true, state, clock: MORNING });
  const seen = await h.page.evaluate(() => ({
    theme: document.body.dataset.petTheme,
    ink: getComputedStyle(document.body).getPropertyValue('--ink').trim(),
    scale: document.getElementById('petZone').style.getPropertyValue('--pet-scale'),
    name: document.getElementById('titlePetName').textContent,
    solo: document.getElementById('nowWhisper').textContent,
    mood: document.getElementById('miniPet').dataset.mood,
    custom: document.getElementById('customPetImage').hasAttribute('src'),
  }));
  assert.deepEqual(seen, {
    theme: 'purple', ink: '#30372f', scale: '1', name: '毛球', solo: '把今天过成一条舒服的线，不用很直。', mood: 'idle', custom: false,
  });
});
