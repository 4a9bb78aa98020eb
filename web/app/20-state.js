// The application state document: its defaults, the merge of a stored
// document over them, migration to the current shape, loading and saving.

// The page's current document; loading, snapshots, import and reset replace it whole.
let S = null;

const DAY_MS = 86400000;
const NOTE_TAGS = ['工作', '生活', '灵感'];
const MOOD_OVERRIDES = ['auto', 'idle', 'focus', 'happy', 'sleepy', 'rest', 'care'];

function defaultApps() {
  return [
    { id: 'app_feishu', name: '飞书', type: 'url', target: 'https://www.feishu.cn/', icon: '飞', note: '工作台' },
    { id: 'app_dingtalk', name: '钉钉', type: 'url', target: 'https://www.dingtalk.com/', icon: '钉', note: '工作台' },
    { id: 'app_wecom', name: '企业微信', type: 'url', target: 'https://work.weixin.qq.com/', icon: '企', note: '工作台' },
    { id: 'app_notion', name: 'Notion', type: 'url', target: 'https://www.notion.so/', icon: 'N', note: '笔记' },
  ];
}

function defaultCareRecords() {
  return {
    drink: { enabled: true, interval: 45, lastAt: null, snoozeUntil: 0 },
    stand: { enabled: true, interval: 60, lastAt: null, snoozeUntil: 0 },
    eyes: { enabled: true, interval: 20, lastAt: null, snoozeUntil: 0 },
  };
}

function defaultCalendarAccounts() {
  return {
    feishu: { connected: false, appId: '', appSecret: '', calendarId: '', account: '', connectedAt: null },
    dingtalk: { connected: false, appKey: '', appSecret: '', calendarId: '', account: '', connectedAt: null },
    wecom: { connected: false, corpId: '', secret: '', agentId: '', account: '', connectedAt: null },
  };
}

function defaultMoodGreetings() {
  return {
    morning: '上午好，{name}。今天也慢慢来。',
    afternoon: '下午好，{name}。把节奏放慢一点。',
    evening: '晚上好，{name}。今天辛苦了。',
  };
}

