// A stored text that cannot be used as the document: it is kept in IndexedDB before start-up
// writes the seed document, and when it cannot be kept it is left where it is and the page
// runs on the seed document in memory. Run in the real main page in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPlain } from './harness.mjs';

const TZ = 'Europe/Berlin';
const NOW = Date.parse('2026-04-02T10:00:00+02:00');
const KEY = 'mirvo.state.v1';
const LEGACY = 'mirvo.state.v1.unreadable';
const KEPT_TOAST = '本地数据读不出来，已另存一份副本，先从初始数据开始。';
const HELD_TOAST = '本地保存的数据读不出来，已原样保留，没有覆盖；这次的改动只在内存里。';
// A 2 MiB image file as the settings sheet stores it.
const IMAGE_CHARS = 'data:image/png;base64,'.length + 4 * Math.ceil(2 * 1024 * 1024 / 3);

// A document of about `n` characters whose notes hold Chinese text, cut off at n characters:
// what a write that stopped half-way leaves behind.
function truncatedDocument(n) {
  const line = '今天把最要紧的那件事写下来，慢慢做完。';
  const notes = [];
  let size = 0;
  for (let i = 0; size < n; i += 1) {
    const text = `${i}:${line.repeat(40)}`;
    notes.push({ id: `note_${i}`, text, tag: '生活', pinned: false, createdAt: 1, updatedAt: 1 });
    size += text.length + 80;
  }
  return JSON.stringify({ version: 2, profile: { name: '阿满' }, notes }).slice(0, n);
}

// The kept copies as the page's origin holds them, oldest first ({ bytes, text } each).
function keptCopies(page) {
  return page.evaluate(() => new Promise((resolve, reject) => {
    const open = indexedDB.open('mirvo-kept');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      if (!db.objectStoreNames.contains('unreadable')) { db.close(); resolve([]); return; }
      const all = db.transaction('unreadable').objectStore('unreadable').getAll();
      all.onsuccess = () => { db.close(); resolve(all.result.map((r) => ({ bytes: r.bytes, text: r.text }))); };
      all.onerror = () => reject(all.error);
    };
  }));
}

const waitToast = (page, text) => page.waitForFunction(
  (m) => document.getElementById('toastStack').textContent.includes(m), text, { timeout: 60000 });
const toastTexts = (page) => page.$$eval('#toastStack .toast', (els) => els.map((el) => el.textContent));
// Read past a getItem that a test made fail.
const storedText = (page, key = KEY) => page.evaluate(
  (k) => (window.__realGetItem || Storage.prototype.getItem).call(localStorage, k), key);

async function openWith(t, localStorage) {
  const h = await openPlain('index.html', { test: t, timezoneId: TZ, clock: NOW, localStorage });
  await h.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted === true);
  return h;
}

// Opens the page with `text` stored and `breakScript` run before the page's own script.
// The first load starts with nothing stored; the text is put in place with no document
// loaded, so the reload's unload save cannot write over it.
async function openBroken(t, text, breakScript, arg) {
  const h = await openWith(t, {});
  await h.context.addInitScript(breakScript, arg);
  await h.page.evaluate(([key, value]) => { S = null; localStorage.setItem(key, value); }, [KEY, text]);
  await h.page.reload();
  await h.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted === true);
  return h;
}

