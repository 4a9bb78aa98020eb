// Cross-window synchronisation with two real tabs of one origin in one Chromium
// context: shared localStorage (storage events between them) and the fake bridge
// carrying "mirvo:state" from one page to every page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, openPlain } from './harness.mjs';

const NOW = Date.parse('2026-04-02T10:00:00+08:00');
const KEY = 'mirvo.state.v1';

// Records every snapshot a page is handed and the shell calls made after it.
function installSpies(page) {
  return page.evaluate(() => {
    window.__applied = [];
    window.__calls = [];
    const apply = applyStateSnapshot;
    applyStateSnapshot = (raw, source) => {
      const replaced = apply(raw, source);
      window.__applied.push({ source, replaced });
      return replaced;
    };
    for (const name of ['renderAll', 'renderMood', 'setPanelTab', 'syncAlwaysOnTop', 'updateChatModeIndicator',
      'syncSettingsUI', 'applyMood', 'renderNotes', 'toast', 'setTransientMood']) {
      const fn = typeof window[name] === 'function' ? window[name] : () => {};
      window[name] = (...args) => { window.__calls.push(name); return fn(...args); };
    }
    window.__mirvoFakeEmitted.length = 0;
  });
}

async function twoPages(t, second = 'index.html') {
  const a = await openPage('index.html', { bridge: true, test: t, clock: NOW, pauseClock: true });
  const b = await a.openSecond(second);
  await a.waitForListener('mirvo:state');
  await b.waitForListener('mirvo:state');
  // The clock stands still between the steps of a test; let both start-ups pass.
  await a.page.clock.runFor(3000);
  await a.delivered();
  await a.page.clock.runFor(100); // the snapshot guard of those deliveries runs out
  await installSpies(a.page);
  await installSpies(b.page);
  return [a, b];
}

const applied = (h) => h.page.evaluate(() => window.__applied);
const calls = (h) => h.page.evaluate(() => window.__calls);

test('three saves 50 ms apart give one broadcast, 140 ms after the last, with its text', async (t) => {
  const [a, b] = await twoPages(t);
  const save = (name) => a.page.evaluate((n) => { S.profile.name = n; return saveState(); }, name);
  await save('一');
  await a.page.clock.runFor(50);
  await save('二');
  await a.page.clock.runFor(50);
  await save('三');
  // Storage events cross to the other tab on their own schedule: wait for all three
  // before the broadcast, so the order of the two ways in does not depend on the load.
  await b.waitFor(async () => (await applied(b)).filter((x) => x.source === 'local-storage').length === 3);
  await a.page.clock.runFor(139);
  assert.deepEqual(await a.pageEmitted('mirvo:state'), []);
  await a.page.clock.runFor(1);
  const sent = await a.pageEmitted('mirvo:state');
  const stored = await a.page.evaluate((k) => localStorage.getItem(k), KEY);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].payload.json, stored);
  assert.equal(JSON.parse(sent[0].payload.json).profile.name, '三');
  const windowId = await a.page.evaluate(() => WINDOW_ID);
  assert.equal(sent[0].payload.source, windowId);

  // The other page takes it (by storage change at once, then by the event); the sender ignores its own.
  await b.waitFor(async () => (await applied(b)).some((x) => x.source === windowId && x.replaced));
  await a.waitFor(async () => (await applied(a)).some((x) => x.source === windowId));
  assert.equal(await b.page.evaluate(() => S.profile.name), '三');
  assert.ok((await applied(b)).some((x) => x.source === 'local-storage' && x.replaced));
  assert.deepEqual((await applied(a)).map((x) => x.replaced), [false]);

  // No echo: applying never saves, so nothing more is stored or sent by either page.
  await a.page.clock.runFor(2000);
  assert.deepEqual(await b.pageEmitted('mirvo:state'), []);
  assert.equal((await a.pageEmitted('mirvo:state')).length, 1);
  assert.equal(await a.page.evaluate((k) => localStorage.getItem(k), KEY), stored);
});