function createDefaultState() {
  const startDate = nowDate();
  const now = startDate.getTime();
  const today = dateKey(startDate);
  // Calendar days back, so a daylight-saving change cannot skip or repeat a day.
  const daysBack = (n) => dateKey(addDays(startDate, -n));
  const todo = (id, text, source, date, time, done, doneAt, createdAt) =>
    ({ id, text, source, date, time, done, doneAt, createdAt });
  const event = (id, title, time) => ({
    id, title, date: today, time, source: id === 'event_1' ? '本地' : '生活', lead: 10,
    done: false, remindedAt: null, snoozeUntil: 0, createdAt: now - 5000000,
  });
  return {
    version: 2,
    profile: {
      name: '小满',
      petName: '毛球',
      theme: 'cream',
      petSize: 1,
      customImage: null,
      city: '杭州',
      weather: '22° 晴',
      weatherLat: null,
      weatherLon: null,
      weatherUpdated: 0,
      zodiac: '天秤座',
      solo: DEFAULT_SOLO,
    },
    settings: {
      appearance: { idleAnimations: true, alwaysOnTop: false, sound: true },
      reminders: {
        ...defaultCareRecords(),
        style: 'bubble',
        smartDelay: true,
        typingCooldown: 8,
        quietStart: '22:30',
        quietEnd: '08:00',
      },
      calendar: { lead: 10, bubbleOnly: true, localEnabled: true, accounts: defaultCalendarAccounts() },
      voice: {
        enabled: false, wakeWord: '毛球', asr: 'cloud',
        cloudEndpoint: '', cloudKey: '', localEndpoint: '', localModel: 'base',
      },
      ai: { enabled: false, protocol: 'openai', endpoint: '', model: 'gpt-4o-mini', apiKey: '' },
      sync: { enabled: false, mode: 'local', user: null, lastSync: null },
      system: { autoLaunch: false, autoUpdate: false, updateFeed: '' },
      mood: defaultMoodGreetings(),
    },
    focus: { minutes: 30, running: false, endsAt: null, startedAt: null, totalMs: 0 },
    todos: [
      todo('todo_today_1', '把今天的重点收成三件小事', '毛球', today, '', true, now - 3600000, now - 7200000),
      todo('todo_today_2', '给下午留一段不被打断的时间', '专注', today, '', false, null, now - 7000000),
      todo('todo_today_3', '下班前，给明天写一句话', '生活', today, '', false, null, now - 6800000),
      todo('todo_hist_1', '把项目周报收个尾', '工作', daysBack(1), '18:20', true, now - DAY_MS, now - 2 * DAY_MS),
      todo('todo_hist_2', '给下周留一页空白', '生活', daysBack(2), '', true, now - 2 * DAY_MS, now - 3 * DAY_MS),
      todo('todo_hist_3', '回访老朋友的消息', '生活', daysBack(3), '20:10', true, now - 3 * DAY_MS, now - 4 * DAY_MS),
      todo('todo_hist_4', '整理桌面和下载文件夹', '工作', daysBack(4), '', false, null, now - 5 * DAY_MS),
      todo('todo_hist_5', '读十页一直想读的书', '生活', daysBack(5), '', true, now - 5 * DAY_MS, now - 6 * DAY_MS),
    ],
    events: [
      event('event_1', '和产品过一遍本周节奏', '14:30'),
      event('event_2', '傍晚走一小段路', '18:40'),
    ],
    notes: [
      {
        id: 'note_welcome', text: '毛球的第一条便签：今天不用把每件事都做完。先挑一件最小的，开始了就好。',
        tag: '灵感', pinned: true, createdAt: now - 6000000, updatedAt: now - 6000000,
      },
      {
        id: 'note_2', text: '下周想试试：上午先不打开群聊，把最需要想清楚的那件事放在前面。',
        tag: '工作', pinned: false, createdAt: now - DAY_MS, updatedAt: now - DAY_MS,
      },
    ],
    chats: [{ role: 'pet', text: '我在呢。今天想先做一件什么小事？', ts: now - 300000 }],
    customReminders: [],
    moodSeries: {},
    apps: defaultApps(),
    stats: { focusSessions: 0, focusMinutes: 0, todosDone: 1, careDone: 0 },
    meta: {
      version: 2,
      createdAt: now,
      lastOpen: today,
      stickyCollapsed: false,
      moodOverride: 'auto',
      welcomeDate: '',
    },
  };
}

// ------------------------------------------------------------ merging

function isPlainRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * Lays `incoming` over `base` (a default document or part of one) without
 * changing either. Keys that would reach a prototype are skipped, so outside
 * JSON cannot change the behaviour of every object in the page.
 */
function deepMerge(base, incoming) {
  if (Array.isArray(base)) return Array.isArray(incoming) ? incoming.slice() : base;
  if (base !== null && typeof base === 'object') {
    const out = { ...base };
    if (incoming !== null && typeof incoming === 'object') {
      for (const key of Object.keys(incoming)) {
        if (UNSAFE_KEYS.has(key)) continue;
        const baseValue = Object.prototype.hasOwnProperty.call(base, key) ? base[key] : undefined;
        out[key] = deepMerge(baseValue, incoming[key]);
      }
    }
    return out;
  }
  return incoming === undefined ? base : incoming;
}

// ------------------------------------------------------------ migration

