// Constants, mode flags and small pure helpers shared by every part of the
// main and settings page. Nothing here touches the page at load time.

const STORAGE_KEY = MIRVO_NAMES.storageKey;
const SESSION_KEY = 'mirvo.session.v2';
const SITE_PATH = './site/index.html';
const DEFAULT_SOLO = '把今天过成一条舒服的线，不用很直。';
const WEEKDAYS = ['日', '一', '二', '三', '四', '五', '六'];
const MONTHS_EN = ['JANUARY', 'FEBRUARY', 'MARCH', 'APRIL', 'MAY', 'JUNE', 'JULY', 'AUGUST',
  'SEPTEMBER', 'OCTOBER', 'NOVEMBER', 'DECEMBER'];

/** n random base-36 characters (digits and a-z). */
function randomBase36(n) {
  return Math.random().toString(36).slice(2, 2 + n);
}

// This window's source identifier in state broadcasts; every window draws its own.
const WINDOW_ID = `win_${Date.now().toString(36)}${randomBase36(6)}`;

const PAGE_PARAMS = (() => {
  try { return new URLSearchParams(window.location.search); } catch (e) { return new URLSearchParams(''); }
})();

// Mode of this page, fixed for its life: the settings window, or the main panel.
const settingsMode = PAGE_PARAMS.get('settings') === '1' || window.__MIRVO_SETTINGS_MODE__ === true;
const initialSettingsTab = String(PAGE_PARAMS.get('tab') || window.__MIRVO_SETTINGS_TAB__ || 'pet');
const initialSettingsFocus = String(window.__MIRVO_SETTINGS_FOCUS__ || '');

/**
 * The page's one clock: every timer, reminder and date rule reads the time
 * here, so a test can move a whole day through it (the page tests install a
 * fake clock under Date and the timers).
 */
function nowMs() {
  return Date.now();
}

function nowDate() {
  return new Date(nowMs());
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function clamp(n, min, max) {
  return Math.min(Math.max(min, n), max);
}

function uid(prefix = 'id') {
  return `${prefix}_${nowMs().toString(36)}${randomBase36(5)}`;
}

function delay(ms) {
  return new Promise((resolve) => { setTimeout(() => resolve(), ms); });
}

/**
 * The first `max` UTF-16 units of a value's text, one fewer when the cut would
 * end on the high half of a surrogate pair: a lone surrogate is not valid
 * Unicode and the host refuses JSON that carries one. Every length limit on
 * user text goes through here.
 */
function cutText(value, max) {
  const text = value === undefined || value === null ? '' : String(value);
  if (text.length <= max) return text;
  let end = Math.max(0, max);
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

function escapeHTML(value = '') {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function escapeAttr(value = '') {
  return escapeHTML(value).replace(/`/g, '&#96;');
}

function SVG(name, cls = '') {
  return `<svg class="${escapeAttr(cls)}" aria-hidden="true" focusable="false"><use href="#i-${escapeAttr(name)}"></use></svg>`;
}

function dateKey(date = nowDate()) {
  const d = date instanceof Date ? date : new Date(date);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

function todayKey() {
  return dateKey(nowDate());
}

function parseDateKey(key) {
  const parts = String(key ?? '').split('-');
  const num = (text, fallback) => {
    const n = parseInt(text, 10);
    return Number.isFinite(n) ? n : fallback;
  };
  const d = new Date(1970, 0, 1);
  // setFullYear keeps years below 100 as they are; the month and day roll over like the calendar.
  d.setFullYear(num(parts[0], 1970), num(parts[1], 1) - 1, num(parts[2], 1));
  d.setHours(0, 0, 0, 0);
  return d;
}

function addDays(date, n) {
  const d = new Date(date instanceof Date ? date.getTime() : date);
  d.setDate(d.getDate() + n);
  return d;
}

function startOfWeekMonday(date = nowDate()) {
  const d = new Date(date instanceof Date ? date.getTime() : date);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d;
}

function formatDateCN(key) {
  const d = parseDateKey(key);
  return `${d.getMonth() + 1}月${d.getDate()}日`;
}

function formatWeekday(key) {
  return `星期${WEEKDAYS[parseDateKey(key).getDay()]}`;
}

function formatTimeAgo(ts) {
  const then = Number(ts ?? 0);
  const age = nowMs() - then;
  if (!Number.isFinite(age) || age < 0) return '刚刚';
  const minutes = Math.floor(age / 60000);
  if (minutes < 1) return '刚刚';
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} 小时前`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days} 天前`;
  return formatDateCN(dateKey(new Date(then)));
}

function eventStart(event) {
  if (!event || !event.date || !event.time) return null;
  const [hourText, minuteText] = String(event.time).split(':');
  const hour = parseInt(hourText, 10);
  if (!Number.isFinite(hour)) return null;
  const minute = parseInt(minuteText, 10);
  const d = parseDateKey(event.date);
  d.setHours(hour, Number.isFinite(minute) ? minute : 0, 0, 0);
  return d.getTime();
}

function getPath(obj, path) {
  let cur = obj;
  for (const part of String(path).split('.')) {
    if (cur === null || cur === undefined) return undefined;
    cur = cur[part];
  }
  return cur;
}

// Keys that would reach an object's prototype instead of the object itself.
const UNSAFE_KEYS = new Set(['__proto__', 'constructor', 'prototype']);

function setPath(obj, path, value) {
  const parts = String(path).split('.');
  if (!obj || typeof obj !== 'object' || parts.some((p) => UNSAFE_KEYS.has(p))) return;
  let cur = obj;
  for (const part of parts.slice(0, -1)) {
    if (cur[part] === null || typeof cur[part] !== 'object') cur[part] = {};
    cur = cur[part];
  }
  cur[parts[parts.length - 1]] = value;
}

// Writes that leave the page alone when it already shows the value: a timer that re-renders
// what has not changed then costs no style pass and no repaint (see the note on resting motion
// in css/mirvo.css).
function writeText(el, text) {
  const value = String(text);
  if (el && el.textContent !== value) el.textContent = value;
}

function writeAttr(el, name, value) {
  const text = String(value);
  if (el && el.getAttribute(name) !== text) el.setAttribute(name, text);
}
