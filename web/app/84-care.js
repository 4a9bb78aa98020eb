// Gentle body-care reminders (drink, stand up, look into the distance), quiet hours and the
// typing hold-back, the care card of the now tab and the care panel's own buttons.

const CARE = {
  drink: { label: '喝水', icon: 'coffee', title: '喝两口水吧。', text: '不用一大杯，润一润就好。杯子就在手边吗？' },
  stand: { label: '起身', icon: 'stand', title: '站起来伸个懒腰。', text: '肩膀转一转，走到窗边看一眼远处。' },
  eyes: { label: '远眺', icon: 'eye', title: '让眼睛离开屏幕一会儿。', text: '看 20 秒窗外就好。毛球替你数着。' },
};
const CARE_KEYS = ['drink', 'stand', 'eyes'];
const CARE_STYLES = ['bubble', 'popup', 'sound'];
const CARE_DEFAULT_INTERVAL = 45;
const CARE_BUBBLE_MS = 20000;
const CARE_TEST_DELAY = 120;
const CARE_SNOOZE_MINUTES = 10;
const CARE_SNOOZE_MS = CARE_SNOOZE_MINUTES * 60000;
// The settings window asks the main panel for the test reminder through this event.
const CARE_TEST_EVENT = MIRVO_NAMES.events.careTest;

let lastTypingAt = 0;

function careSettings() {
  if (!S || !S.settings || typeof S.settings !== 'object') return {};
  const reminders = S.settings.reminders;
  return reminders && typeof reminders === 'object' ? reminders : {};
}

function careRecord(key) {
  const record = careSettings()[key];
  return record && typeof record === 'object' ? record : {};
}

function isCareKey(key) {
  return Object.prototype.hasOwnProperty.call(CARE, key);
}

// "HH:MM" as minutes of the day; a part that is no number counts as 0.
function clockMinutes(text) {
  const [h, m] = String(text).split(':');
  return (parseInt(h, 10) || 0) * 60 + (parseInt(m, 10) || 0);
}

function isQuietHours() {
  const reminders = careSettings();
  const start = clockMinutes(reminders.quietStart || '22:30');
  const end = clockMinutes(reminders.quietEnd || '08:00');
  const d = nowDate();
  const now = d.getHours() * 60 + d.getMinutes();
  if (start === end) return false;
  return start < end ? start <= now && now < end : now >= start || now < end;
}

function isTypingNow() {
  const reminders = careSettings();
  if (!reminders.smartDelay) return false;
  const cooldown = Number(reminders.typingCooldown);
  const seconds = Number.isFinite(cooldown) && cooldown !== 0 ? cooldown : 8;
  return nowMs() - lastTypingAt < seconds * 1000;
}

/**
 * A stored time more than `ahead` ms after `now` was written before the clock was set back;
 * it counts as `now + ahead`. Kept as it was, it would hold its reminder until the clock
 * caught up again (a day back meant a day without reminders).
 */
function settledTime(ms, now, ahead = 0) {
  return Number(ms) > now + ahead ? now + ahead : ms;
}

// The time a reminder counts from: its last showing, else the document's creation; 0 when neither.
function careAnchor(record) {
  return Number(record.lastAt) || Number(S && S.meta ? S.meta.createdAt : 0) || 0;
}

function careNextAt(key) {
  const record = careRecord(key);
  const now = nowMs();
  const interval = Number(record.interval);
  const minutes = Number.isFinite(interval) && interval !== 0 ? interval : CARE_DEFAULT_INTERVAL;
  const snooze = Number(record.snoozeUntil);
  if (snooze) return settledTime(snooze, now, CARE_SNOOZE_MS);
  return settledTime(careAnchor(record) || now, now) + minutes * 60000;
}

// Stores the anchors that lie ahead of the clock as now, so that the reminders run on from here.
function settleCareAnchors(now) {
  let changed = false;
  for (const key of CARE_KEYS) {
    const record = careSettings()[key];
    if (!record || typeof record !== 'object') continue;
    if (careAnchor(record) > now) {
      record.lastAt = now;
      changed = true;
    }
    const snooze = Number(record.snoozeUntil);
    if (snooze > now + CARE_SNOOZE_MS) {
      record.snoozeUntil = now + CARE_SNOOZE_MS;
      changed = true;
    }
  }
  return changed;
}