// A stored value as text: text stays, finite numbers become their text, anything else is empty.
function storedText(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

// A stored time in ms: a non-zero finite number (or numeric text), else the fallback.
function storedMs(value, fallback) {
  if (typeof value !== 'number' && typeof value !== 'string') return fallback;
  const n = Number(value);
  return value !== '' && Number.isFinite(n) && n !== 0 ? n : fallback;
}

// Numeric value of a stored scalar, NaN for anything that is not a number or text.
function storedNumber(value) {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' || typeof value === 'boolean' || value === null) return Number(value);
  return NaN;
}

function dateKeyOfMs(ms) {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? todayKey() : dateKey(d);
}

/** A launcher entry in its one valid shape, or null when it has no target. */
function normalizeApp(entry) {
  if (!isPlainRecord(entry)) return null;
  const type = entry.type === 'app' ? 'app' : 'url';
  const name = cutText(storedText(entry.name).trim(), 20) || '未命名';
  const target = storedText(entry.target).trim();
  if (!target) return null;
  const id = storedText(entry.id) || uid('app');
  const icon = cutText(storedText(entry.icon) || Array.from(name)[0] || '', 4);
  const note = cutText(storedText(entry.note), 30);
  return { id, name, type, target, icon, note };
}

function migrateTodo(t, now) {
  const doneAt = storedMs(t.doneAt, null);
  const createdAt = storedMs(t.createdAt, now);
  return {
    id: storedText(t.id) || uid('todo'),
    text: storedText(t.text) || '一件小事',
    source: storedText(t.source) || '自己',
    sourceKey: storedText(t.sourceKey) || null,
    date: storedText(t.date) || dateKeyOfMs(doneAt || storedMs(t.createdAt, 0) || now),
    time: storedText(t.time),
    done: !!t.done,
    doneAt,
    createdAt,
  };
}

function migrateEvent(e, now) {
  const lead = storedNumber(e.lead);
  const record = {
    id: storedText(e.id) || uid('event'),
    title: storedText(e.title) || '一场安排',
    date: storedText(e.date) || todayKey(),
    time: storedText(e.time) || '09:00',
    source: storedText(e.source) || '本地',
    // An empty text or null read as 0 (remind at the start); an absent lead takes the default.
    lead: Number.isFinite(lead) ? lead : 10,
    done: !!e.done,
    remindedAt: storedMs(e.remindedAt, null),
    snoozeUntil: storedMs(e.snoozeUntil, 0),
    createdAt: storedMs(e.createdAt, now),
  };
  if (e.demo === true) record.demo = true;
  return record;
}

function migrateNote(n, now) {
  const createdAt = storedMs(n.createdAt, now);
  return {
    id: storedText(n.id) || uid('note'),
    text: storedText(n.text),
    tag: NOTE_TAGS.includes(n.tag) ? n.tag : '工作',
    pinned: !!n.pinned,
    createdAt,
    updatedAt: storedMs(n.updatedAt, createdAt),
  };
}

function migrateChat(c, now) {
  return { role: c.role === 'user' ? 'user' : 'pet', text: storedText(c.text), ts: storedMs(c.ts, now) };
}

// Records of a stored list: entries that are not records (null, numbers, texts, lists) carry nothing to keep.
function storedRecords(list) {
  return Array.isArray(list) ? list.filter(isPlainRecord) : null;
}

function containsText(value, needle) {
  return typeof value === 'string' && value.includes(needle);
}

// The steps of the migration, in the order migrateState runs them. Each normalises one part of
// a merged document in place; `now` is the clock at the start of the migration.

// 1.
function migrateVersion(doc) {
  doc.version = 2;
}

// A section that must be a record; anything else becomes an empty one.
function ensureSection(parent, key) {
  if (!isPlainRecord(parent[key])) parent[key] = {};
  return parent[key];
}

// 2.
function migrateSections(doc) {
  ensureSection(doc, 'profile');
  const settings = ensureSection(doc, 'settings');
  for (const key of ['appearance', 'reminders', 'calendar']) ensureSection(settings, key);
  ensureSection(settings.calendar, 'accounts');
  for (const key of ['voice', 'ai', 'sync', 'system', 'mood']) ensureSection(settings, key);
  for (const key of ['focus', 'meta', 'stats']) ensureSection(doc, key);
}

// 3.
function migrateProfile(doc) {
  const profile = doc.profile;
  profile.name = storedText(profile.name) || '小满';
  profile.petName = storedText(profile.petName) || '毛球';
  profile.theme = storedText(profile.theme) || 'cream';
  const petSize = storedNumber(profile.petSize);
  profile.petSize = Number.isFinite(petSize) && petSize !== 0 ? petSize : 1;
  profile.city = storedText(profile.city) || '杭州';
  profile.weather = (storedText(profile.weather) || '22° 晴').replace(/\s*·\s*/g, ' ').trim() || '22° 晴';
  for (const key of ['weatherLat', 'weatherLon']) {
    const v = profile[key];
    const n = Number(v);
    profile[key] = (typeof v === 'number' || (typeof v === 'string' && v.trim() !== '')) && Number.isFinite(n) ? n : null;
  }
  const weatherUpdated = storedNumber(profile.weatherUpdated);
  profile.weatherUpdated = Number.isFinite(weatherUpdated) ? weatherUpdated : 0;
  profile.zodiac = storedText(profile.zodiac) || '天秤座';
  profile.solo = storedText(profile.solo) || DEFAULT_SOLO;
}

// 4. A run whose end passed while no window was open stops without credit.
function migrateFocus(doc, now) {
  const focus = doc.focus;
  const minutes = storedNumber(focus.minutes);
  focus.minutes = [15, 30, 45, 60].includes(minutes) ? minutes : 30;
  if (typeof focus.running !== 'boolean') focus.running = false;
  if (focus.running) {
    const endsAt = storedNumber(focus.endsAt);
    if (!focus.endsAt || !(endsAt > now)) {
      focus.running = false;
      focus.endsAt = null;
      focus.startedAt = null;
    }
  }
}

// 5.
function migrateTodoList(doc, now) {
  const todos = storedRecords(doc.todos);
  doc.todos = todos
    ? todos.filter((t) => !containsText(t.text, '和设计师对齐桌宠动效')).map((t) => migrateTodo(t, now))
    : [];
}

// 6.
function migrateEventList(doc, now) {
  const events = storedRecords(doc.events);
  doc.events = events
    ? events.filter((e) => e.id !== 'event_design' && !containsText(e.title, '和设计师对齐桌宠动效'))
      .map((e) => migrateEvent(e, now))
    : [];
}

// 7.
function migrateNoteList(doc, now) {
  const notes = storedRecords(doc.notes);
  doc.notes = notes ? notes.map((n) => migrateNote(n, now)) : [];
}

// 8.
function migrateChatList(doc, now) {
  const chats = storedRecords(doc.chats);
  doc.chats = chats ? chats.map((c) => migrateChat(c, now)).slice(-80) : [];
}

// 9.
function migrateCustomReminders(doc) {
  doc.customReminders = storedRecords(doc.customReminders) || [];
}

// 10.
function migrateStats(doc) {
  const stats = doc.stats;
  const counter = (v) => { const n = storedNumber(v); return Number.isFinite(n) ? n : 0; };
  doc.stats = {
    focusSessions: counter(stats.focusSessions),
    focusMinutes: counter(stats.focusMinutes),
    todosDone: counter(stats.todosDone),
    careDone: counter(stats.careDone),
  };
}

// 11.
function migrateApps(doc) {
  if (Array.isArray(doc.apps) && doc.apps.length > 0) {
    doc.apps = doc.apps
      .filter((a) => isPlainRecord(a) && a.id !== 'app_site' && a.type !== 'site')
      .map(normalizeApp)
      .filter(Boolean);
  } else {
    doc.apps = defaultApps();
  }
}

// Each default record overlaid with the stored record's fields (stored fields win).
function overlayDefaults(parent, defaults) {
  for (const key of Object.keys(defaults)) {
    parent[key] = { ...defaults[key], ...(isPlainRecord(parent[key]) ? parent[key] : {}) };
  }
}

// 12.
function migrateCalendarAccounts(doc) {
  overlayDefaults(doc.settings.calendar.accounts, defaultCalendarAccounts());
}

// 13.
function migrateOlderCalendarFlag(doc) {
  const calendar = doc.settings.calendar;
  const feishu = calendar.accounts.feishu;
  if (calendar.connected && !feishu.connected) {
    feishu.connected = true;
    feishu.account = storedText(calendar.feishuAccount) || '飞书';
  }
}

// 14.
function migrateCalendarLead(doc) {
  const calendar = doc.settings.calendar;
  const lead = storedNumber(calendar.lead);
  calendar.lead = [5, 10, 15, 30].includes(lead) ? lead : 10;
}

// 15.
function migrateCalendarFlags(doc) {
  const calendar = doc.settings.calendar;
  calendar.bubbleOnly = calendar.bubbleOnly !== false;
  calendar.localEnabled = calendar.localEnabled !== false;
}

// 16.
function migrateCareRecords(doc) {
  overlayDefaults(doc.settings.reminders, defaultCareRecords());
}

// 17.
function migrateReminderSettings(doc) {
  const reminders = doc.settings.reminders;
  const cooldown = storedNumber(reminders.typingCooldown);
  reminders.typingCooldown = Number.isFinite(cooldown) && cooldown !== 0 ? cooldown : 8;
  reminders.quietStart = storedText(reminders.quietStart) || '22:30';
  reminders.quietEnd = storedText(reminders.quietEnd) || '08:00';
  if (!['bubble', 'popup', 'sound'].includes(reminders.style)) reminders.style = 'bubble';
}

// 18.
function migrateAppearance(doc) {
  doc.settings.appearance.alwaysOnTop = false;
}

// 19.
function migrateVoice(doc) {
  const voice = doc.settings.voice;
  voice.asr = voice.asr === 'local' ? 'local' : 'cloud';
  voice.wakeWord = storedText(voice.wakeWord) || '毛球';
}

// 20.
function migrateAi(doc) {
  const ai = doc.settings.ai;
  if (ai.protocol !== 'openai' && ai.protocol !== 'anthropic') ai.protocol = 'openai';
  delete ai.name;
  if (!ai.endpoint) ai.endpoint = '';
  if (!ai.model) ai.model = ai.protocol === 'anthropic' ? 'claude-3-5-sonnet-latest' : 'gpt-4o-mini';
}

// 21.
function migrateSyncAndSystem(doc) {
  const { sync, system } = doc.settings;
  if (!['local', 'folder', 'webdav', 'supabase'].includes(sync.mode)) sync.mode = 'local';
  if (!system.updateFeed) system.updateFeed = '';
}

// 22.
function migrateMoodGreetings(doc) {
  doc.settings.mood = { ...defaultMoodGreetings(), ...doc.settings.mood };
}

// 23. Every mood entry is a record with a samples list, whatever was stored.
function migrateMoodSeries(doc) {
  const series = {};
  if (isPlainRecord(doc.moodSeries)) {
    for (const key of Object.keys(doc.moodSeries)) {
      if (UNSAFE_KEYS.has(key)) continue;
      const entry = doc.moodSeries[key];
      series[key] = isPlainRecord(entry) ? entry : { samples: [] };
      if (!Array.isArray(series[key].samples)) series[key].samples = [];
    }
  }
  doc.moodSeries = series;
}

// 24.
function migrateMeta(doc, now) {
  const meta = doc.meta;
  meta.stickyCollapsed = !!meta.stickyCollapsed;
  if (!MOOD_OVERRIDES.includes(meta.moodOverride)) meta.moodOverride = 'auto';
  if (!meta.createdAt) meta.createdAt = now;
  if (!meta.welcomeDate) meta.welcomeDate = '';
}

/** Brings a merged document to the current shape, in place. No stored value makes it throw. */
function migrateState(state) {
  const doc = isPlainRecord(state) ? state : createDefaultState();
  const now = nowMs();
  migrateVersion(doc);
  migrateSections(doc);
  migrateProfile(doc);
  migrateFocus(doc, now);
  migrateTodoList(doc, now);
  migrateEventList(doc, now);
  migrateNoteList(doc, now);
  migrateChatList(doc, now);
  migrateCustomReminders(doc);
  migrateStats(doc);
  migrateApps(doc);
  migrateCalendarAccounts(doc);
  migrateOlderCalendarFlag(doc);
  migrateCalendarLead(doc);
  migrateCalendarFlags(doc);
  migrateCareRecords(doc);
  migrateReminderSettings(doc);
  migrateAppearance(doc);
  migrateVoice(doc);
  migrateAi(doc);
  migrateSyncAndSystem(doc);
  migrateMoodGreetings(doc);
  migrateMoodSeries(doc);
  migrateMeta(doc, now);
  return doc;
}

// ------------------------------------------------------------ unreadable stored text

// A stored text that cannot be used is kept in IndexedDB of the same origin before anything is
// written over it: there it does not take the local-storage room the document needs. The newest
// few copies stay.
const KEPT_DB = 'mirvo-kept';
const KEPT_STORE = 'unreadable';
const KEPT_COPIES = 3;
const KEEP_TIMEOUT_MS = 10000;
// Where earlier versions put such a copy, inside the document's own local-storage quota.
const LEGACY_UNREADABLE_KEY = 'mirvo.state.v1.unreadable';

// The stored text that saves must not overwrite: set while it is being kept, and for the rest
// of the page's life when keeping it failed. The document then lives in memory only.
let heldStoredText = null;
let keepingStoredText = false;
// Stands for a stored text that could not even be read: nothing tells when it is gone.
const UNREAD_TEXT = Object.freeze({});
let saveWanted = false;

function utf8Bytes(text) {
  try {
    return new TextEncoder().encode(text).length;
  } catch (e) {
    return text.length * 2;
  }
}

function requestDone(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function transactionDone(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new DOMException('the transaction was aborted', 'AbortError'));
  });
}

