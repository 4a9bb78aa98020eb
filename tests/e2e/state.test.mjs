// The user's document in the real program: a stored document that a write cut off half-way
// is kept in IndexedDB before the main page stores its seed document, and its local-storage
// room is free for the next save.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, switchToLabel } from './harness.mjs';
import { inPage, startPanel, openPanel } from './panel-helpers.mjs';

const KEY = 'mirvo.state.v1';
const KEPT_TOAST = '本地数据读不出来，已另存一份副本，先从初始数据开始。';
// Said instead when the copy took longer than the page waits (a heavily loaded machine); the
// copy that comes later still frees the saves.
const HELD_TOAST = '本地保存的数据读不出来，已原样保留，没有覆盖；这次的改动只在内存里。';

// Builds, in the page, a document of Chinese notes cut off after `n` characters. The same
// function runs again later to compare what was kept.
const TRUNCATED = `(n) => {
  const line = '今天把最要紧的那件事写下来，慢慢做完。';
  const notes = [];
  let size = 0;
  for (let i = 0; size < n; i += 1) {
    const text = i + ':' + line.repeat(40);
    notes.push({ id: 'note_' + i, text, tag: '生活', pinned: false, createdAt: 1, updatedAt: 1 });
    size += text.length + 80;
  }
  return JSON.stringify({ version: 2, profile: { name: '阿满' }, notes }).slice(0, n);
}`;

test('a truncated Chinese document of 2,000,000 characters is kept, the user is told, and the next big save fits', async (t) => {
  const program = await startPanel(t, { open: false });
  const { session } = program;

  // Before the main page ever starts, the pet page (which never writes the document)
  // stores the damaged text.
  await switchToLabel(session, 'pet');
  const size = await inPage(session, `async (key) => {
    const text = (${TRUNCATED})(2000000);
    localStorage.setItem(key, text);
    return localStorage.getItem(key).length;
  }`, [KEY]);
  assert.equal(size, 2000000);

  await openPanel(program);
  const toast = await waitFor(() => session.exec('return document.getElementById("toastStack").textContent'),
    { timeout: 60000, what: 'the toast' });
  assert.ok([KEPT_TOAST, HELD_TOAST].includes(toast), toast);
  await waitFor(() => session.exec('return JSON.parse(localStorage.getItem(arguments[0])).todos.length === 8', [KEY]),
    { timeout: 120000, interval: 500, what: 'the seed document stored once the text was kept' });

  const after = await inPage(session, `async (key) => {
    const expected = (${TRUNCATED})(2000000);
    const kept = await new Promise((resolve, reject) => {
      const open = indexedDB.open('mirvo-kept');
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const all = open.result.transaction('unreadable').objectStore('unreadable').getAll();
        all.onsuccess = () => { open.result.close(); resolve(all.result); };
        all.onerror = () => reject(all.error);
      };
    });
    const stored = JSON.parse(localStorage.getItem(key));
    return {
      kept: kept.map((r) => [r.text === expected, r.bytes]),
      expectedBytes: new TextEncoder().encode(expected).length,
      counted: await keptUnreadableBytes(),
      storedTodos: stored.todos.length,
    };
  }`, [KEY]);
  assert.deepEqual(after.kept, [[true, after.expectedBytes]], 'the damaged text is kept whole');
  assert.equal(after.counted, after.expectedBytes);
  assert.equal(after.storedTodos, 8, 'the seed document is stored once the text was kept');

  // WebKit counts two bytes a character here: an image of 1,500,000 characters would not
  // fit beside the damaged text's 4 MB in local storage.
  const saved = await inPage(session, `async () => {
    S.profile.customImage = 'data:image/png;base64,'.padEnd(1500000, 'A');
    return saveState();
  }`);
  assert.equal(saved, true);
});
