// Keys and secrets of the state document (the model-service key, the voice
// keys, the calendar accounts' secrets). In the desktop they live in the
// system keyring: the page keeps them in memory, stores and broadcasts the
// document with those fields empty, and hands every change to the host. Only
// when there is no keyring at all (its first read fails) and in a plain browser
// do they stay in the document as typed. A key typed into its field goes to
// the keyring once the person is done with the field, never per keystroke: a
// locked keyring's unlock prompt takes the keyboard, and the rest of the key
// would go into it. A keyring that refuses a write never puts a key in the
// clear: the host keeps that value in its memory for this run (every window
// reads it from there) and the keyring is asked again only when the person
// changes the key, or at the next start. A key an older document held in clear
// and the keyring has not taken yet keeps that stored copy, as it was, until
// the keyring takes the key (a refusal never loses a saved key) or the person
// clears or replaces the key.

const SECRET_PATHS = MIRVO_NAMES.secretNames;

// 'document' until the keyring answered at start (and for good when it cannot).
let secretHome = 'document';
// path -> the value the host holds (in the keyring, or in its memory while the keyring has
// not taken it), as far as this page knows.
const keyringCopy = {};
// Paths whose last value the keyring refused (it lives in the host's memory only).
const keyringUnwritten = new Set();
// path -> the clear copy the stored document held at start, while the keyring has not taken it.
const storedClear = {};
// path -> the value a person is still typing into the key's field (handed over once done).
const keyEdits = new Map();
// path -> writes this page has asked for and the host has not answered yet.
const keyringPending = new Map();
// path -> how many writes this page has asked for so far.
const keyringWriteCount = new Map();
const KEYRING_REFUSED_TEXT = '钥匙串暂时写不进去，这个密钥只留在本次运行里。';
let keyringRefusalTold = false;
// Writes to the keyring go out one after another, in the order they were made.
let keyringQueue = Promise.resolve();
// Counts keyring reads after snapshots; only the latest one's answer is taken.
let keyringReadTurn = 0;

function secretsInKeyring() {
  return secretHome === 'keyring';
}

function secretValue(state, path) {
  const v = getPath(state, path);
  return typeof v === 'string' ? v : '';
}

setStoredTextHook(stateTextForStorage);
addAfterSaveHook('pushSecretsToKeyring', () => pushSecretsToKeyring());

/**
 * Forgets clear copies that the stored text no longer holds: another window's save dropped
 * them once the keyring took the key (or a reset or an import wrote a document without them).
 */
function dropClearCopiesGoneFromStorage() {
  const paths = Object.keys(storedClear);
  if (paths.length === 0) return;
  let stored = null;
  try {
    stored = localStorage.getItem(STORAGE_KEY);
  } catch (e) {
    return;
  }
  for (const path of paths) {
    if (typeof stored !== 'string' || !stored.includes(JSON.stringify(storedClear[path]))) delete storedClear[path];
  }
}

/** `state` as text with every secret empty, or holding `kept[path]` where given. */
function textWithSecrets(state, kept) {
  const held = SECRET_PATHS.map((path) => [path, getPath(state, path)]).filter(([, value]) => value !== undefined);
  try {
    for (const [path] of held) setPath(state, path, Object.hasOwn(kept, path) ? kept[path] : '');
    return JSON.stringify(state);
  } finally {
    for (const [path, value] of held) setPath(state, path, value);
  }
}

/**
 * The document's text as stored: secrets empty while the keyring keeps them, except the clear
 * copy of a key the keyring has not taken yet (the copy the older document held, never a value
 * typed since).
 */
function stateTextForStorage(state) {
  if (!secretsInKeyring() || !isPlainRecord(state)) return JSON.stringify(state);
  dropClearCopiesGoneFromStorage();
  // A key the person cleared or replaced supersedes the older clear copy at once.
  if (state === S) {
    for (const path of Object.keys(storedClear)) if (secretChanged(path)) delete storedClear[path];
  }
  return textWithSecrets(state, storedClear);
}