async function openKeptDb() {
  if (typeof indexedDB === 'undefined' || !indexedDB) throw new Error('IndexedDB is not available');
  const request = indexedDB.open(KEPT_DB, 1);
  request.onupgradeneeded = () => {
    const store = request.result.createObjectStore(KEPT_STORE, { autoIncrement: true });
    store.createIndex('bytes', 'bytes');
  };
  return requestDone(request);
}

/** Adds a copy of `text` (unless the newest copy is the same text) and drops all but the newest few. */
async function keepUnreadableCopy(text) {
  const db = await openKeptDb();
  try {
    const tx = db.transaction(KEPT_STORE, 'readwrite');
    const done = transactionDone(tx);
    const store = tx.objectStore(KEPT_STORE);
    const keys = await requestDone(store.getAllKeys());
    const newest = keys.length ? await requestDone(store.get(keys[keys.length - 1])) : null;
    if (!newest || newest.text !== text) {
      store.add({ keptAt: nowMs(), bytes: utf8Bytes(text), text });
      for (const key of keys.slice(0, Math.max(0, keys.length + 1 - KEPT_COPIES))) store.delete(key);
    }
    await done;
  } finally {
    db.close();
  }
}

/** The UTF-8 size of the kept unreadable copies; 0 when there are none or they cannot be read. */
async function keptUnreadableBytes() {
  let db;
  try {
    db = await openKeptDb();
    const tx = db.transaction(KEPT_STORE, 'readonly');
    const cursorRequest = tx.objectStore(KEPT_STORE).index('bytes').openKeyCursor();
    return await new Promise((resolve, reject) => {
      let total = 0;
      cursorRequest.onsuccess = () => {
        const cursor = cursorRequest.result;
        if (!cursor) { resolve(total); return; }
        total += Number(cursor.key) || 0;
        cursor.continue();
      };
      cursorRequest.onerror = () => reject(cursorRequest.error);
    });
  } catch (e) {
    return 0;
  } finally {
    if (db) db.close();
  }
}

