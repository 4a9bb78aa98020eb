// Keeping the document in step across windows: the debounced "mirvo:state"
// broadcast after saves, received snapshots, the storage-change notification,
// and the sticky window's notes and collapsed flag.

const STATE_EVENT = MIRVO_NAMES.events.state;
const BROADCAST_DELAY_MS = 140;
const SNAPSHOT_GUARD_MS = 20;
const CHAT_KEEP = 80;
// The main page's answer to the sticky window: whether a note it sent is stored.
const STICKY_NOTE_STORED_EVENT = MIRVO_NAMES.events.stickyNoteStored;

let broadcastTimer = null;
// Counts broadcasts that fired; one still waiting for the keyring goes only if it is the latest.
let broadcastTurn = 0;
let applyingExternalState = false;

function stateEventBus() {
  const bridge = window.__MIRVO_BRIDGE__;
  return bridge && typeof bridge === 'object' ? bridge : null;
}

/** Sends the stored text to every window. */
function broadcastStoredState(bus) {
  let json;
  try {
    json = localStorage.getItem(STORAGE_KEY);
  } catch (e) {
    console.warn('Mirvo: could not broadcast state', e);
    return;
  }
  if (!json) return;
  try {
    Promise.resolve(bus.emit(STATE_EVENT, { json: stateTextForBroadcast(json), source: WINDOW_ID })).catch(() => {});
  } catch (e) {
    // A refused emit is dropped; the next save broadcasts again.
  }
}

addAfterSaveHook('scheduleStateBroadcast', () => scheduleStateBroadcast());

/**
 * (Re)starts the broadcast timer; the stored text is sent when it fires and this page's
 * keyring writes so far have been answered: the other windows read their secrets from the
 * keyring when the document arrives, and would otherwise find a value half-way typed.
 */
function scheduleStateBroadcast() {
  const bus = stateEventBus();
  if (!bus || typeof bus.emit !== 'function') return;
  if (broadcastTimer !== null) clearTimeout(broadcastTimer);
  broadcastTimer = setTimeout(() => {
    broadcastTimer = null;
    const turn = ++broadcastTurn;
    keyringWritesSettled().then(() => {
      if (turn === broadcastTurn) broadcastStoredState(bus);
    });
  }, BROADCAST_DELAY_MS);
}

function chatList(value) {
  return Array.isArray(value) ? value : [];
}

/** Unites two chat lists: one line per time, role and first 60 characters, by time, newest 80. */
function mergeChats(localChats, externalChats) {
  const lines = new Map();
  for (const line of [...chatList(externalChats), ...chatList(localChats)]) {
    if (!line || typeof line !== 'object') continue;
    const ts = line.ts === undefined || line.ts === null ? 0 : line.ts;
    const role = line.role === undefined || line.role === null ? '' : line.role;
    const identity = `${ts}|${role}|${cutText(line.text, 60)}`;
    // Map keeps the first position of an identity; a later line replaces its record.
    lines.set(identity, line);
  }
  const timeOf = (line) => {
    const n = Number(line.ts);
    return Number.isFinite(n) ? n : 0;
  };
  return [...lines.values()].sort((a, b) => timeOf(a) - timeOf(b)).slice(-CHAT_KEEP);
}

// Brings the page's view up to a replaced document.
function refreshAfterSnapshot(chatsChanged) {
  applyTheme();
  applyProfile();
  if (settingsMode) {
    syncSettingsUI();
    applyMood();
    return;
  }
  const tab = typeof activePanelTab === 'string' ? activePanelTab : 'now';
  if (tab === 'chat' && !chatsChanged) {
    // Leave the chat view and its input alone: a reply may be streaming into it.
    updateChatModeIndicator();
    syncAlwaysOnTop(false);
    return;
  }
  renderAll();
  renderMood();
  setPanelTab(tab);
  syncAlwaysOnTop(false);
}

/**
 * Replaces S by a document another window stored. Its own broadcasts and
 * anything within 20 ms of the last snapshot are dropped; the result is not
 * saved back. Returns true when S was replaced.
 */
function applyStateSnapshot(raw, source = '') {
  if (!raw || source === WINDOW_ID || applyingExternalState) return false;
  applyingExternalState = true;
  let replaced = false;
  try {
    const localChats = S && Array.isArray(S.chats) ? S.chats : [];
    const parsed = JSON.parse(raw);
    // Anything but a document would reset every section: refuse it and keep S.
    if (!isPlainRecord(parsed)) throw new TypeError('the snapshot is not a state document');
    const next = migrateState(deepMerge(createDefaultState(), parsed));
    const united = mergeChats(localChats, next.chats);
    const chatsChanged = JSON.stringify(localChats) !== JSON.stringify(united);
    next.chats = united;
    S = next;
    restoreSecretsAfterSnapshot();
    replaced = true;
    refreshAfterSnapshot(chatsChanged);
  } catch (e) {
    console.warn('Mirvo: could not apply state from another window', describeStateError(e));
  } finally {
    setTimeout(() => { applyingExternalState = false; }, SNAPSHOT_GUARD_MS);
  }
  return replaced;
}

