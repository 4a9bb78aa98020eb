// The sticky-note strip: one line jotted on a small tilted note and handed to the main panel's
// notes, and a washi-tape tab that folds the note away. Inside the desktop it never writes the
// state document: the main page stores what the events carry.
(function stickyNote() {
  'use strict';

  // Names shared with the host and the other pages: scripts/build-web writes
  // this line from config/mirvo.json "shared".
  const MIRVO_NAMES = Object.freeze({"origin":"app://localhost","storageKey":"mirvo.state.v1","events":{"state":"mirvo:state","aiStream":"mirvo://ai-stream","mainShown":"mirvo://main-shown","mainHidden":"mirvo://main-hidden","petHidden":"mirvo://pet-hidden","stickyHidden":"mirvo://sticky-hidden","stickyAddNote":"mirvo://sticky-add-note","stickyCollapsed":"mirvo://sticky-collapsed"},"secretNames":["settings.ai.apiKey","settings.voice.cloudKey","settings.voice.localKey","settings.calendar.accounts.feishu.appSecret","settings.calendar.accounts.dingtalk.appSecret","settings.calendar.accounts.wecom.secret"],"noteMax":600});
  const STORAGE_KEY = MIRVO_NAMES.storageKey;
  const STATE_EVENT = 'mirvo:state';
  const ADD_NOTE_EVENT = 'mirvo://sticky-add-note';
  const COLLAPSED_EVENT = 'mirvo://sticky-collapsed';
  const NOTE_TAGS = ['工作', '生活', '灵感'];
  const NOTE_MAX = 600;
  const NOTES_KEPT = 300;
  const TOAST_MS = 1800;
  const SAVED_TEXT = '贴好了，已经收进便签页';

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

  function writeState() {
    try {
      localStorage.setItem(STORAGE_KEY, JSON.stringify(state));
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

  function putFirst(note) {
    if (!Array.isArray(state.notes)) state.notes = [];
    if (!state.notes.some((n) => isRecord(n) && n.id === note.id)) state.notes.unshift(note);
    if (!isRecord(state.meta)) state.meta = {};
    state.meta.stickyCollapsed = collapsed;
  }

  function noteSaved() {
    input.value = '';
    renderMeta();
    showToast(SAVED_TEXT);
    focusLater(100);
  }

  async function saveNote() {
    if (handingOver) return;
    const text = cut(input.value.trim(), NOTE_MAX);
    if (!text) {
      input.focus();
      showToast('先写一句再贴上去');
      return;
    }
    const now = nowMs();
    const note = { id: 'note_' + now.toString(36) + random36(4), text, tag, pinned: false, createdAt: now, updatedAt: now };
    const sent = emitEvent(ADD_NOTE_EVENT, { note, collapsed });
    if (sent) {
      // The text goes only once the note was handed over; a failed hand-over keeps it.
      handingOver = true;
      try {
        await sent;
      } catch (e) {
        console.warn('Mirvo sticky: could not emit event', e);
        showToast('没有贴上，文字还在，请再试一次');
        return;
      } finally {
        handingOver = false;
      }
      if (state) putFirst(note);
      noteSaved();
      return;
    }
    if (!state) {
      showToast('先打开棠屿主窗口再来贴');
      return;
    }
    putFirst(note);
    state.notes = state.notes.slice(0, NOTES_KEPT);
    if (!writeState()) {
      showToast('没有贴好，请检查本地存储');
      console.warn('Mirvo sticky: could not save state');
      return;
    }
    noteSaved();
  }

  function takeDocument(raw) {
    const doc = parseState(raw);
    if (!doc) return;
    state = doc;
    applyTheme(state);
    renderMeta();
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
