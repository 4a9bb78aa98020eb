// The schedule tab (a week strip, the chosen day's events grouped by where they come from, a
// composer), the calendar tab of the settings sheet, and the event and one-off reminders.
// Connecting a provider is local only: it marks the account and adds one sample event.

const SCHEDULE_GROUPS = [
  { key: 'mirvo', name: 'MIRVO 日程', short: 'M', className: 'mirvo', source: null, local: true },
  { key: 'feishu', name: '飞书', short: '飞', className: 'feishu', source: '飞书' },
  { key: 'dingtalk', name: '钉钉', short: '钉', className: 'dingtalk', source: '钉钉' },
  { key: 'wecom', name: '企业微信', short: '企', className: 'wecom', source: '企业微信' }
];
const PROVIDERS = {
  feishu: { name: '飞书', short: '飞', className: 'feishu', required: ['appId', 'appSecret'], sample: { title: '飞书 · 产品周会', time: '10:30' } },
  dingtalk: { name: '钉钉', short: '钉', className: 'dingtalk', required: ['appKey', 'appSecret'], sample: { title: '钉钉 · 项目同步', time: '15:00' } },
  wecom: { name: '企业微信', short: '企', className: 'wecom', required: ['corpId', 'secret'], sample: { title: '企业微信 · 周报提醒', time: '17:30' } }
};
const EVENT_GRACE_MS = 5 * 60000;
const REMINDER_BUBBLE_MS = 24000;
// How long a panel shown for a reminder may take to report itself on screen.
const REMINDER_REVEAL_WAIT_MS = 5000;

// The request that shows the hidden panel for a due schedule reminder, while it runs.
let reminderReveal = null;

let selectedDate = todayKey();
let viewWeekStart = dateKey(startOfWeekMonday());
let scheduleOpenGroups = new Set(['mirvo']);

function eventsList() {
  if (!S) return [];
  if (!Array.isArray(S.events)) S.events = [];
  return S.events;
}

function calendarSettings() {
  const settings = S && S.settings ? S.settings : {};
  return settings.calendar && typeof settings.calendar === 'object' ? settings.calendar : {};
}

function providerAccount(key) {
  const accounts = calendarSettings().accounts;
  const account = accounts && typeof accounts === 'object' ? accounts[key] : null;
  return account && typeof account === 'object' ? account : null;
}

function defaultLead() {
  const lead = Number(calendarSettings().lead);
  return Number.isFinite(lead) && lead !== 0 ? lead : 10;
}

function currentWeekStart() {
  return dateKey(startOfWeekMonday());
}

function scheduleGroupForEvent(event) {
  const source = String((event && event.source) || '');
  const group = SCHEDULE_GROUPS.find((g) => !g.local && source.includes(g.source));
  return group ? group.key : 'mirvo';
}

function groupConnected(group) {
  if (group.local) return true;
  const account = providerAccount(group.key);
  return !!(account && account.connected === true);
}

function eventRow(event) {
  const lead = Number(event.lead) || 0;
  return '<article class="event-item' + (event.done ? ' is-done' : '') + '" data-event-id="' + escapeAttr(event.id) + '">'
    + '<span class="event-time">' + escapeHTML(event.time || '--:--') + '</span>'
    + '<div class="event-body"><div class="event-title">' + escapeHTML(event.title) + '</div>'
    + '<div class="event-meta"><span>' + escapeHTML(event.source || '本地') + '</span>'
    + (lead ? '<span>提前 ' + escapeHTML(String(lead)) + ' 分钟</span>' : '') + '</div></div>'
    + '<button type="button" class="event-btn" data-event-toggle="' + escapeAttr(event.id) + '" aria-label="' + (event.done ? '标记未完成' : '标记完成') + '" title="' + (event.done ? '标记未完成' : '标记完成') + '">'
    + SVG(event.done ? 'check' : 'clock', 'icon') + '</button>'
    + '<button type="button" class="event-btn" data-event-delete="' + escapeAttr(event.id) + '" aria-label="删除日程" title="删除日程">' + SVG('trash', 'icon') + '</button>'
    + '</article>';
}