for (const size of [3000000, 5000000]) {
  test(`a truncated document of ${size} characters is kept in IndexedDB; the seed is stored and a 2 MB image fits`, async (t) => {
    const text = truncatedDocument(size);
    // Put in place by the page itself: Playwright's storage state drops texts this big now and then.
    const h = await openBroken(t, text, () => {});
    await waitToast(h.page, KEPT_TOAST);
    // On a busy machine keeping megabytes may outlast the page's wait: then the hold is told first.
    const toasts = await toastTexts(h.page);
    assert.deepEqual(toasts, toasts.length === 2 ? [HELD_TOAST, KEPT_TOAST] : [KEPT_TOAST]);
    const kept = await keptCopies(h.page);
    assert.equal(kept.length, 1);
    assert.ok(kept[0].text === text, 'the kept copy is the stored text, whole');
    assert.equal(kept[0].bytes, Buffer.byteLength(text, 'utf8'));
    assert.equal(await h.page.evaluate(() => keptUnreadableBytes()), kept[0].bytes);
    const stored = JSON.parse(await storedText(h.page));
    assert.equal(stored.todos.length, 8, 'the start-up save wrote the seed document once the text was kept');
    assert.equal(await storedText(h.page, LEGACY), null, 'nothing is copied into local storage');
    assert.ok(h.warnings.some((w) => w.startsWith('Mirvo: could not read local state')), h.warnings.join('\n'));

    const saved = await h.page.evaluate((n) => {
      S.profile.customImage = 'data:image/png;base64,'.padEnd(n, 'A');
      return saveState();
    }, IMAGE_CHARS);
    assert.equal(saved, true, 'the kept copy takes none of the room the next save needs');
  });
}

test('a copy that an earlier version left in local storage moves to IndexedDB and frees its room', async (t) => {
  const old = truncatedDocument(2600000);
  const doc = { profile: { name: '阿满' }, notes: [{ id: 'note_a', text: '还在', tag: '生活' }] };
  const h = await openWith(t, { [KEY]: doc });
  await h.page.evaluate(([key, value]) => localStorage.setItem(key, value), [LEGACY, old]);
  await h.page.reload();
  await h.waitFor(async () => (await storedText(h.page, LEGACY)) === null, { timeout: 60000, interval: 100 });
  const kept = await keptCopies(h.page);
  assert.equal(kept.length, 1);
  assert.ok(kept[0].text === old);
  assert.equal(await h.page.evaluate(() => S.profile.name), '阿满', 'a readable document loads as always');
  assert.deepEqual(await toastTexts(h.page), []);
  const saved = await h.page.evaluate((n) => {
    S.profile.customImage = 'data:image/png;base64,'.padEnd(n, 'A');
    return saveState();
  }, IMAGE_CHARS);
  assert.equal(saved, true);
});

test('every unreadable text is kept; the newest three copies stay, an unchanged text is kept once', async (t) => {
  const h = await openWith(t, {});
  // The first carries a key: no warning may repeat the stored text.
  const texts = ['{"settings":{"ai":{"apiKey":sk-live-123}}', '{', '42', 'null', '[1,2]', '"text"', '"text"'];
  for (const text of texts) {
    const doc = await h.page.evaluate(([key, value]) => {
      localStorage.setItem(key, value);
      const d = loadState();
      return [d.todos.length, Object.keys(d).includes('0')];
    }, [KEY, text]);
    assert.deepEqual(doc, [8, false], text);
    await h.waitFor(async () => (await keptCopies(h.page)).at(-1)?.text === text, { timeout: 60000 });
  }
  assert.deepEqual((await keptCopies(h.page)).map((c) => c.text), ['null', '[1,2]', '"text"']);
  assert.equal(await h.page.evaluate(() => keptUnreadableBytes()), 4 + 5 + 6);
  assert.ok(h.warnings.some((w) => w.startsWith('Mirvo: could not read local state')), h.warnings.join('\n'));
  assert.ok(!h.warnings.some((w) => w.includes('sk-live')), 'no stored text in the console');
});

test('with nothing kept the kept size is 0, also without IndexedDB', async (t) => {
  const h = await openWith(t, {});
  assert.equal(await h.page.evaluate(() => keptUnreadableBytes()), 0);
  assert.equal(await h.page.evaluate(() => { window.indexedDB = undefined; return keptUnreadableBytes(); }), 0);
});

