// The sticky-note page in Chromium: with the fake desktop bridge, and as a plain browser page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, openPlain } from './harness.mjs';
import { screenshotPath } from './main-helpers.mjs';

const NOW = Date.parse('2026-03-10T10:00:00+08:00');
const KEY = 'mirvo.state.v1';
const OPEN = { width: 242, height: 294 };
const COLLAPSED = { width: 34, height: 112 };

const doc = (extra = {}) => ({
  profile: { theme: 'cream' },
  notes: [{ id: 'note_a', text: '早上写的', tag: '工作', pinned: false, createdAt: NOW - 3600000, updatedAt: NOW - 3600000 },
    { id: 'note_old', text: '昨天的', tag: '工作', pinned: false, createdAt: NOW - 86400000, updatedAt: NOW - 86400000 }],
  meta: { stickyCollapsed: false },
  ...extra,
});

function openSticky(t, { bridge = true, state, viewport = OPEN, ...options } = {}) {
  const localStorage = state === undefined ? {} : { [KEY]: state };
  const open = bridge ? openPage : openPlain;
  return open('sticky.html', { bridge, test: t, clock: NOW, viewport, localStorage, ...options });
}

const view = (page) => page.evaluate(() => ({
  collapsed: document.getElementById('stickyStage').classList.contains('is-collapsed'),
  arrow: document.getElementById('tapeArrow').textContent,
  label: document.getElementById('stickyTape').getAttribute('aria-label'),
  title: document.getElementById('stickyTape').title,
  inert: document.getElementById('stickyPaper').inert,
  meta: document.getElementById('stickyMeta').textContent,
  toast: document.getElementById('stickyToast').classList.contains('is-visible')
    ? document.getElementById('stickyToast').textContent : '',
  text: document.getElementById('stickyInput').value,
  theme: document.body.dataset.petTheme,
}));

const addEvents = (h) => h.pageEmitted('mirvo://sticky-add-note');
const collapsedEvents = (h) => h.pageEmitted('mirvo://sticky-collapsed');

const STORED_EVENT = 'mirvo://sticky-note-stored';

// Stands in for the main page inside the sticky page: every note sent is answered as stored.
const answerAsMain = (h) => h.page.evaluate((answer) => {
  const bridge = window.__MIRVO_BRIDGE__;
  return bridge.listen('mirvo://sticky-add-note', (e) => {
    bridge.emit(answer, { id: e.payload.note.id, stored: true, attempt: e.payload.attempt, source: 'win_main' });
  });
}, STORED_EVENT);

async function write(page, text) {
  await page.fill('#stickyInput', text);
}

test('start: the stored theme and collapsed flag, the host told at once, today\'s count', async (t) => {
  const h = await openSticky(t, { state: doc({ profile: { theme: 'night' }, meta: { stickyCollapsed: true } }) });
  await h.waitFor(() => h.invocations.length === 1);
  assert.deepEqual(h.invocations, [{ command: 'set_sticky_collapsed', args: { collapsed: true } }]);
  assert.deepEqual(await view(h.page), { collapsed: true, arrow: '‹', label: '展开便签', title: '展开便签', inert: true,
    meta: '今天第 1 条', toast: '', text: '', theme: 'night' });
  await h.page.clock.runFor(300);
  assert.equal(await h.page.evaluate(() => document.activeElement.id), '', 'a collapsed note takes no focus');

  const fresh = await openSticky(t, { state: '{broken' });
  assert.deepEqual(await view(fresh.page), { collapsed: false, arrow: '›', label: '收起便签', title: '收起便签', inert: false,
    meta: '贴在侧边', toast: '', text: '', theme: 'cream' });
  await fresh.page.clock.runFor(260);
  assert.equal(await fresh.page.evaluate(() => document.activeElement.id), 'stickyInput');
});