function bubbleShowing() {
  return !!(dom.petBubble && dom.petBubble.classList.contains('is-visible'));
}

/**
 * Whether a reminder delivered now reaches a person. The bubble of a hidden panel is seen by
 * nobody; a system notification or a tone is noticed with the panel put away.
 */
function careDeliveryNoticed() {
  if (panelSeen()) return true;
  const style = careSettings().style;
  if (style === 'sound') return true;
  if (style === 'popup') return typeof Notification !== 'undefined' && Notification.permission !== 'denied';
  return false;
}

/**
 * Shows the first due reminder and uses it up; true when one was shown. A reminder that only
 * the bubble of a hidden panel would carry stays due for the check that runs on showing; while
 * the panel is being shown for a schedule reminder, that one comes first.
 */
function checkCareReminders() {
  if (!S) return false;
  const now = nowMs();
  if (settleCareAnchors(now)) {
    saveState();
    renderCare();
  }
  if (isQuietHours() || isTypingNow() || bubbleShowing() || reminderRevealPending()) return false;
  const key = CARE_KEYS.find((k) => careRecord(k).enabled && now >= careNextAt(k));
  if (!key || !careDeliveryNoticed()) return false;
  const record = careSettings()[key];
  record.lastAt = now;
  record.snoozeUntil = 0;
  saveState();
  renderCare();
  triggerCare(key);
  deliverCare(key);
  return true;
}

// What a due reminder adds to its bubble, by the chosen style.
function deliverCare(key) {
  const style = careSettings().style;
  if (style === 'sound') {
    playTone('reminder', true);
  } else if (style === 'popup') {
    const care = CARE[key];
    Promise.resolve(ensureNotificationPermission())
      .then((granted) => { if (granted) systemNotify('棠屿 · ' + care.label, care.text); })
      .catch(() => {});
  }
}

function triggerCare(key) {
  if (!isCareKey(key)) return;
  const care = CARE[key];
  showBubble({
    kicker: 'GENTLE CARE · ' + care.label,
    title: care.title,
    text: care.text,
    tone: 'care',
    autoHide: CARE_BUBBLE_MS,
    actions: [
      { label: '我' + care.label + '了', action: 'care-done', value: key, primary: true },
      { label: '10 分钟后', action: 'care-later', value: key },
    ],
  });
}

function ensureCareRecord(key) {
  if (!S.settings || typeof S.settings !== 'object') S.settings = {};
  if (!S.settings.reminders || typeof S.settings.reminders !== 'object') S.settings.reminders = {};
  const reminders = S.settings.reminders;
  if (!reminders[key] || typeof reminders[key] !== 'object') reminders[key] = {};
  return reminders[key];
}

/** Today's mood entry for a credit from care or focus; a missing one starts at zero. */
function moodCreditEntry() {
  if (!S.moodSeries || typeof S.moodSeries !== 'object') S.moodSeries = {};
  const today = todayKey();
  if (!S.moodSeries[today] || typeof S.moodSeries[today] !== 'object') S.moodSeries[today] = { focus: 0, care: 0 };
  return S.moodSeries[today];
}

function completeCare(key) {
  if (!S || !isCareKey(key)) return;
  const record = ensureCareRecord(key);
  record.lastAt = nowMs();
  record.snoozeUntil = 0;
  if (!S.stats || typeof S.stats !== 'object') S.stats = {};
  S.stats.careDone = (Number(S.stats.careDone) || 0) + 1;
  const entry = moodCreditEntry();
  entry.care = (Number(entry.care) || 0) + 1;
  saveState();
  renderCare();
  refreshMood();
  setTransientMood('happy', 1500);
  playTone('success');
  spawnHearts(2);
  toast('照顾到自己了。', 'heart');
}

function snoozeCare(key, minutes = CARE_SNOOZE_MINUTES) {
  if (!S || !isCareKey(key)) return;
  const asked = Number(minutes);
  const mins = Number.isFinite(asked) && asked > 0 ? asked : CARE_SNOOZE_MINUTES;
  ensureCareRecord(key).snoozeUntil = nowMs() + mins * 60000;
  saveState();
  renderCare();
  toast(mins + ' 分钟后再提一次。');
}

