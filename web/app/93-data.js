// Data tools of the settings sheet: the storage meter, backup export and import, the reset to
// the initial data and the version check.

const STORAGE_QUOTA_BYTES = 5 * 1024 * 1024;
const BACKUP_EXPORT_VERSION = 2;
const UPDATE_CHECK_MS = 420;
const DOWNLOAD_RELEASE_MS = 600;

function formatBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  return (n / (1024 * 1024)).toFixed(2) + ' MB';
}

/**
 * Bytes a text takes in the web view's local storage: WebKit keeps a text that is all
 * Latin-1 at one byte a character and any other text at two bytes a character.
 */
function storedTextBytes(text) {
  const s = String(text);
  // eslint-disable-next-line no-control-regex
  return /[^\u0000-\u00ff]/.test(s) ? s.length * 2 : s.length;
}

function documentStorageBytes() {
  try {
    return storedTextBytes(STORAGE_KEY) + storedTextBytes(JSON.stringify(S));
  } catch (error) {
    return 0;
  }
}

// Unreadable copies of the document that start-up kept aside.
async function keptAsideBytes() {
  try {
    const n = Number(await keptUnreadableBytes());
    return Number.isFinite(n) && n > 0 ? n : 0;
  } catch (error) {
    return 0;
  }
}

function drawStorageMeter(bytes) {
  const fill = document.getElementById('storageFill');
  const text = document.getElementById('storageText');
  const count = document.getElementById('storageCount');
  if (!fill || !text || !count || !isPlainRecord(S)) return;
  // Written the way the style serialises it, so an unchanged width is not written again.
  const width = Math.round(clamp(bytes / STORAGE_QUOTA_BYTES * 100, 1.5, 100) * 100) / 100 + '%';
  if (fill.style.width !== width) fill.style.width = width;
  writeText(text, formatBytes(bytes) + ' / 约 5 MB 本地配额');
  const notes = Array.isArray(S.notes) ? S.notes.length : 0;
  const todos = Array.isArray(S.todos) ? S.todos.length : 0;
  writeText(count, notes + ' 条便签 · ' + todos + ' 件小事');
}

/** Redraws the meter at once, and again when the count of the copies kept aside is known. */
function updateStorageUI() {
  if (!document.getElementById('storageFill') || !isPlainRecord(S)) return Promise.resolve();
  const own = documentStorageBytes();
  drawStorageMeter(own);
  return keptAsideBytes().then((extra) => {
    if (extra > 0) drawStorageMeter(documentStorageBytes() + extra);
  });
}

/**
 * The meter's redraw by the timer and after changes: only while the meter is on screen, for
 * it serialises the whole document and opens the database of the kept copies. Opening its
 * settings panel redraws it (updateStorageUI).
 */
function updateStorageUIWhenShown() {
  const fill = document.getElementById('storageFill');
  if (document.hidden || !fill || fill.getClientRects().length === 0) return Promise.resolve();
  return updateStorageUI();
}

// ------------------------------------------------------------ backup

/**
 * Removes every key and secret from a copy of the document: every shared secret name, and in
 * every calendar account (listed or not) the fields that are secret in the listed ones. A
 * backup file never carries them.
 */
function stripBackupSecrets(copy) {
  const accountsPrefix = 'settings.calendar.accounts.';
  const accountFields = new Set();
  for (const path of SECRET_PATHS) {
    const cut = path.lastIndexOf('.');
    const parent = getPath(copy, path.slice(0, cut));
    if (isPlainRecord(parent)) delete parent[path.slice(cut + 1)];
    if (path.startsWith(accountsPrefix)) accountFields.add(path.slice(cut + 1));
  }
  const accounts = getPath(copy, accountsPrefix.slice(0, -1));
  if (isPlainRecord(accounts)) {
    for (const account of Object.values(accounts)) {
      if (!isPlainRecord(account)) continue;
      for (const field of accountFields) delete account[field];
    }
  }
  return copy;
}

function exportBackupCopy() {
  const copy = stripBackupSecrets(JSON.parse(JSON.stringify(S)));
  if (!isPlainRecord(copy.meta)) copy.meta = {};
  copy.meta.exportedAt = nowDate().toISOString();
  copy.meta.exportVersion = BACKUP_EXPORT_VERSION;
  return copy;
}

function backupFileName() {
  return 'mirvo-backup-' + todayKey() + '.json';
}

function backupText(data) {
  return JSON.stringify(data, null, 2);
}

function backupFailureText(error) {
  if (typeof error === 'string') return error;
  return error && error.message ? String(error.message) : String(error);
}