test('saving: trimmed, cut at 600, the chosen tag, Ctrl+Enter, and the count rises before any broadcast', async (t) => {
  const h = await openSticky(t, { state: doc() });
  const { page } = h;
  await answerAsMain(h);
  await write(page, '   ');
  await page.click('#stickySave');
  assert.equal((await view(page)).toast, '先写一句再贴上去');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'stickyInput');
  assert.deepEqual(await addEvents(h), []);

  await page.click('[data-sticky-tag="灵感"]');
  await page.evaluate((text) => { document.getElementById('stickyInput').value = text; }, `  ${'记'.repeat(650)}  `);
  await page.click('#stickySave');
  await h.waitFor(async () => (await view(page)).text === '');
  const [first] = await addEvents(h);
  assert.equal(first.payload.note.text, '记'.repeat(600));
  assert.match(first.payload.note.id, /^note_[0-9a-z]+$/);
  assert.equal(first.payload.note.id.length, 'note_'.length + NOW.toString(36).length + 4);
  assert.deepEqual({ ...first.payload.note, id: '', text: '' },
    { id: '', text: '', tag: '灵感', pinned: false, createdAt: NOW, updatedAt: NOW });
  assert.equal(first.payload.collapsed, false);
  assert.match(first.payload.source, /^sticky_[0-9a-z]+$/);
  assert.deepEqual(await view(page), { collapsed: false, arrow: '›', label: '收起便签', title: '收起便签', inert: false,
    meta: '今天第 2 条', toast: '贴好了，已经收进便签页', text: '', theme: 'cream' });

  // Ctrl+Enter saves; the tag stays chosen; the third note of the day reads 3 at once.
  await page.click('#stickyInput');
  await page.keyboard.type(' 第三条 ');
  await page.keyboard.press('Control+Enter');
  await h.waitFor(async () => (await addEvents(h)).length === 2);
  const second = (await addEvents(h))[1].payload.note;
  assert.deepEqual([second.text, second.tag], ['第三条', '灵感']);
  await h.waitFor(async () => (await view(page)).meta === '今天第 3 条');
  assert.notEqual(second.id, first.payload.note.id);
  const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), KEY));
  assert.equal(stored.notes.length, 2, 'inside the desktop the page never writes the document');
  await page.clock.runFor(1800);
  assert.equal((await view(page)).toast, '', 'the toast hides after 1.8 s');
});