test('the 20 ms guard drops a second snapshot; bad snapshots leave the document as it was', async (t) => {
  const [, b] = await twoPages(t);
  const snap = (name, source) => b.page.evaluate(([n, src]) =>
    [applyStateSnapshot(JSON.stringify({ ...S, profile: { ...S.profile, name: n } }), src === 'self' ? WINDOW_ID : src), S.profile.name],
  [name, source]);
  const got = [await snap('甲', 'x')];
  await b.page.clock.runFor(10);
  got.push(await snap('乙', 'y'));
  await b.page.clock.runFor(15);
  got.push(await snap('乙', 'y'));
  await b.page.clock.runFor(25);
  got.push(await b.page.evaluate(() => applyStateSnapshot('', 'z')), await snap('丙', 'self'));
  assert.deepEqual(got, [[true, '甲'], [false, '甲'], [true, '乙'], false, [false, '乙']]);

  for (const raw of ['{', 'null', '42', '[]', '"text"']) {
    const before = await b.page.evaluate(() => { applyingExternalState = false; window.__keep = S; return JSON.stringify(S); });
    const result = await b.page.evaluate((r) => [applyStateSnapshot(r, 'other'), S === window.__keep], raw);
    assert.deepEqual(result, [false, true], raw);
    assert.equal(await b.page.evaluate(() => JSON.stringify(S)), before);
  }
  assert.ok(b.warnings.some((w) => w.startsWith('Mirvo: could not apply state from another window')));

  // Removing the stored text (a reset) is not a snapshot.
  const count = (await applied(b)).length;
  await b.page.evaluate(() => { applyingExternalState = false; });
  await b.page.evaluate((k) => localStorage.removeItem(k), KEY);
  await b.page.evaluate((k) => { handleExternalState(new StorageEvent('storage', { key: k, newValue: null })); handleExternalState(new StorageEvent('storage', { key: 'other', newValue: '{}' })); }, KEY);
  assert.equal((await applied(b)).length, count);
}, { timeout: 60000 });

test('mergeChats unites by time, role and the first 60 characters', async (t) => {
  const h = await openPlain('index.html', { test: t, clock: NOW });
  const long = 'x'.repeat(60);
  const cases = [
    ['same identity, different endings: the local line stays',
      [{ role: 'user', text: `${long}本地`, ts: 5 }], [{ role: 'user', text: `${long}外面`, ts: 5 }],
      [{ role: 'user', text: `${long}本地`, ts: 5 }]],
    ['sorted by time, equal times in first-seen order (external first)',
      [{ role: 'pet', text: 'L', ts: 2 }, { role: 'user', text: 'L0', ts: 1 }], [{ role: 'user', text: 'E', ts: 2 }, { role: 'pet', text: 'E3', ts: 3 }],
      [{ role: 'user', text: 'L0', ts: 1 }, { role: 'user', text: 'E', ts: 2 }, { role: 'pet', text: 'L', ts: 2 }, { role: 'pet', text: 'E3', ts: 3 }]],
    ['a missing or non-numeric time counts as 0',
      [{ role: 'user', text: 'b', ts: 'soon' }], [{ role: 'user', text: 'a', ts: 7 }, { role: 'pet', text: 'c' }],
      [{ role: 'pet', text: 'c' }, { role: 'user', text: 'b', ts: 'soon' }, { role: 'user', text: 'a', ts: 7 }]],
    ['not lists and empty entries count as nothing', null, [null, 0, '', { role: 'user', text: 'only', ts: 1 }],
      [{ role: 'user', text: 'only', ts: 1 }]],
    ['both missing', undefined, 'x', []],
  ];
  const got = await h.page.evaluate((rows) => rows.map(([, local, external]) => mergeChats(local, external)), cases);
  cases.forEach(([what, , , want], i) => assert.deepEqual(got[i], want, what));

  const many = await h.page.evaluate(() => {
    const local = Array.from({ length: 60 }, (_, i) => ({ role: 'user', text: `L${i}`, ts: i * 2 }));
    const external = Array.from({ length: 60 }, (_, i) => ({ role: 'pet', text: `E${i}`, ts: i * 2 + 1 }));
    const out = mergeChats(local, external);
    return [out.length, out[0].text, out[79].text];
  });
  assert.deepEqual(many, [80, 'L20', 'E59']);
});