/** The stored text as broadcast to the other windows: never a key, not even a kept clear copy. */
function stateTextForBroadcast(stored) {
  if (Object.keys(storedClear).length === 0) return stored;
  try {
    const doc = JSON.parse(stored);
    return isPlainRecord(doc) ? textWithSecrets(doc, {}) : stored;
  } catch (e) {
    return stored;
  }
}

// A refused write: the value stays in the host's memory only; the person hears it once until
// the keyring takes every value again.
function keyringRefused(path, error) {
  // Never the value: only that the keyring refused.
  console.warn('Mirvo: the keyring refused a key, it stays in memory only', String(error));
  keyringUnwritten.add(path);
  if (keyringRefusalTold) return;
  keyringRefusalTold = true;
  tellUser(KEYRING_REFUSED_TEXT);
}

function keyringTook(path) {
  keyringUnwritten.delete(path);
  if (keyringUnwritten.size === 0) keyringRefusalTold = false;
  if (Object.hasOwn(storedClear, path)) {
    // The keyring holds the key now: its clear copy leaves the stored text.
    delete storedClear[path];
    saveState();
  }
}

/** Resolves once every keyring write asked for so far has been answered (never rejects). */
function keyringWritesSettled() {
  return keyringQueue;
}

function writeSecret(path, value) {
  keyringCopy[path] = value;
  keyringPending.set(path, (keyringPending.get(path) ?? 0) + 1);
  keyringWriteCount.set(path, (keyringWriteCount.get(path) ?? 0) + 1);
  const answered = () => {
    const left = keyringPending.get(path) - 1;
    if (left > 0) keyringPending.set(path, left);
    else keyringPending.delete(path);
  };
  keyringQueue = keyringQueue
    .then(() => invokeHost('secret_set', { name: path, value }))
    .then(() => { answered(); if (keyringCopy[path] === value) keyringTook(path); },
      (error) => { answered(); if (keyringCopy[path] === value) keyringRefused(path, error); });
  return keyringQueue;
}

/** True when `path`'s value in S is one this page has not handed to the host yet. */
function secretChanged(path) {
  return !keyEdits.has(path) && secretValue(S, path) !== (keyringCopy[path] ?? '');
}

/**
 * After a save: hands every secret that changed in memory to the keyring, except one still
 * being typed. A value the keyring refused is not offered again (the host keeps it).
 */
function pushSecretsToKeyring() {
  if (!secretsInKeyring() || !isPlainRecord(S)) return;
  for (const path of SECRET_PATHS) {
    if (secretChanged(path)) writeSecret(path, secretValue(S, path));
  }
}

/** A key's field took a keystroke: the value waits in memory until the person is done. */
function secretFieldTyped(path, value) {
  if (SECRET_PATHS.includes(path) && secretsInKeyring()) keyEdits.set(path, value);
}

/** The person is done with a key's field (left it, pressed Enter): its value goes out. */
function secretFieldDone(path) {
  keyEdits.delete(path);
}

/** Hands over every key still being typed: the window is going away or out of sight. */
function commitKeyEdits() {
  if (keyEdits.size === 0) return;
  keyEdits.clear();
  saveState();
}

document.addEventListener('visibilitychange', () => {
  if (document.hidden) commitKeyEdits();
});
window.addEventListener('pagehide', () => commitKeyEdits());

function refreshSecretViews() {
  runPart('syncSettingsUI', syncSettingsUI);
  runPart('updateAINote', updateAINote);
}

async function readKeyring() {
  const found = {};
  for (const path of SECRET_PATHS) {
    const value = await invokeHost('secret_get', { name: path });
    found[path] = typeof value === 'string' ? value : '';
  }
  return found;
}

/**
 * At start (desktop): fills the secret fields from the keyring, and moves a
 * secret that an older document still holds in clear into the keyring, then
 * stores the document without it. Resolves with where the secrets live.
 */