test('a note leaves the text area only once the main page stored it; otherwise the text stays and the strip says so', async (t) => {
  const h = await openSticky(t, { state: doc() });
  const { page } = h;
  await page.evaluate(() => {
    const bridge = window.__MIRVO_BRIDGE__;
    window.__answers = [];
    bridge.emit = (event, payload) => new Promise((resolve, reject) => { window.__answers.push({ event, payload, resolve, reject }); });
  });
  const sent = () => page.evaluate(() => window.__answers.map((a) => a.payload.note.id));
  const attempt = (i) => page.evaluate((at) => window.__answers[at].payload.attempt, i);
  const kept = async () => view(page).then((v) => [v.text, v.toast, v.meta]);
  const failed = ['别丢了', '没有贴上，文字还在，请再试一次', '今天第 1 条'];
  await write(page, '别丢了');
  await page.click('#stickySave');
  await page.click('#stickySave');
  assert.equal((await sent()).length, 1, 'a second press while handing over sends nothing');
  assert.deepEqual(await kept(), ['别丢了', '', '今天第 1 条']);

  // The event cannot be sent.
  await page.evaluate(() => window.__answers[0].reject('event bus closed'));
  await h.waitFor(async () => (await view(page)).toast !== '');
  assert.deepEqual(await kept(), failed);
  assert.ok(h.warnings.some((w) => w.startsWith('Mirvo sticky: could not emit event')), h.warnings.join('\n'));

  // The host took the event, but the main page answers that it could not store the note.
  await page.click('#stickySave');
  await page.evaluate(() => window.__answers[1].resolve(null));
  const [first, second] = await sent();
  assert.equal(second, first, 'the same note goes again');
  await h.emitHost(STORED_EVENT, { id: 'note_other', stored: true, attempt: await attempt(1), source: 'win_main' });
  assert.deepEqual((await kept()).slice(0, 1), ['别丢了'], 'an answer about another note changes nothing');
  await h.emitHost(STORED_EVENT, { id: second, stored: false, attempt: await attempt(1), source: 'win_main' });
  await h.waitFor(async () => (await view(page)).toast === failed[1]);
  assert.deepEqual(await kept(), failed);

  // No answer at all (no main page): the strip gives up after five seconds, the text stays.
  await page.clock.runFor(2000);
  await page.click('#stickySave');
  await page.evaluate(() => window.__answers[2].resolve(null));
  await page.clock.runFor(4900);
  assert.deepEqual(await kept(), ['别丢了', '', '今天第 1 条'], 'still waiting');
  await page.clock.runFor(100);
  await h.waitFor(async () => (await view(page)).toast === failed[1]);
  assert.deepEqual(await kept(), failed);

  // The main page stored it after all: its late answer clears the text.
  await h.emitHost(STORED_EVENT, { id: (await sent())[2], stored: true, attempt: await attempt(2), source: 'win_main' });
  assert.deepEqual(await kept(), ['', '贴好了，已经收进便签页', '今天第 2 条']);
  assert.equal(new Set(await sent()).size, 1, 'one note, sent three times');

  // A stored answer in time clears the text; a changed text is a new note.
  await write(page, '第二条');
  await page.click('#stickySave');
  await page.evaluate(() => window.__answers[3].resolve(null));
  const third = (await sent())[3];
  assert.notEqual(third, first);
  await h.emitHost(STORED_EVENT, { id: third, stored: true, attempt: await attempt(3), source: 'win_main' });
  await h.waitFor(async () => (await view(page)).text === '');
  assert.deepEqual(await kept(), ['', '贴好了，已经收进便签页', '今天第 3 条']);
});

test('an edited retry is settled only by its own answer: a late answer of the first send neither settles nor clears it', async (t) => {
  const h = await openSticky(t, { state: doc() });
  const { page } = h;
  const sends = async () => (await addEvents(h)).map((e) => e.payload);
  const kept = async () => view(page).then((v) => [v.text, v.toast, v.meta]);
  const NOT_STUCK = '没有贴上，文字还在，请再试一次';
  await write(page, '初稿');
  await page.click('#stickySave');
  await page.clock.runFor(5000);
  await h.waitFor(async () => (await view(page)).toast === NOT_STUCK);
  await write(page, '改过的稿');
  await page.click('#stickySave');
  const [first, second] = await sends();
  assert.equal(second.note.id, first.note.id, 'the edit keeps the id');
  assert.deepEqual([first.note.text, second.note.text], ['初稿', '改过的稿']);

  // The first send's late answer (and a document holding the first text) while the retry waits.
  const answer = (payload, stored = true) => h.emitHost(STORED_EVENT,
    { id: payload.note.id, stored, attempt: payload.attempt, source: 'win_main' });
  await answer(first);
  const withFirst = doc({ notes: [{ ...first.note }, ...doc().notes] });
  await h.emitHost('mirvo:state', { json: JSON.stringify(withFirst), source: 'win_main' });
  await h.emitHost(STORED_EVENT, { id: first.note.id, stored: true, attempt: 'sticky_other_1', source: 'win_main' });
  assert.deepEqual((await kept()).slice(0, 2), ['改过的稿', NOT_STUCK], 'the retry still waits, its text stays');
  assert.ok(typeof first.attempt === 'string' && first.attempt && typeof second.attempt === 'string' && second.attempt
    && first.attempt !== second.attempt, 'each send carries its own token');

  // The retry gets no answer in time; a late answer of the first send then keeps nothing either.
  await page.clock.runFor(5000);
  await h.waitFor(async () => (await view(page)).toast === NOT_STUCK);
  await page.clock.runFor(1800);
  await answer(first);
  await h.emitHost('mirvo:state', { json: JSON.stringify(withFirst), source: 'win_main' });
  assert.deepEqual((await kept()).slice(0, 2), ['改过的稿', ''], 'the edited text is not taken as stored');

  // The retry's own late answer keeps it.
  await answer(second);
  assert.deepEqual(await kept(), ['', '贴好了，已经收进便签页', '今天第 2 条']);
});