/** The storage-change listener: a new text under the state key is a snapshot. */
function handleExternalState(event) {
  if (!event || event.key !== STORAGE_KEY || !event.newValue) return;
  applyStateSnapshot(event.newValue, 'local-storage');
}

/**
 * Tells the sticky window whether its note is stored; it clears its text only then. The answer
 * carries the token of the send it answers, so a late answer is not taken for a later send.
 */
function answerStickyNote(id, stored, attempt) {
  const bus = stateEventBus();
  if (!id || !bus || typeof bus.emit !== 'function') return;
  try {
    Promise.resolve(bus.emit(STICKY_NOTE_STORED_EVENT, { id, stored, attempt, source: WINDOW_ID })).catch(() => {});
  } catch (e) {
    // Without the answer the sticky window keeps its text and says so.
  }
}

/**
 * Takes in a note written in the sticky window (main page only) and answers whether it is
 * stored. A note that cannot be saved is not kept in memory either: the sticky window still has
 * its text and sends it again, and a kept copy would then be stored twice.
 */
function addStickyNoteFromWindow(payload) {
  if (settingsMode) return false;
  const note = payload && payload.note;
  const sentId = isPlainRecord(note) ? storedText(note.id) : '';
  const attempt = payload && typeof payload.attempt === 'string' ? payload.attempt : '';
  const answer = (stored) => { answerStickyNote(sentId, stored, attempt); return stored; };
  if (!isPlainRecord(S) || !isPlainRecord(note)) return answer(false);
  const text = cutText(storedText(note.text).trim(), NOTE_MAX);
  if (!text) return answer(false);
  if (!Array.isArray(S.notes)) S.notes = [];
  const now = nowMs();
  const time = (v) => { const n = storedNumber(v); return Number.isFinite(n) && n !== 0 ? n : now; };
  // Sent again after an answer that came too late: it is already here, and an edit made
  // before the retry replaces its text.
  const known = sentId ? S.notes.find((n) => isPlainRecord(n) && n.id === sentId) : null;
  if (known) return answer(updateStickyNote(known, note, text, time(note.updatedAt)));
  // No cap on the list: the notes tab adds without one, and dropping the oldest would lose a user's note.
  const record = {
    id: sentId || uid('note'),
    text,
    tag: NOTE_TAGS.includes(note.tag) ? note.tag : '工作',
    pinned: !!note.pinned,
    createdAt: time(note.createdAt),
    updatedAt: time(note.updatedAt),
  };
  S.notes.unshift(record);
  if (!saveState()) {
    const at = S.notes.indexOf(record);
    if (at >= 0) S.notes.splice(at, 1);
    return answer(false);
  }
  answer(true);
  // Each step is guarded like the shell's renderers: one that throws does not skip the others.
  runPart('renderNotes', renderNotes);
  runPart('updateStorageUIWhenShown', updateStorageUIWhenShown);
  runPart('updateMoodToday', updateMoodToday);
  runPart('renderMood', renderMood);
  runPart('setTransientMood', setTransientMood, 'happy', 1200);
  runPart('toast', toast, '便签贴好了。', 'note', 'success');
  return true;
}

// Puts a retried note's newer text and tag into the stored one; true when it is stored.
function updateStickyNote(known, note, text, updatedAt) {
  const tag = NOTE_TAGS.includes(note.tag) ? note.tag : known.tag;
  if ((known.text === text && known.tag === tag) || updatedAt <= storedNumber(known.updatedAt)) return true;
  const before = { text: known.text, tag: known.tag, updatedAt: known.updatedAt };
  Object.assign(known, { text, tag, updatedAt });
  if (!saveState()) {
    Object.assign(known, before);
    return false;
  }
  runPart('renderNotes', renderNotes);
  return true;
}

function setStickyCollapsedFromWindow(payload) {
  if (!isPlainRecord(S)) return;
  if (!isPlainRecord(S.meta)) S.meta = {};
  S.meta.stickyCollapsed = !!(payload && payload.collapsed);
  saveState();
}

/** Subscribes the page to the state events; once, right after the first load. */
async function setupStateSync() {
  const bus = stateEventBus();
  if (!bus || typeof bus.listen !== 'function') return;
  const payloadOf = (e) => (e && e.payload && typeof e.payload === 'object' ? e.payload : {});
  try {
    await bus.listen(STATE_EVENT, (e) => {
      const p = payloadOf(e);
      applyStateSnapshot(p.json, p.source === undefined ? '' : p.source);
    });
    if (!settingsMode) {
      await bus.listen(MIRVO_NAMES.events.stickyAddNote, (e) => addStickyNoteFromWindow(payloadOf(e)));
      await bus.listen(MIRVO_NAMES.events.stickyCollapsed, (e) => setStickyCollapsedFromWindow(payloadOf(e)));
    }
  } catch (e) {
    console.warn('Mirvo: could not listen for state changes', e);
  }
}