function careCountdown(key) {
  if (!careRecord(key).enabled) return '已关闭';
  const remain = careNextAt(key) - nowMs();
  if (remain <= 0) return '现在可以';
  if (remain < 60000) return '不到 1 分钟';
  return Math.ceil(remain / 60000) + ' 分钟后';
}

function renderCare() {
  for (const key of CARE_KEYS) {
    const chip = document.querySelector('[data-care-chip="' + key + '"] .care-chip-time');
    setTextIfChanged(chip, careCountdown(key));
  }
  markCareStyle();
  updateQuietIndicators();
}

function markCareStyle() {
  const style = CARE_STYLES.includes(careSettings().style) ? careSettings().style : 'bubble';
  document.querySelectorAll('[data-care-style]').forEach((card) => {
    const on = card.getAttribute('data-care-style') === style;
    if (card.classList.contains('is-active') !== on) card.classList.toggle('is-active', on);
  });
}

function updateQuietIndicators() {
  const quiet = isQuietHours();
  const typing = isTypingNow();
  setTextIfChanged(dom.careStatus, quiet ? '安静时段 · 明早再叫你' : typing ? '你正在输入，晚一点再提' : '正在留意你的节奏');
  setTextIfChanged(dom.quietLiveText, quiet ? '现在是安静时段，毛球不会打扰你。' : '现在适合轻声提醒你。');
  if (dom.quietDot && dom.quietDot.classList.contains('is-quiet') !== (quiet || typing)) {
    dom.quietDot.classList.toggle('is-quiet', quiet || typing);
  }
}

function chooseCareStyle(value) {
  if (!S) return;
  const style = value || 'bubble';
  if (!S.settings.reminders || typeof S.settings.reminders !== 'object') S.settings.reminders = {};
  S.settings.reminders.style = style;
  saveState();
  runPart('syncSettingsUI', syncSettingsUI);
  markCareStyle();
  if (style === 'popup') Promise.resolve(ensureNotificationPermission()).catch(() => {});
  toast('提醒方式已经更新。', 'bell');
}

function testCareReminder() {
  const bridge = desktopBridge();
  if (settingsMode && bridge && typeof bridge.emit === 'function') {
    // The settings window has no bubble: the main panel shows itself and the reminder.
    Promise.resolve()
      .then(() => bridge.emit(CARE_TEST_EVENT, { key: 'drink' }))
      .catch((error) => logHostFailure('could not ask the main panel for the test reminder', error))
      .then(() => runPart('closeSettings', closeSettings));
    return;
  }
  runPart('closeSettings', closeSettings);
  setTimeout(() => triggerCare('drink'), CARE_TEST_DELAY);
}

// The main panel's side of the test from the settings window: reveal the panel, then the
// bubble (by hand, so the reminder's anchor stays).
function listenCareTest() {
  if (settingsMode) return;
  listenHost(CARE_TEST_EVENT, (event) => {
    const key = event && event.payload ? event.payload.key : '';
    if (!isCareKey(key)) return;
    invokeHost('show_main_window')
      .catch((error) => logHostFailure('could not show main window', error))
      .then(() => triggerCare(key));
  });
}

function isTypingTarget(target) {
  if (!target || !target.tagName) return false;
  const tag = target.tagName.toLowerCase();
  return tag === 'input' || tag === 'textarea' || (target.getAttribute && target.getAttribute('contenteditable') === 'true');
}

function bindCare() {
  document.addEventListener('input', (event) => {
    if (isTypingTarget(event.target)) lastTypingAt = nowMs();
  }, true);
  document.querySelectorAll('[data-care-chip]').forEach((chip) => {
    chip.addEventListener('click', () => triggerCare(chip.getAttribute('data-care-chip')));
  });
  document.querySelectorAll('[data-care-style]').forEach((card) => {
    card.addEventListener('click', () => chooseCareStyle(card.getAttribute('data-care-style')));
  });
  if (dom.careTestBtn) dom.careTestBtn.addEventListener('click', testCareReminder);
}