function withTimeout(promise, ms) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('no answer in time')), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// What later parts of the page add to saving, registered by them when the script loads (the
// state module calls no later file): the text a document is stored as (the keyring's part blanks
// its secrets), the work after each stored save (the keyring, the broadcast to the other windows)
// and how a notice reaches the person (a toast).
const stateHooks = {
  storedText: (doc) => JSON.stringify(doc),
  afterSave: [],
  notice: (message) => console.warn('Mirvo: ' + message),
};

function setStoredTextHook(fn) { stateHooks.storedText = fn; }
function addAfterSaveHook(label, fn) { stateHooks.afterSave.push({ label, fn }); }
function setNoticeHook(fn) { stateHooks.notice = fn; }

function tellUser(message) {
  stateHooks.notice(message);
}

// Saves wait until `raw` is kept; when it cannot be kept they never write over it. A copy that
// is kept only after the user was told it could not be (a slow disk) still frees the saves.
function keepBeforeOverwrite(raw) {
  heldStoredText = raw;
  keepingStoredText = true;
  const keeping = typeof raw === 'string'
    ? keepUnreadableCopy(raw)
    : Promise.reject(new Error('the stored text could not be read'));
  const release = () => {
    if (heldStoredText !== raw) return false;
    heldStoredText = null;
    keepingStoredText = false;
    if (saveWanted) {
      saveWanted = false;
      saveState();
    }
    return true;
  };
  return withTimeout(keeping, KEEP_TIMEOUT_MS).then(() => {
    if (release()) tellUser('本地数据读不出来，已另存一份副本，先从初始数据开始。');
  }, (e) => {
    if (heldStoredText !== raw) return;
    keepingStoredText = false;
    console.warn('Mirvo: could not keep unreadable state', describeStateError(e));
    tellUser('本地保存的数据读不出来，已原样保留，没有覆盖；这次的改动只在内存里。');
    // The copy landed after all: saves write again, so the user hears that the copy is kept.
    keeping.then(() => {
      if (release()) tellUser('本地数据读不出来，已另存一份副本，先从初始数据开始。');
    }, () => {});
  });
}