function renderScheduleList() {
  const list = document.getElementById('scheduleList');
  if (!list) return;
  const day = eventsList()
    .filter((event) => event && event.date === selectedDate)
    .map((event, index) => ({ event, index }))
    .sort((a, b) => String(a.event.time || '').localeCompare(String(b.event.time || '')) || a.index - b.index)
    .map((entry) => entry.event);
  list.innerHTML = SCHEDULE_GROUPS.map((group) => {
    const items = day.filter((event) => scheduleGroupForEvent(event) === group.key);
    const connected = groupConnected(group);
    const hint = items.length + (group.local ? ' 件 · 本地安排' : ' 件 · ' + (connected ? '已关联' : '未关联'));
    let body;
    if (items.length) body = items.map(eventRow).join('');
    else if (!connected) {
      body = '<div class="schedule-empty">还没有关联' + group.name + '。'
        + '<button type="button" class="text-btn" data-provider-action="config" data-provider="' + group.key + '">去配置</button></div>';
    } else body = '<div class="schedule-empty">这一天没有安排，留白也很好。</div>';
    return '<details class="schedule-group' + (connected ? '' : ' is-unconfigured') + '" data-schedule-group="' + group.key + '"'
      + (scheduleOpenGroups.has(group.key) ? ' open' : '') + '>'
      + '<summary><span class="provider-logo ' + group.className + '">' + group.short + '</span>'
      + '<span class="schedule-group-text"><strong>' + group.name + '</strong><small>' + hint + '</small></span>'
      + '<span class="schedule-count">' + items.length + '</span>' + SVG('down', 'icon schedule-chevron') + '</summary>'
      + '<div class="schedule-group-body">' + body + '</div></details>';
  }).join('');
}

function renderSchedule() {
  const strip = document.getElementById('weekStrip');
  if (!strip) return;
  const today = todayKey();
  if (selectedDate < today) selectedDate = today;
  // A week that has passed while the page stayed open gives way to the current one.
  if (viewWeekStart < currentWeekStart()) viewWeekStart = currentWeekStart();
  const monday = parseDateKey(viewWeekStart);
  const monthLabel = document.getElementById('monthLabel');
  if (monthLabel) monthLabel.textContent = MONTHS_EN[monday.getMonth()] + ' ' + monday.getFullYear();
  const heading = document.getElementById('scheduleDateLabel');
  if (heading) {
    heading.textContent = selectedDate === today
      ? '今天 · ' + formatDateCN(selectedDate)
      : formatDateCN(selectedDate) + ' · ' + formatWeekday(selectedDate);
  }
  const prev = document.getElementById('prevWeekBtn');
  if (prev) prev.disabled = viewWeekStart <= currentWeekStart();
  const add = document.getElementById('newEventBtn');
  if (add) add.title = '新建日程';
  const busy = new Set(eventsList().filter(Boolean).map((event) => event.date));
  let html = '';
  for (let i = 0; i < 7; i += 1) {
    const d = addDays(monday, i);
    const key = dateKey(d);
    const past = key < today;
    const classes = ['week-day'];
    if (key === selectedDate) classes.push('is-selected');
    if (busy.has(key)) classes.push('has-event');
    if (past) classes.push('is-past');
    html += '<button type="button" class="' + classes.join(' ') + '" data-schedule-date="' + key + '"'
      + (past ? ' disabled aria-disabled="true" title="过去的日期不能选择"' : '') + '>'
      + '<span class="week-letter">' + WEEKDAYS[d.getDay()] + '</span>'
      + '<span class="week-date">' + d.getDate() + '</span><span class="week-dot"></span>'
      + (key === today ? '<span class="sr-only">今天</span>' : '') + '</button>';
  }
  strip.innerHTML = html;
  renderScheduleList();
}

function moveWeek(step) {
  const next = dateKey(addDays(parseDateKey(viewWeekStart), 7 * step));
  if (step < 0 && next < currentWeekStart()) return;
  viewWeekStart = next;
  selectedDate = next < todayKey() ? todayKey() : next;
  renderSchedule();
}

function selectScheduleDay(button) {
  if (!button || button.disabled) return;
  const key = button.getAttribute('data-schedule-date') || '';
  if (key < todayKey()) {
    toast('过去的日期不能选择，换到今天或未来吧。', 'bell', 'alert');
    return;
  }
  selectedDate = key;
  renderSchedule();
}

function resetEventComposer() {
  const form = document.getElementById('eventComposer');
  if (form) form.reset();
}