// The real main page and the strip beside it, both listening.
async function withRealMain(t) {
  const main = await openPage('index.html', { bridge: true, test: t, clock: NOW });
  await main.waitForListener('mirvo://sticky-add-note');
  await main.page.clock.runFor(3000);
  const sticky = await main.openSecond('sticky.html', { viewport: OPEN });
  await sticky.waitForListener(STORED_EVENT);
  return { main, sticky, page: sticky.page };
}

test('with the real main page: a note it cannot store stays in the strip, and a retry stores it once', async (t) => {
  const { main, sticky, page } = await withRealMain(t);
  const storedTexts = async () => JSON.parse(await main.page.evaluate((k) => localStorage.getItem(k), KEY)).notes
    .map((n) => n.text).filter((x) => x === '存一次');
  main.expectErrors = [];
  await main.page.evaluate(() => {
    window.__setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); };
  });
  await write(page, '存一次');
  await page.click('#stickySave');
  await sticky.waitFor(async () => (await view(page)).toast !== '');
  assert.deepEqual(await view(page).then((v) => [v.text, v.toast]), ['存一次', '没有贴上，文字还在，请再试一次']);
  assert.equal(await main.page.evaluate(() => S.notes.some((n) => n.text === '存一次')), false, 'not kept in memory either');
  assert.doesNotMatch(await main.page.textContent('#toastStack'), /便签贴好了/);

  await main.page.evaluate(() => { Storage.prototype.setItem = window.__setItem; });
  await page.click('#stickySave');
  await sticky.waitFor(async () => (await view(page)).text === '');
  assert.equal((await view(page)).toast, '贴好了，已经收进便签页');
  assert.deepEqual(await storedTexts(), ['存一次']);
  assert.equal(await main.page.evaluate(() => S.notes.filter((n) => n.text === '存一次').length), 1);
  await main.page.waitForFunction(() => document.getElementById('toastStack').textContent.includes('便签贴好了。'));
});

// The strip beside the real main page, which takes a note only when the test lets it
// (`release(i)` hands it the i-th send it held): the first text was sent, the strip gave up
// waiting, and the text is edited.
async function withFirstSendHeld(t) {
  const real = await withRealMain(t);
  const { main, sticky, page } = real;
  real.notes = () => main.page.evaluate(() => S.notes.filter((n) => /稿/.test(n.text)).map((n) => [n.id, n.text]));
  real.release = (i) => main.page.evaluate((at) => {
    addStickyNoteFromWindow = window.__takeNote;
    addStickyNoteFromWindow(window.__held[at]);
  }, i);
  await main.page.evaluate(() => {
    window.__takeNote = addStickyNoteFromWindow;
    window.__held = [];
    addStickyNoteFromWindow = (payload) => { window.__held.push(payload); return false; };
  });
  await write(page, '初稿');
  await page.click('#stickySave');
  await main.page.waitForFunction(() => window.__held.length === 1);
  await page.clock.runFor(5000);
  await sticky.waitFor(async () => (await view(page)).toast === '没有贴上，文字还在，请再试一次');
  await write(page, '改过的稿');
  return real;
}