// A copy that earlier versions left in local storage moves to IndexedDB, freeing its room.
function moveLegacyUnreadableCopy() {
  let raw = null;
  try {
    raw = localStorage.getItem(LEGACY_UNREADABLE_KEY);
  } catch (e) {
    return Promise.resolve();
  }
  if (raw === null) return Promise.resolve();
  return withTimeout(keepUnreadableCopy(raw), KEEP_TIMEOUT_MS).then(() => {
    if (localStorage.getItem(LEGACY_UNREADABLE_KEY) === raw) localStorage.removeItem(LEGACY_UNREADABLE_KEY);
  }).catch((e) => console.warn('Mirvo: could not move the kept unreadable state', describeStateError(e)));
}

// A held text protects only itself: once storage holds something else (a reset removed it, another
// window stored a document), saves may write again.
function saveHeld() {
  if (heldStoredText === null) return false;
  if (keepingStoredText || heldStoredText === UNREAD_TEXT) return true;
  let current = null;
  try {
    current = localStorage.getItem(STORAGE_KEY);
  } catch (e) {
    return true;
  }
  if (current === heldStoredText) return true;
  heldStoredText = null;
  return false;
}

// ------------------------------------------------------------ loading and saving

// A short description of a failure that never repeats stored text (it may hold keys).
function describeStateError(error) {
  if (error instanceof SyntaxError) return 'SyntaxError: the stored text is not valid JSON';
  return error;
}