function toggleEventComposer() {
  if (selectedDate < todayKey()) {
    toast('过去的日期不能新建日程。', 'bell', 'alert');
    return;
  }
  const form = document.getElementById('eventComposer');
  if (!form) return;
  form.hidden = !form.hidden;
  if (form.hidden) return;
  const time = document.getElementById('eventTimeInput');
  if (time && !time.value) time.value = '15:00';
  const title = document.getElementById('eventTitleInput');
  if (title) title.focus();
}

function addEvent(title, time, lead) {
  const text = cutText(String(title === undefined || title === null ? '' : title).trim(), 40);
  if (!text) return null;
  if (selectedDate < todayKey()) {
    toast('过去的日期不能新建日程，换到今天或未来吧。', 'bell', 'alert');
    return null;
  }
  const asked = Number(lead);
  const record = {
    id: uid('event'),
    title: text,
    date: selectedDate,
    time: time ? String(time) : '15:00',
    source: '本地',
    lead: Number.isFinite(asked) && asked !== 0 ? asked : defaultLead(),
    done: false,
    remindedAt: null,
    snoozeUntil: 0,
    createdAt: nowMs()
  };
  eventsList().push(record);
  saveState();
  renderSchedule();
  playTone('blip');
  toast('加入日程了。');
  return record;
}

function submitEventComposer(event) {
  event.preventDefault();
  const title = document.getElementById('eventTitleInput');
  const time = document.getElementById('eventTimeInput');
  const lead = document.getElementById('eventLeadInput');
  if (!title || !title.value.trim()) {
    toast('写一下这场安排要做什么。', 'bell', 'alert');
    return;
  }
  addEvent(title.value, (time && time.value) || '15:00', (lead && lead.value) || calendarSettings().lead);
  resetEventComposer();
  const form = document.getElementById('eventComposer');
  if (form) form.hidden = true;
}

function findEvent(id) {
  return eventsList().find((event) => event && String(event.id) === String(id));
}

function toggleEvent(id) {
  const event = findEvent(id);
  if (!event) return;
  event.done = !event.done;
  saveState();
  renderSchedule();
}

function deleteEvent(id) {
  if (!window.confirm('删掉这场日程？')) return;
  S.events = eventsList().filter((event) => !(event && String(event.id) === String(id)));
  saveState();
  renderSchedule();
  toast('日程已经删掉了。');
}

function handleProviderAction(key, action) {
  if (!Object.prototype.hasOwnProperty.call(PROVIDERS, key) || action !== 'config') return;
  runPart('openSettings', openSettings, 'calendar', key);
}

function addDemoEvent(key) {
  const provider = PROVIDERS[key];
  if (!provider) return;
  const id = 'event_demo_' + key;
  if (findEvent(id)) return;
  eventsList().push({
    id, title: provider.sample.title, date: todayKey(), time: provider.sample.time, source: provider.name,
    lead: defaultLead(), done: false, remindedAt: null, snoozeUntil: 0, demo: true, createdAt: nowMs()
  });
}

function afterProviderChange(message, icon, kind) {
  saveState();
  renderSchedule();
  updateProviderStatus();
  runPart('syncSettingsUI', syncSettingsUI);
  toast(message, icon, kind);
}

function connectProvider(key) {
  const provider = Object.prototype.hasOwnProperty.call(PROVIDERS, key) ? PROVIDERS[key] : null;
  const account = provider ? providerAccount(key) : null;
  if (!account) return;
  if (provider.required.some((field) => !String(account[field] === undefined || account[field] === null ? '' : account[field]).trim())) {
    toast('先把 ' + provider.name + ' 的必填信息填完。', 'bell', 'alert');
    return;
  }
  account.connected = true;
  account.connectedAt = nowMs();
  account.account = ['appId', 'appKey', 'corpId'].map((f) => account[f]).find((v) => v) || provider.name;
  addDemoEvent(key);
  afterProviderChange(provider.name + ' 日程已关联。', 'check', 'success');
}

function disconnectProvider(key) {
  const provider = Object.prototype.hasOwnProperty.call(PROVIDERS, key) ? PROVIDERS[key] : null;
  const account = provider ? providerAccount(key) : null;
  if (!account) return;
  account.connected = false;
  account.connectedAt = null;
  S.events = eventsList().filter((event) => !(event && event.demo === true && event.source === provider.name));
  afterProviderChange(provider.name + ' 已断开关联。');
}