test('with the real main page: an edited retry after a late answer stores one note, with the newer text', async (t) => {
  const { main, sticky, page, notes, release } = await withFirstSendHeld(t);
  await release(0);
  await sticky.waitFor(async () => (await view(page)).toast === '贴好了，已经收进便签页');
  assert.equal((await view(page)).text, '改过的稿', 'the edit stays in the strip');
  const [[id]] = await notes();

  await page.click('#stickySave');
  await sticky.waitFor(async () => (await view(page)).text === '');
  assert.deepEqual(await notes(), [[id, '改过的稿']], 'one note under the first id, with the newer text');
  const stored = JSON.parse(await main.page.evaluate((k) => localStorage.getItem(k), KEY)).notes.filter((n) => /稿/.test(n.text));
  assert.deepEqual(stored.map((n) => [n.id, n.text]), [[id, '改过的稿']]);
});

test('with the real main page: the first send stored late does not settle the edited retry; the retry\'s answer does', async (t) => {
  const { main, sticky, page, notes, release } = await withFirstSendHeld(t);
  await page.click('#stickySave');
  await main.page.waitForFunction(() => window.__held.length === 2);

  // The first send is stored now; its answer and the broadcast document reach the strip while
  // the edited retry waits.
  await release(0);
  await page.clock.runFor(200);
  await sticky.delivered();
  const [[id, text]] = await notes();
  assert.equal(text, '初稿');
  assert.equal((await view(page)).text, '改过的稿', 'the retry is not taken as stored');
  assert.notEqual((await view(page)).toast, '贴好了，已经收进便签页');

  await release(1);
  await sticky.waitFor(async () => (await view(page)).text === '');
  assert.equal((await view(page)).toast, '贴好了，已经收进便签页');
  assert.deepEqual(await notes(), [[id, '改过的稿']], 'one note under the first id, with the newer text');
});

test('the tab flips the state each click, tells the host and the main page; Escape only collapses and keeps the text', async (t) => {
  const h = await openSticky(t, { state: doc() });
  const { page } = h;
  await h.waitFor(() => h.invocations.length === 1);
  for (const want of [true, false, true]) {
    const before = h.invocations.length;
    await page.click('#stickyTape');
    await h.waitFor(() => h.invocations.length === before + 1);
    assert.deepEqual(h.invocations.at(-1), { command: 'set_sticky_collapsed', args: { collapsed: want } });
    assert.equal((await collapsedEvents(h)).at(-1).payload.collapsed, want);
    assert.equal((await view(page)).collapsed, want);
  }
  await page.click('#stickyTape');
  await page.clock.runFor(180);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'stickyInput', 'an opened note takes the focus');
  await page.keyboard.type('还没写完');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  const v = await view(page);
  assert.deepEqual([v.collapsed, v.text], [true, '还没写完']);
  assert.deepEqual((await collapsedEvents(h)).slice(-2).map((e) => e.payload.collapsed), [false, true]);
  assert.deepEqual(await addEvents(h), [], 'Escape sends no note');
  await page.click('#stickyTape');
  assert.equal((await view(page)).text, '还没写完');
});

test('later documents change the theme and the count, never the collapsed state; its own broadcast is ignored', async (t) => {
  const h = await openSticky(t, { state: doc() });
  const { page } = h;
  const later = doc({ profile: { theme: 'peach' }, meta: { stickyCollapsed: true },
    notes: [{ id: 'n1', createdAt: NOW }, { id: 'n2', createdAt: NOW }, { id: 'n3', updatedAt: NOW }] });
  await h.emitHost('mirvo:state', { json: JSON.stringify(later), source: 'win_other' });
  let v = await view(page);
  assert.deepEqual([v.collapsed, v.theme, v.meta], [false, 'peach', '今天第 3 条']);
  await h.emitHost('mirvo:state', { json: 'not json', source: 'win_other' });
  await h.emitHost('mirvo:state', { source: 'win_other' });
  // The storage notification brings documents too.
  await page.evaluate(([key, json]) => {
    window.dispatchEvent(new StorageEvent('storage', { key, newValue: json }));
  }, [KEY, JSON.stringify(doc({ profile: { theme: '' }, meta: { stickyCollapsed: true }, notes: [] }))]);
  v = await view(page);
  assert.deepEqual([v.collapsed, v.theme, v.meta], [false, 'cream', '贴在侧边']);
  // A document carrying this page's own source is ignored.
  await page.click('#stickyTape');
  const own = (await collapsedEvents(h)).at(-1).payload.source;
  await h.emitHost('mirvo:state', { json: JSON.stringify(doc({ profile: { theme: 'mint' } })), source: own });
  assert.equal((await view(page)).theme, 'cream');
});