test('a snapshot unites the chat lines; the united list is stored at the next save', async (t) => {
  const [a, b] = await twoPages(t);
  await b.page.evaluate(() => { S.chats.push({ role: 'user', text: '只在这边', ts: Date.now() - 10 }); });
  await a.page.evaluate(() => { S.chats.push({ role: 'pet', text: '那边的新话', ts: Date.now() - 20 }); saveState(); });
  await b.waitFor(async () => (await b.page.evaluate(() => S.chats.map((c) => c.text))).includes('那边的新话'));
  assert.deepEqual((await b.page.evaluate(() => S.chats.map((c) => c.text))).slice(-2), ['那边的新话', '只在这边']);
  await b.page.evaluate(() => saveState());
  const stored = JSON.parse(await b.page.evaluate((k) => localStorage.getItem(k), KEY));
  assert.deepEqual(stored.chats.slice(-2).map((c) => c.text), ['那边的新话', '只在这边']);
});

test('with the chat tab open, a snapshot with the same chats re-renders nothing; a new line re-renders', async (t) => {
  const [a, b] = await twoPages(t);
  await b.page.evaluate(() => { setPanelTab('chat'); window.__calls.length = 0; });
  await a.page.evaluate(() => { S.profile.city = '宁波'; saveState(); });
  await b.waitFor(async () => (await b.page.evaluate(() => S.profile.city)) === '宁波');
  let seen = await calls(b);
  assert.ok(seen.includes('updateChatModeIndicator') && seen.includes('syncAlwaysOnTop'), seen.join());
  assert.ok(!seen.includes('renderAll'), seen.join());

  await b.page.clock.runFor(50);
  await b.page.evaluate(() => { window.__calls.length = 0; });
  await a.page.evaluate(() => { S.chats.push({ role: 'user', text: '新的一句', ts: Date.now() }); saveState(); });
  await b.waitFor(async () => (await b.page.evaluate(() => S.chats.some((c) => c.text === '新的一句'))));
  seen = await calls(b);
  assert.ok(seen.includes('renderAll') && seen.includes('setPanelTab'), seen.join());
  assert.equal(await b.page.evaluate(() => activePanelTab), 'chat');
});

test('the settings page refreshes its controls on a snapshot and takes no sticky events', async (t) => {
  const [a, settings] = await twoPages(t, 'index.html?settings=1');
  assert.equal(await settings.listenerCount('mirvo://sticky-add-note'), 0);
  assert.equal(await settings.listenerCount('mirvo://sticky-collapsed'), 0);
  assert.equal(await a.listenerCount('mirvo://sticky-add-note'), 1);
  await a.page.evaluate(() => { S.profile.petName = '团子'; saveState(); });
  await a.page.clock.runFor(140);
  await settings.waitFor(async () => (await settings.page.evaluate(() => S.profile.petName)) === '团子');
  const seen = await calls(settings);
  assert.ok(seen.includes('syncSettingsUI') && seen.includes('applyMood'), seen.join());
  assert.ok(!seen.includes('renderAll'), seen.join());
  assert.equal(await settings.page.evaluate(() => addStickyNoteFromWindow({ note: { id: 'n', text: 'x' } })), false);
});