function updateProviderStatus() {
  for (const key of Object.keys(PROVIDERS)) {
    const account = providerAccount(key);
    const connected = !!(account && account.connected === true);
    const chip = document.getElementById('providerStatus' + key.charAt(0).toUpperCase() + key.slice(1));
    if (chip) {
      chip.textContent = connected ? '已关联' : '未配置';
      chip.classList.toggle('is-connected', connected);
    }
    document.querySelectorAll('[data-provider-setting="' + key + '"]').forEach((card) => {
      card.classList.toggle('is-connected', connected);
    });
  }
}

function setCalendarLead(value) {
  const lead = Number(value);
  if (!S.settings.calendar || typeof S.settings.calendar !== 'object') S.settings.calendar = {};
  S.settings.calendar.lead = Number.isFinite(lead) ? lead : 10;
  saveState();
  runPart('syncSettingsUI', syncSettingsUI);
  toast('日程会提前 ' + S.settings.calendar.lead + ' 分钟提醒。', 'clock');
}

function eventLead(event) {
  const own = event.lead === undefined || event.lead === null ? calendarSettings().lead : event.lead;
  const lead = Number(own);
  return Number.isFinite(lead) && lead !== 0 ? lead : 10;
}

// A snooze set before the clock was put back ends one snooze length from now.
function settleEventSnoozes(now) {
  let changed = false;
  for (const event of eventsList()) {
    if (!event || !Number(event.snoozeUntil)) continue;
    const settled = settledTime(event.snoozeUntil, now, SNOOZE_MS);
    if (settled !== event.snoozeUntil) {
      event.snoozeUntil = settled;
      changed = true;
    }
  }
  return changed;
}

/**
 * Whether a schedule reminder due now can be shown. Its bubble is the delivery a person can
 * act on and its window is short, so a hidden panel, or one behind the window a person works
 * in, is not left to hold it: the panel is asked to come up above the other windows without the
 * keyboard focus, and the reminder comes once it is on screen. Nothing is used up before then;
 * a panel that could not be shown leaves it due.
 */
function scheduleReminderSeen() {
  if (panelInFront()) return true;
  revealPanelForReminder();
  return false;
}

function reminderRevealPending() {
  return reminderReveal !== null;
}

// The host keeps the panel above the other windows from this reveal on; that lasts while the
// reminder's bubble is up (hideBubble ends it) and ends at once when none comes.
function revealPanelForReminder() {
  if (reminderReveal || settingsMode || !isDesktopRuntime()) return;
  keepPanelAbove();
  reminderReveal = invokeHost('show_main_window', { focus: false })
    .then(() => untilPanelSeen(REMINDER_REVEAL_WAIT_MS))
    .then((seen) => {
      reminderReveal = null;
      if (seen) deliverRevealedReminder();
    }, (error) => {
      reminderReveal = null;
      logHostFailure('could not show the main panel for a reminder', error);
    })
    .then(() => {
      if (!bubbleShowing()) releasePanelAbove();
    });
}

// The schedule reminder the panel was shown for, unless the check run on showing has already
// put a bubble up. Each check reads the document afresh.
function deliverRevealedReminder() {
  if (bubbleShowing()) return;
  if (runPart('checkEventReminders', checkEventReminders) !== true) {
    runPart('checkCustomReminders', checkCustomReminders);
  }
}