test('in a plain browser: no document, a stored one, a full storage, and the collapsed flag stored by the page', async (t) => {
  const none = await openSticky(t, { bridge: false });
  await write(none.page, '没有主窗口');
  await none.page.click('#stickySave');
  assert.deepEqual(await view(none.page).then((v) => [v.toast, v.text]), ['先打开棠屿主窗口再来贴', '没有主窗口']);
  assert.equal(await none.page.evaluate((k) => localStorage.getItem(k), KEY), null);

  const many = Array.from({ length: 300 }, (_, i) => ({ id: `note_${i}`, text: `${i}`, createdAt: 1 }));
  const h = await openSticky(t, { bridge: false, state: doc({ notes: many, myField: 1 }) });
  const { page } = h;
  await page.click('[data-sticky-tag="生活"]');
  await write(page, ' 浏览器里贴的 ');
  await page.click('#stickySave');
  let stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), KEY));
  assert.deepEqual([stored.notes.length, stored.notes[0].text, stored.notes[0].tag, stored.notes[299].id, stored.myField,
    stored.meta.stickyCollapsed], [300, '浏览器里贴的', '生活', 'note_298', 1, false]);
  assert.deepEqual(await view(page).then((v) => [v.toast, v.text, v.meta]), ['贴好了，已经收进便签页', '', '今天第 1 条']);

  await page.click('#stickyTape');
  stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), KEY));
  assert.equal(stored.meta.stickyCollapsed, true);
  await page.click('#stickyTape');

  await page.evaluate(() => {
    window.__setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); };
  });
  await write(page, '存不下');
  await page.click('#stickySave');
  assert.deepEqual(await view(page).then((v) => [v.toast, v.text]), ['没有贴好，请检查本地存储', '存不下']);
  assert.ok(h.warnings.some((w) => w.startsWith('Mirvo sticky: could not save state')));
  // The room comes back: the retry stores the note once.
  await page.evaluate(() => { Storage.prototype.setItem = window.__setItem; });
  await page.click('#stickySave');
  stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), KEY));
  assert.deepEqual(stored.notes.filter((n) => n.text === '存不下').length, 1);
  assert.deepEqual(await view(page).then((v) => [v.toast, v.text]), ['贴好了，已经收进便签页', '']);
});

test('four palettes, open and collapsed: screenshots', async (t) => {
  for (const theme of ['cream', 'mint', 'peach', 'night']) {
    const open = await openSticky(t, { state: doc({ profile: { theme } }) });
    await write(open.page, '下午三点前把周报发出去');
    await open.page.clock.runFor(1000);
    await open.page.screenshot({ path: screenshotPath(`sticky-open-${theme}.png`), omitBackground: true });
    const shut = await openSticky(t, { state: doc({ profile: { theme }, meta: { stickyCollapsed: true } }), viewport: COLLAPSED });
    await shut.page.clock.runFor(1000);
    await shut.page.screenshot({ path: screenshotPath(`sticky-collapsed-${theme}.png`), omitBackground: true });
    // The tab sits at the window's right edge in both states, 126 px down when open.
    // CSS transitions run on real time, not on the test's clock: measure once they are over.
    const tab = (page) => page.evaluate(async () => {
      await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
      const r = document.getElementById('stickyTape').getBoundingClientRect();
      return [window.innerWidth - r.right, r.top, r.width, r.height];
    });
    assert.deepEqual(await tab(open.page), [0, 126, 30, 112], theme);
    assert.deepEqual(await tab(shut.page), [0, 0, 30, 112], theme);
  }
});