function downloadJson(fileName, data) {
  const blob = new Blob([backupText(data)], { type: 'application/json' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  setTimeout(() => {
    link.remove();
    URL.revokeObjectURL(url);
  }, DOWNLOAD_RELEASE_MS);
}

async function exportBackup() {
  try {
    const data = exportBackupCopy();
    const fileName = backupFileName();
    if (isDesktopRuntime()) {
      const saved = await invokeHost('save_backup', {
        fileName,
        contents: backupText(data),
        windowLabel: settingsMode ? 'settings' : 'main'
      });
      if (saved === null || saved === undefined) toast('已取消导出。');
      else toast('备份已保存到：' + saved, 'download', 'success');
      return;
    }
    downloadJson(fileName, data);
    toast('备份已导出到浏览器的下载位置。', 'download', 'success');
  } catch (error) {
    toast('导出失败：' + backupFailureText(error), 'bell', 'alert');
  }
}

// ------------------------------------------------------------ replacing the document

const STORAGE_FULL_TEXT = '本地存储写不进去，当前数据没有改动。';

/**
 * Makes `next` the document and stores it. When the save fails the previous document comes
 * back, in memory as in storage, and false is returned.
 */
function replaceDocument(next) {
  const previous = S;
  S = next;
  if (typeof selectedDate !== 'undefined') selectedDate = todayKey();
  if (typeof viewWeekStart !== 'undefined') viewWeekStart = dateKey(startOfWeekMonday());
  if (!saveState()) {
    S = previous;
    return false;
  }
  applyTheme();
  applyProfile();
  runPart('updateMoodToday', updateMoodToday);
  renderAll();
  return true;
}

// A backup is a few levels deep. A file nested far deeper is no backup, and reading it whole
// would overflow the stack somewhere in parsing, merging, copying or storing it: such a file is
// refused from its text, before anything recursive touches it.
const BACKUP_MAX_DEPTH = 64;
const BACKUP_TOO_DEEP_TEXT = '这个文件层层嵌套太深，不是能读取的备份。';

/** True when the JSON text opens more than `limit` objects or lists inside each other. */
function jsonNestedDeeperThan(text, limit) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i += 1; // a backslash: the next character is part of the escape
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x7b || c === 0x5b) {
      depth += 1;
      if (depth > limit) return true;
    } else if ((c === 0x7d || c === 0x5d) && depth > 0) {
      depth -= 1;
    }
  }
  return false;
}

function readFileText(file) {
  if (typeof file.text === 'function') return file.text();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error || new Error('文件没有读出来'));
    reader.readAsText(file);
  });
}

async function importBackup(file, input) {
  const chooser = input || document.getElementById('importInput');
  try {
    if (!file) return;
    const text = await readFileText(file);
    if (jsonNestedDeeperThan(text, BACKUP_MAX_DEPTH)) throw new Error(BACKUP_TOO_DEEP_TEXT);
    const parsed = JSON.parse(text);
    if (!isPlainRecord(parsed)) throw new Error('不是有效的备份对象');
    if (!window.confirm('导入会用备份内容覆盖当前数据，继续吗？')) return;
    const next = migrateState(deepMerge(createDefaultState(), parsed));
    if (isPlainRecord(next.profile) && !isImageDataUrl(next.profile.customImage)) next.profile.customImage = null;
    keepSecretsNotInBackup(next, parsed);
    if (!replaceDocument(next)) throw new Error(STORAGE_FULL_TEXT);
    setPanelTab('now');
    closeSettings();
    toast('备份已经导入了。', 'check', 'success');
  } catch (error) {
    toast('导入失败：' + backupFailureText(error), 'bell', 'alert');
  } finally {
    if (chooser) chooser.value = '';
  }
}

function resetAllData() {
  if (!window.confirm('这会清空本机的便签、小事、日程、提醒配置和形象，恢复到初始状态。继续吗？')) return;
  // The stored text is replaced by the save below, not removed first: when that save fails,
  // the last good document must still be there.
  if (!replaceDocument(migrateState(createDefaultState()))) {
    toast('恢复失败：' + STORAGE_FULL_TEXT, 'bell', 'alert');
    return;
  }
  closeSettings();
  setPanelTab('now');
  toast('已经恢复到初始状态。', 'leaf', 'success');
}

// ------------------------------------------------------------ version

function updateUpdateStatus() {
  const status = document.getElementById('updateStatus');
  if (status) status.textContent = '当前为最新版本';
}

async function checkForUpdates() {
  const button = document.getElementById('checkUpdateBtn');
  const status = document.getElementById('updateStatus');
  if (button) button.disabled = true;
  if (status) status.textContent = '正在检查…';
  await delay(UPDATE_CHECK_MS);
  updateUpdateStatus();
  if (button) button.disabled = false;
  toast('当前为最新版本 ' + APP_VERSION + '。', 'check', 'success');
}