async function loadSecretsFromKeyring() {
  if (!isDesktopRuntime() || !isPlainRecord(S)) return secretHome;
  // The document's clear values as stored, read before the wait: a snapshot from another
  // window may replace S meanwhile, with its secrets empty.
  const clearAtLoad = Object.fromEntries(SECRET_PATHS.map((path) => [path, secretValue(S, path)]));
  let kept;
  try {
    kept = await readKeyring();
  } catch (error) {
    console.warn('Mirvo: the keyring did not answer, keys stay in local storage', String(error));
    return secretHome;
  }
  const moved = [];
  let clearInDocument = false;
  let filled = false;
  for (const path of SECRET_PATHS) {
    const clear = clearAtLoad[path];
    keyringCopy[path] = kept[path];
    if (clear) {
      // Offered even when the host answers a value: that may be one it holds in memory because
      // the keyring refused it, and then the clear copy must stay. A value the host has is newer
      // than the copy an older document kept.
      clearInDocument = true;
      moved.push([path, clear, kept[path] || clear]);
    } else if (kept[path] && !secretValue(S, path)) {
      setPath(S, path, kept[path]);
      filled = true;
    }
  }
  // The keyring answered, so it keeps the keys from now on, even when it refuses one of them.
  for (const [path, clear, value] of moved) {
    try {
      await invokeHost('secret_set', { name: path, value });
    } catch (error) {
      storedClear[path] = clear;
      keyringRefused(path, error);
    }
    keyringCopy[path] = value;
    // Unless a key was typed meanwhile, the page holds the value offered.
    if (!secretValue(S, path) || secretValue(S, path) === clear) setPath(S, path, value);
  }
  secretHome = 'keyring';
  // Values typed meanwhile follow; a clear secret the keyring took leaves the stored text now,
  // one it refused keeps its copy there (so the next start offers it to the keyring again).
  pushSecretsToKeyring();
  if (clearInDocument) saveState();
  if (clearInDocument || filled) refreshSecretViews();
  return secretHome;
}

/**
 * After a snapshot from another window replaced S (its secrets arrive empty, or as a kept clear
 * copy when it came through storage): puts back what this page knows at once, then asks the
 * host for changes another window made. The host answers the newest value, held in its memory
 * while the keyring has not taken it.
 */
function restoreSecretsAfterSnapshot() {
  if (!secretsInKeyring() || !isPlainRecord(S)) return;
  for (const path of SECRET_PATHS) {
    // A key still being typed here stays as typed.
    const value = keyEdits.has(path) ? keyEdits.get(path) : keyringCopy[path];
    if (getPath(S, path) !== undefined || value) setPath(S, path, value ?? '');
  }
  const turn = ++keyringReadTurn;
  const writesBefore = new Map(keyringWriteCount);
  readKeyring().then((found) => {
    // An earlier read may answer after a later one: its values would be older.
    if (turn !== keyringReadTurn) return;
    let changed = false;
    for (const path of SECRET_PATHS) {
      // A write of this page still on its way, or asked for since the read began (a key typed
      // meanwhile), is newer than what the host answered.
      if (keyEdits.has(path) || keyringPending.has(path)
        || keyringWriteCount.get(path) !== writesBefore.get(path)) continue;
      if (found[path] === (keyringCopy[path] ?? '')) continue;
      keyringCopy[path] = found[path];
      if (isPlainRecord(S)) setPath(S, path, found[path]);
      changed = true;
    }
    if (changed) refreshSecretViews();
  }).catch((error) => {
    console.warn('Mirvo: could not read the keyring', String(error));
  });
}

/**
 * Before an imported document replaces S: a key the backup does not carry (a backup never
 * does) keeps the value it has now, wherever it lives, instead of the defaults' empty text.
 */
function keepSecretsNotInBackup(next, backup) {
  for (const path of SECRET_PATHS) {
    const carried = getPath(backup, path);
    if (typeof carried === 'string' && carried) continue;
    const current = secretValue(S, path);
    if (current || getPath(next, path) !== undefined) setPath(next, path, current);
  }
}
