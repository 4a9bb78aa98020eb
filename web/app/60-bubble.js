// The speech bubble beside the small pet and the actions its buttons carry.

const BUBBLE_AUTO_HIDE = 12000;
const SNOOZE_MS = 600000;

let bubbleTimer = null;

function isSettingsSheetOpen() {
  const sheet = dom.settingsModal;
  return !!(sheet && !sheet.hidden);
}

/** Whether a bubble shown now is seen: the panel's page is on screen. */
function panelSeen() {
  return !document.hidden;
}

/**
 * Whether the panel is in front, not only shown: it has the keyboard, or it is kept above the
 * other windows. A shown panel that another window covers still reads as visible.
 */
function panelInFront() {
  return panelSeen() && (panelKeptAbove || document.hasFocus());
}

/**
 * Resolves true once the panel's page is on screen, false when it has not come within
 * `limitMs`. Its listener and timer live only while it waits.
 */
function untilPanelSeen(limitMs) {
  if (panelSeen()) return Promise.resolve(true);
  return new Promise((resolve) => {
    let timer = null;
    const done = (seen) => {
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onChange);
      resolve(seen);
    };
    const onChange = () => {
      if (panelSeen()) done(true);
    };
    timer = setTimeout(() => done(false), limitMs);
    document.addEventListener('visibilitychange', onChange);
  });
}

function bubbleField(value) {
  return value === undefined || value === null ? '' : String(value);
}

function bubbleMarkup(request) {
  const text = escapeHTML(bubbleField(request.text)).replace(/\r\n|\r|\n/g, '<br>');
  let html = '<div class="bubble-kicker">' + escapeHTML(bubbleField(request.kicker)) + '</div>'
    + '<h3 class="bubble-title">' + escapeHTML(bubbleField(request.title)) + '</h3>'
    + '<p class="bubble-text">' + text + '</p>';
  const actions = Array.isArray(request.actions) ? request.actions.filter(Boolean) : [];
  if (actions.length) {
    html += '<div class="bubble-actions">' + actions.map((a) => (
      '<button type="button"' + (a.primary ? ' class="is-primary"' : '')
      + ' data-bubble-action="' + escapeAttr(bubbleField(a.action)) + '"'
      + ' data-bubble-value="' + escapeAttr(bubbleField(a.value)) + '">'
      + escapeHTML(bubbleField(a.label)) + '</button>'
    )).join('') + '</div>';
  }
  return html;
}

function showBubble(request = {}) {
  if (!dom.petBubble || !dom.bubbleContent) return;
  if (isSettingsSheetOpen()) return;
  const r = request && typeof request === 'object' ? request : {};
  dom.bubbleContent.innerHTML = bubbleMarkup(r);
  dom.petBubble.classList.toggle('is-care', r.tone === 'care');
  dom.petBubble.classList.add('is-visible');
  clearTimeout(bubbleTimer);
  bubbleTimer = null;
  const autoHide = r.autoHide === undefined ? BUBBLE_AUTO_HIDE : Number(r.autoHide);
  if (autoHide > 0) bubbleTimer = setTimeout(hideBubble, autoHide);
}

function hideBubble() {
  clearTimeout(bubbleTimer);
  bubbleTimer = null;
  // The reminder the panel is kept above for has gone (or was acted on); a reveal still on
  // its way ends the keep-above itself when no bubble comes of it.
  if (!reminderRevealPending()) releasePanelAbove();
  if (!dom.petBubble) return;
  dom.petBubble.classList.remove('is-visible', 'is-care');
}

function findRecord(list, id) {
  return Array.isArray(list) ? list.find((item) => item && String(item.id) === String(id)) : undefined;
}

// Actions that change one record of a list of the document, then save and hide the bubble.
const RECORD_ACTIONS = {
  'event-done': { list: 'events', fields: () => ({ done: true }), rerender: true, toast: '记住了，这场安排先放下。' },
  'event-later': { list: 'events', fields: (now) => ({ snoozeUntil: now + SNOOZE_MS, remindedAt: null }), toast: '10 分钟后再提醒你。' },
  'custom-done': { list: 'customReminders', fields: (now) => ({ done: true, doneAt: now }) },
  'custom-later': { list: 'customReminders', fields: (now) => ({ dueAt: now + SNOOZE_MS, remindedAt: null }), toast: '10 分钟后再提一次。' }
};

function applyRecordAction(change, id) {
  const record = findRecord(S && S[change.list], id);
  if (record) Object.assign(record, change.fields(nowMs()));
  saveState();
  if (change.rerender) runPart('renderSchedule', renderSchedule);
  hideBubble();
  if (change.toast) toast(change.toast);
}

function handleBubbleAction(action, value) {
  if (Object.prototype.hasOwnProperty.call(RECORD_ACTIONS, action)) {
    applyRecordAction(RECORD_ACTIONS[action], value);
    return;
  }
  switch (action) {
    case 'dismiss':
      hideBubble();
      break;
    case 'now':
    case 'mood':
      hideBubble();
      setPanelTab(action);
      break;
    case 'care-done':
      runPart('completeCare', completeCare, value);
      hideBubble();
      break;
    case 'care-later':
      runPart('snoozeCare', snoozeCare, value, 10);
      hideBubble();
      break;
    case 'focus-start':
    case 'focus-again': {
      hideBubble();
      const asked = Number(value);
      const minutes = Number.isFinite(asked) && asked !== 0 ? asked : (S && S.focus ? S.focus.minutes : 30);
      runPart('startFocus', startFocus, minutes);
      break;
    }
    default:
      break;
  }
}

function bindBubble() {
  if (dom.bubbleClose) dom.bubbleClose.addEventListener('click', () => hideBubble());
  if (dom.petBubble) {
    dom.petBubble.addEventListener('click', (event) => {
      const button = event.target && event.target.closest ? event.target.closest('[data-bubble-action]') : null;
      if (!button || !dom.petBubble.contains(button)) return;
      handleBubbleAction(button.getAttribute('data-bubble-action') || '', button.getAttribute('data-bubble-value') || '');
    });
  }
}
