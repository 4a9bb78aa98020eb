// The notes tab: order of the list, the composer's save and edit rules, the actions of a card,
// and what a card shows of hostile text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openQuiet, storedState, MORNING } from './main-helpers.mjs';

const note = (id, fields = {}) => ({ id, text: id, tag: '工作', pinned: false, createdAt: MORNING - 100000, updatedAt: MORNING - 100000, ...fields });

async function withNotes(t, notes) {
  const h = await openQuiet(t);
  await h.page.evaluate((list) => { S.notes = list; setPanelTab('notes'); }, notes);
  return h;
}

const shownIds = (page) => page.$$eval('#notesList .note-card', (els) => els.map((e) => e.dataset.noteId));

test('pinned notes first, then newest change; the stored order is kept; the filter narrows', async (t) => {
  const { page } = await withNotes(t, [
    note('a', { updatedAt: 10 }), note('b', { updatedAt: 30 }), note('c', { pinned: true, updatedAt: 5 }),
    note('d', { updatedAt: 30, tag: '灵感' }), note('e', { updatedAt: undefined, tag: '生活' }), note('f', { pinned: true, updatedAt: 50 }),
  ]);
  assert.deepEqual(await shownIds(page), ['f', 'c', 'b', 'd', 'a', 'e']);
  assert.deepEqual(await page.evaluate(() => S.notes.map((n) => n.id)), ['a', 'b', 'c', 'd', 'e', 'f'], 'stored list untouched');
  await page.click('#noteFilters [data-note-filter="灵感"]');
  assert.deepEqual(await shownIds(page), ['d']);
  assert.deepEqual(await page.$$eval('#noteFilters .is-active', (els) => els.map((e) => e.dataset.noteFilter)), ['灵感']);
  await page.evaluate(() => { S.notes = S.notes.filter((n) => n.tag !== '灵感'); renderNotes(); });
  assert.equal(await page.textContent('#notesList .todo-empty'), '这里还很空。点右上角的 +，或者用左边的侧边便签写一句。');
});

test('saving: blank refused, 601 characters stored as 600 and trimmed, new note first', async (t) => {
  const { page } = await withNotes(t, [note('old')]);
  await page.click('#newNoteBtn');
  assert.equal(await page.isVisible('#noteComposer'), true);
  await page.fill('#noteInput', '   ');
  await page.click('#noteComposer [type="submit"]');
  assert.match(await page.textContent('#toastStack'), /写一点什么再收好。/);
  assert.equal(await page.isVisible('#noteComposer'), true);

  const long = 'x'.repeat(601);
  await page.fill('#noteInput', `  ${long}  `);
  await page.click('#noteTagPicker [data-tag="生活"]');
  await page.press('#noteInput', 'Control+Enter');
  const saved = (await storedState(page)).notes;
  assert.equal(saved.length, 2);
  assert.equal(saved[0].text, 'x'.repeat(600));
  assert.match(saved[0].id, /^note_[0-9a-z]+$/);
  assert.deepEqual([saved[0].tag, saved[0].pinned, saved[0].createdAt, saved[0].updatedAt], ['生活', false, MORNING + 10000, MORNING + 10000]);
  assert.equal(await page.isVisible('#noteComposer'), false);
  assert.equal(await page.inputValue('#noteInput'), '');
  assert.match(await page.textContent('#toastStack'), /记下来了。/);
});

test('an edit keeps id, createdAt, pinned and place; a note removed meanwhile is kept as a new one', async (t) => {
  const { page } = await withNotes(t, [note('p', { pinned: true }), note('e', { tag: '工作', createdAt: 111, updatedAt: 222 }), note('z')]);
  await page.click('[data-note-edit="e"]', { force: true });
  assert.equal(await page.inputValue('#noteInput'), 'e');
  await page.fill('#noteInput', '改过的');
  await page.click('#noteTagPicker [data-tag="灵感"]');
  await page.click('#noteComposer [type="submit"]');
  const notes = (await storedState(page)).notes;
  assert.deepEqual(notes.map((n) => n.id), ['p', 'e', 'z']);
  assert.deepEqual(notes[1], { id: 'e', text: '改过的', tag: '灵感', pinned: false, createdAt: 111, updatedAt: MORNING + 10000 });
  assert.deepEqual(await shownIds(page), ['p', 'e', 'z']);

  // Another window removes the note while it is open here: the text is not lost.
  await page.evaluate(() => openNoteComposer('z'));
  await page.fill('#noteInput', '别丢了我');
  await page.evaluate(() => { S.notes = S.notes.filter((n) => n.id !== 'z'); });
  await page.click('#noteComposer [type="submit"]');
  const after = (await storedState(page)).notes;
  assert.deepEqual(after.map((n) => n.text), ['别丢了我', 'p', '改过的']);
  assert.notEqual(after[0].id, 'z');
});

test('pin, delete with confirmation and notes to small things', async (t) => {
  const { page } = await withNotes(t, [note('a', { updatedAt: 1 }), note('b', { text: '  一行\n\n  两行\t三  ' }), note('blank', { text: '' })]);
  await page.evaluate(() => pinNote('a'));
  assert.deepEqual(await shownIds(page), ['a', 'b', 'blank']);
  assert.equal(await page.textContent('[data-note-id="a"] time'), '刚刚');
  assert.equal(await page.textContent('[data-note-pin="a"]'), '取消置顶');

  page.once('dialog', (d) => { assert.equal(d.message(), '删掉这条便签？'); d.dismiss(); });
  await page.evaluate(() => deleteNote('a'));
  assert.equal((await storedState(page)).notes.length, 3);
  page.once('dialog', (d) => d.accept());
  await page.evaluate(() => deleteNote('a'));
  assert.deepEqual((await storedState(page)).notes.map((n) => n.id), ['b', 'blank']);
  assert.match(await page.textContent('#toastStack'), /便签已经删掉了。/);

  // addTodo belongs to the now tab; a stand-in records the calls and adds nothing for empty text.
  await page.evaluate(() => {
    window.__added = [];
    window.addTodo = (text, date, source, ...rest) => { window.__added.push([text, date, source, ...rest]); return text ? { id: 't' } : null; };
  });
  await page.evaluate(() => { noteToTodo('b'); noteToTodo('b'); noteToTodo('blank'); noteToTodo('missing'); });
  assert.deepEqual(await page.evaluate(() => window.__added), [
    [' 一行 两行 三 ', '2026-03-10', '便签'], [' 一行 两行 三 ', '2026-03-10', '便签'], ['', '2026-03-10', '便签']]);
  assert.equal((await page.$$eval('#toastStack .toast', (els) => els.map((e) => e.textContent))).filter((x) => x === '已经变成今天的一件小事。').length, 2);
  assert.equal((await storedState(page)).notes.find((n) => n.id === 'b').text, '  一行\n\n  两行\t三  ', 'the note stays');
});

test('note text and ids are shown as text', async (t) => {
  const { page } = await withNotes(t, [note('x" onclick="window.__pwn=1', { text: '<img src=x onerror="window.__pwn=1">' })]);
  assert.equal(await page.textContent('.note-text'), '<img src=x onerror="window.__pwn=1">');
  await page.click('.note-card', { force: true });
  assert.equal(await page.evaluate(() => window.__pwn), undefined);
  assert.equal(await page.getAttribute('.note-card', 'data-note-id'), 'x" onclick="window.__pwn=1');
});
