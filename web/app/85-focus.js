// The focus timer of the now tab: a count-down run stored in the document, so it survives a
// reload and is seen by the other windows; its end credits today's mood entry and the stats.

const FOCUS_LENGTHS = [15, 30, 45, 60];
const FOCUS_EXTEND_MS = 5 * 60000;

function focusRecord() {
  if (!S) return {};
  if (!S.focus || typeof S.focus !== 'object') S.focus = { minutes: 30, running: false, endsAt: null, startedAt: null, totalMs: 0 };
  return S.focus;
}

function focusLength(value) {
  const n = Number(value);
  return FOCUS_LENGTHS.includes(n) ? n : 30;
}

function focusSecondsLeft() {
  const focus = focusRecord();
  if (!focus.running) return 0;
  return Math.max(0, Math.ceil((Number(focus.endsAt) - nowMs()) / 1000));
}

function startFocus(minutes) {
  if (!S) return false;
  const length = focusLength(minutes);
  const focus = focusRecord();
  const now = nowMs();
  focus.minutes = length;
  focus.running = true;
  focus.startedAt = now;
  focus.endsAt = now + length * 60000;
  focus.totalMs = length * 60000;
  saveState();
  setPanelTab('now');
  updateFocusUI();
  applyMood();
  playTone('blip');
  toast('专注 ' + length + ' 分钟，毛球替你看着。', 'clock');
  return true;
}

function extendFocus() {
  const focus = focusRecord();
  if (!focus.running) return;
  focus.endsAt = Number(focus.endsAt) + FOCUS_EXTEND_MS;
  focus.totalMs = (Number(focus.totalMs) || 0) + FOCUS_EXTEND_MS;
  saveState();
  updateFocusUI();
  toast('给你多留 5 分钟。', 'clock');
}

function chooseFocusLength(value) {
  const focus = focusRecord();
  if (!S || focus.running) return;
  focus.minutes = Number.isFinite(Number(value)) ? Number(value) : 30;
  saveState();
  updateFocusUI();
  playTone('blip');
}

function finishFocus(completed = true) {
  const focus = focusRecord();
  if (!focus.running) return;
  const minutes = completed
    ? focusLength(focus.minutes)
    : Math.max(1, Math.round((nowMs() - Number(focus.startedAt)) / 60000) || 0);
  focus.running = false;
  focus.endsAt = null;
  focus.startedAt = null;
  focus.totalMs = 0;
  const entry = moodCreditEntry();
  entry.focus = (Number(entry.focus) || 0) + minutes;
  if (!S.stats || typeof S.stats !== 'object') S.stats = {};
  S.stats.focusMinutes = (Number(S.stats.focusMinutes) || 0) + minutes;
  if (completed) S.stats.focusSessions = (Number(S.stats.focusSessions) || 0) + 1;
  saveState();
  updateFocusUI();
  refreshMood();
  applyMood();
  if (!completed) {
    toast('先停在这里，已经专注了 ' + minutes + ' 分钟。', 'clock');
    return;
  }
  playTone('success');
  spawnHearts(4);
  setTransientMood('happy', 2200);
  showBubble({
    kicker: 'FOCUS DONE · 专注完成',
    title: '刚刚专注了 ' + minutes + ' 分钟。',
    text: '先站起来走两步，再决定下一件事。',
    autoHide: 9000,
    actions: [
      { label: '再专注一次', action: 'focus-again', value: focus.minutes },
      { label: '休息一下', action: 'dismiss', primary: true },
    ],
  });
}

/**
 * Ends a run whose time is up. The main window calls it before it takes in the stored
 * document on being shown: loading drops a past run without credit, so the credit is
 * given here first. True when a run was finished.
 */
function finishDueFocus() {
  const focus = focusRecord();
  const endsAt = Number(focus.endsAt);
  // A run without a usable end is no run to credit; loading drops it.
  if (!focus.running || !(endsAt > 0) || endsAt > nowMs()) return false;
  finishFocus(true);
  return true;
}

function setClassIfChanged(el, cls, on) {
  if (el && el.classList.contains(cls) !== on) el.classList.toggle(cls, on);
}

function openTodayCount() {
  return todayTodos().filter((t) => !t.done).length;
}

function updateFocusUI() {
  const focus = focusRecord();
  const running = !!focus.running;
  let time;
  let progress = 0;
  let status;
  if (running) {
    const left = focusSecondsLeft();
    if (left <= 0) {
      finishFocus(true);
      return;
    }
    time = pad2(Math.floor(left / 60)) + ':' + pad2(left % 60);
    const total = Math.max(1, Number(focus.totalMs) || focusLength(focus.minutes) * 60000);
    const elapsed = total - (Number(focus.endsAt) - nowMs());
    progress = clamp(elapsed / total * 100, 0, 100);
    status = '正在专注，毛球帮你看着时间。';
  } else {
    time = pad2(focusLength(focus.minutes)) + ':00';
    const open = openTodayCount();
    status = open ? '还有 ' + open + ' 件小事。先挑一件最小的。' : '今天的小事都完成了，留一点空白给自己。';
  }
  setTextIfChanged(dom.focusTime, time);
  setTextIfChanged(dom.focusStatus, status);
  if (dom.focusProgress) {
    // Written the way the style serialises it, so an unchanged width is not written again.
    const width = Math.round(progress * 100) / 100 + '%';
    if (dom.focusProgress.style.width !== width) dom.focusProgress.style.width = width;
  }
  setClassIfChanged(dom.focusCard, 'is-running', running);
  if (dom.focusToggleBtn) {
    const mode = running ? 'pause' : 'play';
    if (dom.focusToggleBtn.getAttribute('data-mode') !== mode) {
      dom.focusToggleBtn.setAttribute('data-mode', mode);
      dom.focusToggleBtn.innerHTML = SVG(mode) + '<span>' + (running ? '暂停' : '开始专注') + '</span>';
    }
  }
  if (dom.focusExtendBtn && dom.focusExtendBtn.hidden === running) dom.focusExtendBtn.hidden = !running;
  document.querySelectorAll('[data-focus-minutes]').forEach((button) => {
    if (button.disabled !== running) button.disabled = running;
    setClassIfChanged(button, 'is-active', Number(button.getAttribute('data-focus-minutes')) === Number(focus.minutes));
  });
  updatePetStatus();
}

function bindFocus() {
  document.querySelectorAll('[data-focus-minutes]').forEach((button) => {
    button.addEventListener('click', () => chooseFocusLength(button.getAttribute('data-focus-minutes')));
  });
  if (dom.focusToggleBtn) {
    dom.focusToggleBtn.addEventListener('click', () => {
      if (focusRecord().running) finishFocus(false);
      else startFocus(focusRecord().minutes);
    });
  }
  if (dom.focusExtendBtn) dom.focusExtendBtn.addEventListener('click', extendFocus);
}

function bindNow() {
  bindFocus();
  bindCare();
  bindTodos();
}