/** One pass of the event reminder; true when it showed one. */
function checkEventReminders() {
  const calendar = calendarSettings();
  const anyConnected = Object.keys(PROVIDERS).some((key) => {
    const account = providerAccount(key);
    return !!(account && account.connected === true);
  });
  if (calendar.localEnabled === false && !anyConnected) return false;
  const style = S && S.settings && S.settings.reminders ? S.settings.reminders.style : '';
  if (calendar.bubbleOnly === false && style === 'popup') ensureNotificationPermission();
  const now = nowMs();
  const today = todayKey();
  if (settleEventSnoozes(now)) saveState();
  for (const event of eventsList()) {
    if (!event || event.date !== today || event.done || event.remindedAt) continue;
    if (Number(event.snoozeUntil) > now) continue;
    const start = eventStart(event);
    if (start === null) continue;
    const lead = eventLead(event);
    if (now < start - lead * 60000 || now > start + EVENT_GRACE_MS) continue;
    if (!scheduleReminderSeen()) return false;
    event.remindedAt = now;
    saveState();
    renderSchedule();
    showBubble({
      kicker: 'NEXT UP · ' + (event.source || '日程'),
      title: event.title,
      text: event.time + ' 开始。提前 ' + lead + ' 分钟和你说一声。',
      tone: 'care',
      autoHide: REMINDER_BUBBLE_MS,
      actions: [
        { label: '知道了', action: 'event-done', value: event.id, primary: true },
        { label: '10 分钟后', action: 'event-later', value: event.id }
      ]
    });
    if (calendar.bubbleOnly === false) {
      ensureNotificationPermission().then((granted) => {
        if (granted) systemNotify('下一件 · ' + event.title, event.time + ' 开始');
      });
    }
    playTone('reminder');
    return true;
  }
  return false;
}

/** One pass of the one-off reminder; true when it showed one. */
function checkCustomReminders() {
  if (quietHoursNow()) return false;
  if (isTypingNow()) return false;
  const list = S && Array.isArray(S.customReminders) ? S.customReminders : [];
  const now = nowMs();
  const due = list.find((r) => r && typeof r === 'object' && !r.done && !r.remindedAt
    && typeof r.dueAt === 'number' && Number.isFinite(r.dueAt) && r.dueAt <= now);
  if (!due) return false;
  if (!scheduleReminderSeen()) return false;
  due.remindedAt = now;
  saveState();
  setTransientMood('care', 1800);
  showBubble({
    kicker: 'A TINY REMINDER · 提醒',
    title: due.text,
    text: '是你之前让我记着的。现在提一提，刚刚好。',
    tone: 'care',
    autoHide: REMINDER_BUBBLE_MS,
    actions: [
      { label: '记住了', action: 'custom-done', value: due.id, primary: true },
      { label: '10 分钟后', action: 'custom-later', value: due.id }
    ]
  });
  playTone('reminder');
  return true;
}

function bindSchedule() {
  const on = (id, type, fn) => {
    const el = document.getElementById(id);
    if (el) el.addEventListener(type, fn);
  };
  on('prevWeekBtn', 'click', () => moveWeek(-1));
  on('nextWeekBtn', 'click', () => moveWeek(1));
  on('newEventBtn', 'click', () => toggleEventComposer());
  on('weekStrip', 'click', (event) => selectScheduleDay(event.target.closest('[data-schedule-date]')));
  on('eventComposer', 'submit', submitEventComposer);
  on('eventCancelBtn', 'click', () => {
    resetEventComposer();
    const form = document.getElementById('eventComposer');
    if (form) form.hidden = true;
  });
  const list = document.getElementById('scheduleList');
  if (list) {
    list.addEventListener('click', (event) => {
      const action = event.target.closest('[data-provider-action]');
      if (action) {
        handleProviderAction(action.getAttribute('data-provider'), action.getAttribute('data-provider-action'));
        return;
      }
      const toggle = event.target.closest('[data-event-toggle]');
      if (toggle) {
        toggleEvent(toggle.getAttribute('data-event-toggle'));
        return;
      }
      const del = event.target.closest('[data-event-delete]');
      if (del) deleteEvent(del.getAttribute('data-event-delete'));
    });
    list.addEventListener('toggle', (event) => {
      const group = event.target;
      if (!group || !group.matches || !group.matches('details[data-schedule-group]')) return;
      const key = group.getAttribute('data-schedule-group');
      if (group.open) scheduleOpenGroups.add(key);
      else scheduleOpenGroups.delete(key);
    }, true);
  }
  on('calendarLead', 'click', (event) => {
    const button = event.target.closest('[data-calendar-lead]');
    if (button) setCalendarLead(button.getAttribute('data-calendar-lead'));
  });
  document.querySelectorAll('[data-provider-connect]').forEach((button) => {
    button.addEventListener('click', () => connectProvider(button.getAttribute('data-provider-connect')));
  });
  document.querySelectorAll('[data-provider-disconnect]').forEach((button) => {
    button.addEventListener('click', () => disconnectProvider(button.getAttribute('data-provider-disconnect')));
  });
}