test('sticky notes and the collapsed flag reach the main page', async (t) => {
  const [a] = await twoPages(t);
  const note = (fields) => a.emitHost('mirvo://sticky-add-note', { note: fields, collapsed: false, source: 'sticky_x' });
  const notes = () => a.page.evaluate(() => S.notes.map((n) => ({ ...n })));
  const start = (await notes()).length;

  await note({ id: 'note_s1', text: '  贴一张  ', tag: '生活', pinned: 1, createdAt: NOW - 5000, updatedAt: 0 });
  let list = await notes();
  assert.deepEqual(list[0], { id: 'note_s1', text: '贴一张', tag: '生活', pinned: true, createdAt: NOW - 5000, updatedAt: list[0].updatedAt });
  assert.ok(Math.abs(list[0].updatedAt - NOW) < 60000, 'a zero time becomes now');

  const rows = [
    // [what, note, expected change of the list length, check of the front note]
    ['duplicate id is ignored', { id: 'note_s1', text: 'again' }, 0, (n) => n.text === '贴一张'],
    ['700 characters keep the first 600 after trimming', { id: 'note_long', text: ` ${'长'.repeat(700)}` }, 1, (n) => n.text === '长'.repeat(600)],
    ['a cut never leaves half an emoji', { id: 'note_emoji', text: `${'a'.repeat(599)}😀` }, 1, (n) => n.text === 'a'.repeat(599)],
    ['an unknown tag is "工作"', { id: 'note_tag', text: 't', tag: '杂项' }, 1, (n) => n.tag === '工作'],
    ['blank text is ignored', { id: 'note_blank', text: '   ' }, 0, (n) => n.id === 'note_tag'],
    ['a missing id gets a new one', { text: 'no id' }, 1, (n) => /^note_[0-9a-z]{13,}$/.test(n.id)],
  ];
  for (const [what, fields, grow, check] of rows) {
    const before = (await notes()).length;
    await note(fields);
    list = await notes();
    assert.equal(list.length - before, grow, what);
    assert.ok(check(list[0]), what);
  }
  assert.equal(list.length, start + 5);
  assert.equal(await a.page.evaluate(() => S.notes.length), JSON.parse(await a.page.evaluate((k) => localStorage.getItem(k), KEY)).notes.length);
  assert.ok((await calls(a)).includes('toast'));

  // The 301st note is added in front and no older note is lost.
  await a.page.evaluate(() => {
    S.notes = Array.from({ length: 300 }, (_, i) => ({ id: `note_old${i}`, text: `旧${i}`, tag: '工作', pinned: false, createdAt: 1, updatedAt: 1 }));
    saveState();
  });
  await note({ id: 'note_new', text: '第三百零一条' });
  list = await notes();
  assert.deepEqual([list.length, list[0].id, list[300].id], [301, 'note_new', 'note_old299']);

  await a.page.clock.runFor(1000);
  await a.page.evaluate(() => { window.__mirvoFakeEmitted.length = 0; });
  await a.emitHost('mirvo://sticky-collapsed', { collapsed: true, source: 'sticky_x' });
  assert.equal(JSON.parse(await a.page.evaluate((k) => localStorage.getItem(k), KEY)).meta.stickyCollapsed, true);
  await a.page.clock.runFor(140);
  const [sent] = await a.pageEmitted('mirvo:state');
  assert.equal(JSON.parse(sent.payload.json).meta.stickyCollapsed, true);
  await a.emitHost('mirvo://sticky-collapsed', { source: 'sticky_x' });
  assert.equal(await a.page.evaluate(() => S.meta.stickyCollapsed), false);
});

test('a renderer that throws skips none of the other steps of the sticky intake', async (t) => {
  const [a] = await twoPages(t);
  a.expectErrors = [/Mirvo: renderNotes failed/];
  await a.page.evaluate(() => { window.renderNotes = () => { throw new Error('broken view'); }; });
  await a.emitHost('mirvo://sticky-add-note', { note: { id: 'note_guard', text: '还是贴上了' }, collapsed: false, source: 'sticky_x' });
  const seen = await a.page.evaluate(() => ({
    front: S.notes[0].id,
    steps: window.__calls.filter((c) => ['setTransientMood', 'toast'].includes(c)),
    toast: document.getElementById('toastStack').textContent,
  }));
  assert.deepEqual(seen, { front: 'note_guard', steps: ['setTransientMood', 'toast'], toast: '便签贴好了。' });
  assert.equal(JSON.parse(await a.page.evaluate((k) => localStorage.getItem(k), KEY)).notes[0].id, 'note_guard');
  assert.ok(a.errors.some((e) => e.includes('Mirvo: renderNotes failed')));
});

test('a plain browser page neither broadcasts nor subscribes, and still follows storage changes', async (t) => {
  const a = await openPlain('index.html', { test: t, clock: NOW, pauseClock: true });
  const b = await a.openSecond('index.html');
  await a.page.clock.runFor(3000);
  await b.page.evaluate(() => { S.profile.name = '浏览器里'; saveState(); });
  await a.waitFor(async () => (await a.page.evaluate(() => S.profile.name)) === '浏览器里');
  assert.equal(await a.page.evaluate(() => broadcastTimer), null);
});
