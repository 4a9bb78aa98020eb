// Keys and secrets of the state document (the model-service key, the voice
// keys, the calendar accounts' secrets). In the desktop they live in the
// system keyring: the page keeps them in memory, stores and broadcasts the
// document with those fields empty, and hands every change to the host. Only
// when there is no keyring at all (its first read fails) and in a plain browser
// do they stay in the document as typed. A keyring that refuses a write never
// puts a key in the clear: that value stays in memory for this run and is
// offered to the keyring again with the next change.

const SECRET_PATHS = MIRVO_NAMES.secretNames;

// 'document' until the keyring answered at start (and for good when it cannot).
let secretHome = 'document';
// path -> the value the keyring holds, as far as this page knows; for a path in
// keyringUnwritten, the value it was last asked to hold.
const keyringCopy = {};
// Paths whose last write the keyring refused: their values live in memory only.
const keyringUnwritten = new Set();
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

/** The document's text as stored and broadcast: secrets empty while the keyring keeps them. */
function stateTextForStorage(state) {
  if (!secretsInKeyring() || !isPlainRecord(state)) return JSON.stringify(state);
  const held = SECRET_PATHS.map((path) => [path, getPath(state, path)]);
  try {
    for (const [path, value] of held) if (value !== undefined) setPath(state, path, '');
    return JSON.stringify(state);
  } finally {
    for (const [path, value] of held) if (value !== undefined) setPath(state, path, value);
  }
}

// A refused write: the value stays in memory only; the person hears it once until the
// keyring takes every value again.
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
}

/** Resolves once every keyring write asked for so far has been answered (never rejects). */
function keyringWritesSettled() {
  return keyringQueue;
}

function writeSecret(path, value) {
  keyringCopy[path] = value;
  keyringQueue = keyringQueue
    .then(() => invokeHost('secret_set', { name: path, value }))
    .then(() => { if (keyringCopy[path] === value) keyringTook(path); },
      (error) => { if (keyringCopy[path] === value) keyringRefused(path, error); });
  return keyringQueue;
}

/** After a save: hands every secret that changed in memory, or was refused before, to the keyring. */
function pushSecretsToKeyring() {
  if (!secretsInKeyring() || !isPlainRecord(S)) return;
  for (const path of SECRET_PATHS) {
    const value = secretValue(S, path);
    if (value !== (keyringCopy[path] ?? '') || keyringUnwritten.has(path)) writeSecret(path, value);
  }
}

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
    const clear = secretValue(S, path);
    keyringCopy[path] = kept[path];
    if (clear) {
      clearInDocument = true;
      if (clear !== kept[path]) moved.push(path);
    } else if (kept[path]) {
      setPath(S, path, kept[path]);
      filled = true;
    }
  }
  // The keyring answered, so it keeps the keys from now on, even when it refuses one of them.
  let refused = false;
  for (const path of moved) {
    const value = secretValue(S, path);
    try {
      await invokeHost('secret_set', { name: path, value });
      keyringCopy[path] = value;
    } catch (error) {
      keyringCopy[path] = value;
      keyringRefused(path, error);
      refused = true;
    }
  }
  secretHome = 'keyring';
  // Values typed meanwhile follow; a clear secret of the stored text goes now. One the keyring
  // refused keeps its old clear copy in the stored text until the next change, so the next
  // start offers it to the keyring again.
  pushSecretsToKeyring();
  if (clearInDocument && !refused) saveState();
  if (clearInDocument || filled) refreshSecretViews();
  return secretHome;
}

/**
 * After a snapshot from another window replaced S (its secrets arrive empty):
 * puts back what this page knows at once, then asks the keyring for changes
 * another window made.
 */
function restoreSecretsAfterSnapshot() {
  if (!secretsInKeyring() || !isPlainRecord(S)) return;
  for (const path of SECRET_PATHS) {
    if (!secretValue(S, path) && keyringCopy[path]) setPath(S, path, keyringCopy[path]);
  }
  const turn = ++keyringReadTurn;
  readKeyring().then((found) => {
    // An earlier read may answer after a later one: its values would be older.
    if (turn !== keyringReadTurn) return;
    let changed = false;
    for (const path of SECRET_PATHS) {
      // A value the keyring refused lives only here: what the keyring holds is older.
      if (keyringUnwritten.has(path)) continue;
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