function seedState() {
  try {
    return migrateState(createDefaultState());
  } catch (e) {
    return createDefaultState();
  }
}

/**
 * The current document from storage; never throws. A stored text that cannot be used gives the
 * seed document and is kept before any save may write over it (see keepBeforeOverwrite).
 */
function loadState() {
  moveLegacyUnreadableCopy();
  let raw = null;
  try {
    raw = localStorage.getItem(STORAGE_KEY);
  } catch (e) {
    console.warn('Mirvo: could not read local state', e);
    keepBeforeOverwrite(UNREAD_TEXT);
    return seedState();
  }
  if (!raw) return seedState();
  try {
    const parsed = JSON.parse(raw);
    // JSON that is not a document (a number, a text, null, a list) carries nothing to merge.
    if (!isPlainRecord(parsed)) throw new TypeError('the stored text is not a state document');
    return migrateState(deepMerge(createDefaultState(), parsed));
  } catch (e) {
    console.warn('Mirvo: could not read local state', describeStateError(e));
    keepBeforeOverwrite(raw);
    return seedState();
  }
}

/** Stores S whole; true when written. A failed save leaves the stored text as it was. */
function saveState() {
  if (!isPlainRecord(S)) {
    console.warn('Mirvo: could not save state', 'no document is loaded');
    return false;
  }
  if (saveHeld()) {
    saveWanted = true;
    return false;
  }
  try {
    localStorage.setItem(STORAGE_KEY, stateHooks.storedText(S));
  } catch (e) {
    console.warn('Mirvo: could not save state', e);
    return false;
  }
  for (const hook of stateHooks.afterSave) {
    try {
      hook.fn();
    } catch (error) {
      console.error('Mirvo: ' + hook.label + ' failed', error);
    }
  }
  return true;
}