// Ways keeping the text can fail; each runs before the page's script.
const FAILURES = [
  ['no IndexedDB', () => { Object.defineProperty(window, 'indexedDB', { value: undefined }); }],
  ['opening throws', () => { IDBFactory.prototype.open = () => { throw new DOMException('denied', 'SecurityError'); }; }],
  ['opening fails', () => {
    IDBFactory.prototype.open = function () {
      const request = {};
      queueMicrotask(() => { request.error = new DOMException('broken', 'UnknownError'); request.onerror?.(); });
      return request;
    };
  }],
  ['storage is full', () => {
    IDBObjectStore.prototype.add = function () { throw new DOMException('full', 'QuotaExceededError'); };
  }],
  ['no answer', () => { IDBFactory.prototype.open = () => ({}); }],
  ['the stored text cannot be read', () => {
    const getItem = Storage.prototype.getItem;
    window.__realGetItem = getItem;
    Storage.prototype.getItem = function (k) {
      if (k === 'mirvo.state.v1') throw new DOMException('denied', 'SecurityError');
      return getItem.call(this, k);
    };
  }],
];

for (const [what, breakScript] of FAILURES) {
  test(`when keeping fails (${what}) the stored text stays, the seed runs in memory, one toast says so`, async (t) => {
    const text = '{"notes":[{"id":"note_1","text":"我写了很久的便签';
    const h = await openBroken(t, text, breakScript);
    if (what === 'no answer') await h.page.clock.runFor(10000);
    await waitToast(h.page, HELD_TOAST);
    assert.deepEqual(await toastTexts(h.page), [HELD_TOAST]);
    assert.equal(await h.page.evaluate(() => S.todos.length), 8, 'the page runs on the seed document');
    const saved = await h.page.evaluate(() => { S.profile.name = '改了'; return saveState(); });
    assert.equal(saved, false, 'no save writes over the stored text');
    await h.page.clock.runFor(60000);
    assert.ok(await storedText(h.page) === text, 'the stored text is untouched');
    assert.ok(h.warnings.some((w) => w.startsWith('Mirvo: could not keep unreadable state')), h.warnings.join('\n'));
    // Unloading saves once more: still nothing is written over it.
    await h.page.reload();
    await h.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted === true);
    if (what === 'no answer') await h.page.clock.runFor(10000);
    await waitToast(h.page, HELD_TOAST);
    assert.ok(await storedText(h.page) === text);
  });
}

test('a copy kept after the page stopped waiting still frees the saves, and the user is told', async (t) => {
  const text = '{"notes":[{"id":"note_1","text":"慢盘上的便签';
  const h = await openBroken(t, text, () => {
    // Every open waits (the storage meter opens the store too) until the test lets them all go.
    const realOpen = IDBFactory.prototype.open;
    const waiting = [];
    window.__go = () => {
      IDBFactory.prototype.open = realOpen;
      for (const go of waiting.splice(0)) go();
    };
    IDBFactory.prototype.open = function (...args) {
      const request = {};
      waiting.push(() => {
        const real = realOpen.apply(this, args);
        real.onupgradeneeded = () => { request.result = real.result; request.onupgradeneeded?.(); };
        real.onsuccess = () => { request.result = real.result; request.onsuccess?.(); };
        real.onerror = () => { request.error = real.error; request.onerror?.(); };
      });
      return request;
    };
  });
  await h.page.clock.runFor(10000);
  await waitToast(h.page, HELD_TOAST);
  assert.ok(await storedText(h.page) === text);
  await h.page.evaluate(() => window.__go());
  await h.waitFor(async () => JSON.parse((await storedText(h.page)).startsWith('{"version"') ? await storedText(h.page) : '{}').todos?.length === 8,
    { timeout: 60000 });
  assert.deepEqual((await keptCopies(h.page)).map((c) => c.text), [text]);
  await waitToast(h.page, KEPT_TOAST);
  assert.deepEqual(await toastTexts(h.page), [HELD_TOAST, KEPT_TOAST], 'the user hears that the changes are saved again');
});

test('the hold ends when the held text is gone: a reset that removes it saves again', async (t) => {
  const h = await openBroken(t, '{"todos":[', () => { Object.defineProperty(window, 'indexedDB', { value: undefined }); });
  await waitToast(h.page, HELD_TOAST);
  const after = await h.page.evaluate((key) => {
    const held = saveState();
    localStorage.removeItem(key);
    S.profile.name = '重新开始';
    return [held, saveState(), JSON.parse(localStorage.getItem(key)).profile.name];
  }, KEY);
  assert.deepEqual(after, [false, true, '重新开始']);
});
