// The sticky-note strip: one line jotted on a small tilted note and handed to the main panel's
// notes, and a washi-tape tab that folds the note away. Inside the desktop it never writes the
// state document: the main page stores what the events carry and answers whether it could.
(function stickyNote() {
  'use strict';

  // Names shared with the host and the other pages: scripts/build-web writes
  // this line from config/mirvo.json "shared".
  const MIRVO_NAMES = Object.freeze({"origin":"app://localhost","storageKey":"mirvo.state.v1","events":{"state":"mirvo:state","aiStream":"mirvo://ai-stream","mainShown":"mirvo://main-shown","mainHidden":"mirvo://main-hidden","petHidden":"mirvo://pet-hidden","stickyHidden":"mirvo://sticky-hidden","stickyAddNote":"mirvo://sticky-add-note","stickyCollapsed":"mirvo://sticky-collapsed","stickyNoteStored":"mirvo://sticky-note-stored","careTest":"mirvo://care-test"},"secretNames":["settings.ai.apiKey","settings.voice.cloudKey","settings.voice.localKey","settings.calendar.accounts.feishu.appSecret","settings.calendar.accounts.dingtalk.appSecret","settings.calendar.accounts.wecom.secret"],"noteMax":600});
  const STORAGE_KEY = MIRVO_NAMES.storageKey;
  const STATE_EVENT = MIRVO_NAMES.events.state;
  const ADD_NOTE_EVENT = MIRVO_NAMES.events.stickyAddNote;
  const COLLAPSED_EVENT = MIRVO_NAMES.events.stickyCollapsed;
  const NOTE_STORED_EVENT = MIRVO_NAMES.events.stickyNoteStored;
  const NOTE_TAGS = ['工作', '生活', '灵感'];
  const NOTE_MAX = MIRVO_NAMES.noteMax;
  const NOTES_KEPT = 300;
  const TOAST_MS = 1800;
  const SAVED_TEXT = '贴好了，已经收进便签页';
  const NOT_SAVED_TEXT = '没有贴上，文字还在，请再试一次';
  // How long a note waits for the main page's answer before the strip says it did not stick.
  const HANDOVER_TIMEOUT_MS = 5000;

  const nowMs = () => Date.now();
  const random36 = (n) => Math.random().toString(36).slice(2, 2 + n);
  const SOURCE = 'sticky_' + nowMs().toString(36) + random36(5);

  const $ = (id) => document.getElementById(id);
  const stage = $('stickyStage');
  const paper = $('stickyPaper');
  const tape = $('stickyTape');
  const arrow = $('tapeArrow');
  const input = $('stickyInput');
  const meta = $('stickyMeta');
  const saveButton = $('stickySave');
  const toastEl = $('stickyToast');
  const tagButtons = Array.from(document.querySelectorAll('[data-sticky-tag]'));

  let state = null;
  let collapsed = false;
  let tag = '工作';
  let toastTimer = null;
  let handingOver = false;
  // The send in flight: { note, attempt, settle(stored) } until its answer or the time-out.
  let waiting = null;
  // Each send carries its own token, echoed in the main page's answer; the note each send of
  // the note in hand carried, by token, until its answer comes or the note is stored.
  let sendCount = 0;
  const sends = new Map();
  // A note that was not confirmed: sent again with the same id when the text and tag did not
  // change, so a note the main page stored after all is not stored a second time.
  let unconfirmed = null;

  const bridge = () => (window.__MIRVO_BRIDGE__ && typeof window.__MIRVO_BRIDGE__ === 'object' ? window.__MIRVO_BRIDGE__ : null);
  const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  function invoke(command, args) {
    const b = bridge();
    if (!b || typeof b.invoke !== 'function') return Promise.reject(new Error('当前不是桌面版'));
    try {
      return Promise.resolve(b.invoke(command, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function todayKey(date = new Date(nowMs())) {
    const pad = (n) => String(n).padStart(2, '0');
    return date.getFullYear() + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate());
  }

  function cut(text, max) {
    if (text.length <= max) return text;
    const last = text.charCodeAt(max - 1);
    // Never end on the first half of a surrogate pair.
    return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
  }

  function applyTheme(doc) {
    const theme = doc && isRecord(doc.profile) && doc.profile.theme ? String(doc.profile.theme) : 'cream';
    document.body.setAttribute('data-pet-theme', theme);
  }

  function parseState(raw) {
    if (!raw) return null;
    try {
      const doc = JSON.parse(raw);
      return isRecord(doc) ? doc : null;
    } catch (e) {
      return null;
    }
  }

  function readState() {
    let raw = null;
    try { raw = localStorage.getItem(STORAGE_KEY); } catch (e) { raw = null; }
    state = parseState(raw);
    applyTheme(state);
    if (state) {
      const stored = !!(isRecord(state.meta) && state.meta.stickyCollapsed);
      if (stored !== collapsed) collapsed = stored;
    }
    renderMeta();
  }

  function writeState(doc = state) {
    try {
      localStorage.setItem(STORAGE_KEY, JSON.stringify(doc));
      return true;
    } catch (e) {
      return false;
    }
  }

  // Sends a page event with this page's source; null when there is no event emitter, otherwise
  // a promise that settles when the host has taken the event.
  function emitEvent(name, payload) {
    const b = bridge();
    if (!b || typeof b.emit !== 'function') return null;
    try {
      return Promise.resolve(b.emit(name, { ...payload, source: SOURCE }));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function renderMeta() {
    const today = todayKey();
    const notes = state && Array.isArray(state.notes) ? state.notes : [];
    const count = notes.filter((n) => {
      if (!isRecord(n)) return false;
      const at = Number(n.createdAt) || Number(n.updatedAt) || nowMs();
      return todayKey(new Date(at)) === today;
    }).length;
    meta.textContent = count > 0 ? '今天第 ' + count + ' 条' : '贴在侧边';
  }

  function renderCollapsed() {
    stage.classList.toggle('is-collapsed', collapsed);
    paper.inert = collapsed;
    arrow.textContent = collapsed ? '‹' : '›';
    const label = collapsed ? '展开便签' : '收起便签';
    tape.setAttribute('aria-label', label);
    tape.title = label;
  }

  function applyCollapsedToWindow() {
    invoke('set_sticky_collapsed', { collapsed }).catch(() => {});
  }

  function showToast(text) {
    toastEl.textContent = text;
    toastEl.classList.add('is-visible');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => toastEl.classList.remove('is-visible'), TOAST_MS);
  }

  const focusLater = (ms) => setTimeout(() => { if (!collapsed) input.focus(); }, ms);

  function toggleCollapsed(force) {
    collapsed = typeof force === 'boolean' ? force : !collapsed;
    renderCollapsed();
    applyCollapsedToWindow();
    const sent = emitEvent(COLLAPSED_EVENT, { collapsed });
    if (sent) {
      sent.catch((e) => console.warn('Mirvo sticky: could not emit event', e));
    } else if (state) {
      if (!isRecord(state.meta)) state.meta = {};
      state.meta.stickyCollapsed = collapsed;
      writeState();
    }
    if (!collapsed) focusLater(180);
  }

  // The document with the note first, at most 300 notes, and the strip's collapsed flag.
  function withNote(doc, note) {
    const notes = Array.isArray(doc.notes) ? doc.notes.slice() : [];
    if (!notes.some((n) => isRecord(n) && n.id === note.id)) notes.unshift(note);
    return { ...doc, notes, meta: { ...(isRecord(doc.meta) ? doc.meta : {}), stickyCollapsed: collapsed } };
  }

  function noteSaved(note) {
    unconfirmed = null;
    sends.clear();
    // Text typed while the note was on its way stays.
    if (cut(input.value.trim(), NOTE_MAX) === note.text) input.value = '';
    renderMeta();
    showToast(SAVED_TEXT);
    focusLater(100);
  }

  function noteNotSaved(note) {
    unconfirmed = note;
    showToast(NOT_SAVED_TEXT);
  }

  // The note for this text: the unconfirmed one again when nothing about it changed, or an
  // edit of it under the same id (the main page may have stored it after all, and then keeps
  // the newer text in its place); otherwise a new note.
  function noteFor(text) {
    if (unconfirmed && unconfirmed.text === text && unconfirmed.tag === tag) return unconfirmed;
    const now = nowMs();
    if (unconfirmed) return { ...unconfirmed, text, tag, updatedAt: Math.max(now, Number(unconfirmed.updatedAt) + 1 || now) };
    return { id: 'note_' + now.toString(36) + random36(4), text, tag, pinned: false, createdAt: now, updatedAt: now };
  }

  // True once the main page answered that it stored the note (or a document holding it came);
  // false when the event could not be sent, the main page could not store it, or no answer
  // came in time.
  function handOver(note) {
    sendCount += 1;
    const attempt = SOURCE + '_' + sendCount.toString(36);
    sends.set(attempt, note);
    return new Promise((resolve) => {
      const timer = setTimeout(() => settle(false), HANDOVER_TIMEOUT_MS);
      function settle(stored) {
        if (!waiting || waiting.attempt !== attempt) return;
        clearTimeout(timer);
        waiting = null;
        resolve(stored);
      }
      waiting = { note, attempt, settle };
      const sent = emitEvent(ADD_NOTE_EVENT, { note, collapsed, attempt });
      sent.catch((e) => {
        console.warn('Mirvo sticky: could not emit event', e);
        settle(false);
      });
    });
  }

  // The main page's answer to the send with this token. It settles the send in flight when it
  // is that send's answer, or says that the same note is stored. A late one still counts while
  // no send is in flight and the note it speaks of is still the unconfirmed one: an edit sent
  // since under the same id is not what the answer is about.
  function sendAnswered(attempt, id, stored) {
    const note = sends.get(attempt);
    if (!note || note.id !== id) return;
    sends.delete(attempt);
    if (waiting) {
      if (waiting.attempt === attempt || (stored && waiting.note === note)) waiting.settle(stored);
    } else if (stored && unconfirmed === note) {
      keepLateNote();
    }
  }

  // The unconfirmed note was stored after all.
  function keepLateNote() {
    const note = unconfirmed;
    if (state) state = withNote(state, note);
    noteSaved(note);
    // Text edited after "not stuck" is still this note: its retry keeps the id.
    if (input.value.trim()) unconfirmed = note;
  }

  // Whether the document holds the note as it was sent (an older text under its id does not count).
  function documentHolds(doc, note) {
    return !!note && Array.isArray(doc.notes) && doc.notes.some((n) => isRecord(n) && n.id === note.id && n.text === note.text);
  }

  async function saveNote() {
    if (handingOver) return;
    const text = cut(input.value.trim(), NOTE_MAX);
    if (!text) {
      input.focus();
      showToast('先写一句再贴上去');
      return;
    }
    const note = noteFor(text);
    const b = bridge();
    if (b && typeof b.emit === 'function') {
      // The text goes only once the main page has stored the note; anything else keeps it.
      handingOver = true;
      let stored = false;
      try {
        stored = await handOver(note);
      } finally {
        handingOver = false;
      }
      if (!stored) {
        noteNotSaved(note);
        return;
      }
      // The count grows at once, before the main page's document arrives.
      if (state) state = withNote(state, note);
      noteSaved(note);
      return;
    }
    if (!state) {
      showToast('先打开棠屿主窗口再来贴');
      return;
    }
    const next = withNote(state, note);
    next.notes = next.notes.slice(0, NOTES_KEPT);
    // Written as a new document: a failed write leaves the page's copy as it was, so a retry
    // adds the note once.
    if (!writeState(next)) {
      unconfirmed = note;
      showToast('没有贴好，请检查本地存储');
      console.warn('Mirvo sticky: could not save state');
      return;
    }
    state = next;
    noteSaved(note);
  }

  function takeDocument(raw) {
    const doc = parseState(raw);
    if (!doc) return;
    state = doc;
    applyTheme(state);
    renderMeta();
    if (waiting) {
      if (documentHolds(doc, waiting.note)) waiting.settle(true);
    } else if (documentHolds(doc, unconfirmed)) {
      keepLateNote();
    }
  }

  function bind() {
    tape.addEventListener('click', () => toggleCollapsed());
    saveButton.addEventListener('click', () => { saveNote(); });
    for (const button of tagButtons) {
      button.addEventListener('click', () => {
        const chosen = button.getAttribute('data-sticky-tag');
        tag = NOTE_TAGS.includes(chosen) ? chosen : '工作';
        for (const other of tagButtons) other.classList.toggle('is-active', other === button);
      });
    }
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && event.ctrlKey) {
        event.preventDefault();
        saveNote();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        // Escape only collapses: a second one (the input may keep the focus
        // for a moment) tells nobody anything new.
        if (!collapsed) toggleCollapsed(true);
      }
    });
    window.addEventListener('storage', (event) => {
      if (event.key === STORAGE_KEY && event.newValue) takeDocument(event.newValue);
    });
    const b = bridge();
    if (b && typeof b.listen === 'function') {
      try {
        Promise.resolve(b.listen(STATE_EVENT, (event) => {
          const payload = event && isRecord(event.payload) ? event.payload : {};
          if (payload.source === SOURCE || !payload.json) return;
          takeDocument(String(payload.json));
        })).catch(() => {});
        Promise.resolve(b.listen(NOTE_STORED_EVENT, (event) => {
          const payload = event && isRecord(event.payload) ? event.payload : {};
          if (typeof payload.attempt === 'string' && typeof payload.id === 'string' && payload.id) {
            sendAnswered(payload.attempt, payload.id, payload.stored === true);
          }
        })).catch(() => {});
      } catch (e) {
        // Without the event the storage notification still brings new documents.
      }
    }
  }

  readState();
  renderCollapsed();
  bind();
  applyCollapsedToWindow();
  focusLater(260);
}());
