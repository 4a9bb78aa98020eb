// Keys and secrets of the state document (the model-service key, the voice
// keys, the calendar accounts' secrets). In the desktop they live in the
// system keyring: the page keeps them in memory, stores and broadcasts the
// document with those fields empty, and hands every change to the host. When
// the keyring cannot be reached (and in a plain browser) they stay in the
// document as typed.

const SECRET_PATHS = [
  'settings.ai.apiKey',
  'settings.voice.cloudKey',
  'settings.voice.localKey',
  'settings.calendar.accounts.feishu.appSecret',
  'settings.calendar.accounts.dingtalk.appSecret',
  'settings.calendar.accounts.wecom.secret',
];

// 'document' until the keyring answered at start (and for good when it cannot).
let secretHome = 'document';
// path -> the value the keyring holds, as far as this page knows.
const keyringCopy = {};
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

function keyringFailed(error) {
  // Never the value: only that the keyring refused.
  console.warn('Mirvo: the keyring did not answer, keys stay in local storage', String(error));
  secretHome = 'document';
  // The document must carry the keys again, or the next start would find none.
  if (typeof saveState === 'function') saveState();
}

/** Resolves once every keyring write asked for so far has been answered (never rejects). */
function keyringWritesSettled() {
  return keyringQueue;
}

function writeSecret(path, value) {
  keyringCopy[path] = value;
  keyringQueue = keyringQueue
    .then(() => invokeHost('secret_set', { name: path, value }))
    .catch((error) => { if (secretsInKeyring()) keyringFailed(error); });
  return keyringQueue;
}

/** After a save: hands every secret that changed in memory to the keyring. */
function pushSecretsToKeyring() {
  if (!secretsInKeyring() || !isPlainRecord(S)) return;
  for (const path of SECRET_PATHS) {
    const value = secretValue(S, path);
    if (value !== (keyringCopy[path] ?? '')) writeSecret(path, value);
  }
}

function refreshSecretViews() {
  runPart('syncSettingsUI', typeof syncSettingsUI === 'function' && syncSettingsUI);
  runPart('updateAINote', typeof updateAINote === 'function' && updateAINote);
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
  try {
    // Until these are in the keyring the document keeps them.
    for (const path of moved) {
      const value = secretValue(S, path);
      await invokeHost('secret_set', { name: path, value });
      keyringCopy[path] = value;
    }
  } catch (error) {
    console.warn('Mirvo: the keyring did not answer, keys stay in local storage', String(error));
    return secretHome;
  }
  secretHome = 'keyring';
  // Values typed meanwhile follow; a clear secret of the stored text goes now.
  pushSecretsToKeyring();
  if (clearInDocument && typeof saveState === 'function') saveState();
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
