// The notes tab: a filter row, the composer and the list of note cards with their actions.

const NOTE_MAX = MIRVO_NAMES.noteMax;
const NOTE_TAG_CLASS = { 工作: '', 生活: 'tag-life', 灵感: 'tag-idea' };

let noteFilter = 'all';
let noteTag = '工作';
let editingNoteId = null;

function notesList() {
  if (!S) return [];
  if (!Array.isArray(S.notes)) S.notes = [];
  return S.notes;
}

function findNote(id) {
  return notesList().find((note) => note && String(note.id) === String(id));
}

function noteCardMarkup(note) {
  const id = escapeAttr(note.id);
  const tagClass = NOTE_TAG_CLASS[note.tag] || '';
  return '<article class="note-card' + (note.pinned ? ' is-pinned' : '') + '" data-note-id="' + id + '">'
    + '<div class="note-head"><span class="note-tag' + (tagClass ? ' ' + tagClass : '') + '">' + escapeHTML(note.tag) + '</span>'
    + '<time>' + escapeHTML(formatTimeAgo(note.updatedAt)) + '</time></div>'
    + '<p class="note-text">' + escapeHTML(note.text) + '</p>'
    + '<div class="note-actions">'
    + '<button type="button" data-note-pin="' + id + '">' + (note.pinned ? '取消置顶' : '置顶') + '</button>'
    + '<button type="button" data-note-edit="' + id + '">编辑</button>'
    + '<button type="button" data-note-todo="' + id + '">变成小事</button>'
    + '<button type="button" data-note-delete="' + id + '">删除</button>'
    + '</div></article>';
}

function renderNotes() {
  const list = document.getElementById('notesList');
  if (!list) return;
  document.querySelectorAll('#noteFilters [data-note-filter]').forEach((button) => {
    button.classList.toggle('is-active', button.getAttribute('data-note-filter') === noteFilter);
  });
  const shown = notesList()
    .filter((note) => note && (noteFilter === 'all' || note.tag === noteFilter))
    .map((note, index) => ({ note, index }))
    .sort((a, b) => (Number(!!b.note.pinned) - Number(!!a.note.pinned))
      || ((Number(b.note.updatedAt) || 0) - (Number(a.note.updatedAt) || 0))
      || (a.index - b.index))
    .map((entry) => entry.note);
  if (!shown.length) {
    list.innerHTML = '<div class="todo-empty"><strong>这里还很空。</strong><br>点右上角的 +，或者用左边的侧边便签写一句。</div>';
    return;
  }
  list.innerHTML = shown.map(noteCardMarkup).join('');
}

function setNoteTag(tag) {
  noteTag = NOTE_TAGS.includes(tag) ? tag : '工作';
  document.querySelectorAll('#noteTagPicker [data-tag]').forEach((button) => {
    button.classList.toggle('is-active', button.getAttribute('data-tag') === noteTag);
  });
}

function openNoteComposer(id) {
  const composer = document.getElementById('noteComposer');
  const input = document.getElementById('noteInput');
  if (id !== undefined && id !== null) {
    editingNoteId = String(id);
    const note = findNote(id);
    if (input) input.value = note ? String(note.text) : '';
    setNoteTag(note ? note.tag : '工作');
  } else {
    editingNoteId = null;
    if (input) input.value = '';
    setNoteTag('工作');
  }
  if (composer) composer.hidden = false;
  if (input) input.focus();
}

function closeNoteComposer() {
  editingNoteId = null;
  const composer = document.getElementById('noteComposer');
  const input = document.getElementById('noteInput');
  if (input) input.value = '';
  if (composer) composer.hidden = true;
}

function saveNote() {
  const input = document.getElementById('noteInput');
  const text = input ? input.value.trim() : '';
  if (!text) {
    toast('写一点什么再收好。', 'bell', 'alert');
    return;
  }
  const now = nowMs();
  const body = cutText(text, NOTE_MAX);
  const editing = editingNoteId !== null ? findNote(editingNoteId) : null;
  if (editing) {
    editing.text = body;
    editing.tag = noteTag;
    editing.updatedAt = now;
  } else {
    // A new note, or one whose original another window removed meanwhile: the text is kept
    // as a new note rather than lost behind a "saved" message.
    notesList().unshift({ id: uid('note'), text: body, tag: noteTag, pinned: false, createdAt: now, updatedAt: now });
  }
  closeNoteComposer();
  saveState();
  renderNotes();
  runPart('updateStorageUIWhenShown', updateStorageUIWhenShown);
  runPart('updateMoodToday', updateMoodToday);
  runPart('renderMood', renderMood);
  setTransientMood('happy', 1200);
  toast('记下来了。', 'note');
}

function pinNote(id) {
  const note = findNote(id);
  if (!note) return;
  note.pinned = !note.pinned;
  note.updatedAt = nowMs();
  saveState();
  renderNotes();
}

function deleteNote(id) {
  const note = findNote(id);
  if (!note) return;
  if (!window.confirm('删掉这条便签？')) return;
  S.notes = notesList().filter((item) => item !== note);
  saveState();
  renderNotes();
  runPart('updateStorageUIWhenShown', updateStorageUIWhenShown);
  toast('便签已经删掉了。');
}

function noteToTodo(id) {
  const note = findNote(id);
  if (!note) return;
  const text = cutText(String(note.text).replace(/\s+/g, ' '), 60);
  const record = runPart('addTodo', addTodo, text, todayKey(), '便签');
  if (record) toast('已经变成今天的一件小事。', 'check', 'success');
}

function bindNotes() {
  const filters = document.getElementById('noteFilters');
  if (filters) {
    filters.addEventListener('click', (event) => {
      const button = event.target.closest('[data-note-filter]');
      if (!button) return;
      noteFilter = button.getAttribute('data-note-filter') || 'all';
      renderNotes();
    });
  }
  const newBtn = document.getElementById('newNoteBtn');
  if (newBtn) newBtn.addEventListener('click', () => openNoteComposer());
  const composer = document.getElementById('noteComposer');
  if (composer) {
    composer.addEventListener('submit', (event) => {
      event.preventDefault();
      saveNote();
    });
  }
  const input = document.getElementById('noteInput');
  if (input) {
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && event.ctrlKey) {
        event.preventDefault();
        saveNote();
      }
    });
  }
  const picker = document.getElementById('noteTagPicker');
  if (picker) {
    picker.addEventListener('click', (event) => {
      const button = event.target.closest('[data-tag]');
      if (button) setNoteTag(button.getAttribute('data-tag'));
    });
  }
  const cancel = document.getElementById('noteCancelBtn');
  if (cancel) cancel.addEventListener('click', () => closeNoteComposer());
  const list = document.getElementById('notesList');
  if (list) {
    list.addEventListener('click', (event) => {
      const actions = [['data-note-pin', pinNote], ['data-note-edit', openNoteComposer],
        ['data-note-todo', noteToTodo], ['data-note-delete', deleteNote]];
      for (const [attr, fn] of actions) {
        const el = event.target.closest('[' + attr + ']');
        if (el && list.contains(el)) {
          fn(el.getAttribute(attr));
          return;
        }
      }
    });
  }
}
