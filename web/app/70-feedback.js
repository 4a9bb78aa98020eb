// Toasts, the small dialog, two-note tones, system notifications and the small pet's context menu.

const TOAST_SHOW_MS = 3200;
const TOAST_LEAVE_MS = 240;
const TONE_NOTES = {
  success: [523.25, 659.25],
  reminder: [392, 523.25],
  blip: [440, 554.37]
};
const MENU_MARGIN = 8;

let miniDialog = null;
let audioContext = null;

// Icon names come from the program; anything else falls back to the leaf.
function iconMarkup(name, className = '') {
  const safe = /^[a-z][a-z0-9-]*$/.test(String(name)) ? String(name) : 'leaf';
  return SVG(safe, className);
}

setNoticeHook((message) => runPart('toast', toast, message, 'bell', 'alert'));

function toast(message, icon = 'leaf', kind = '') {
  const stack = dom.toastStack;
  if (!stack) return;
  const el = document.createElement('div');
  el.className = 'toast' + (kind === 'alert' ? ' is-alert' : kind === 'success' ? ' is-success' : '');
  el.setAttribute('role', 'status');
  el.innerHTML = iconMarkup(icon) + '<span>' + escapeHTML(message === undefined || message === null ? '' : String(message)) + '</span>';
  stack.appendChild(el);
  setTimeout(() => {
    el.classList.add('is-out');
    setTimeout(() => el.remove(), TOAST_LEAVE_MS);
  }, TOAST_SHOW_MS);
}

// bodyHTML is inserted as markup: callers pass only the program's own fixed markup.
function openMiniDialog({ kicker = 'MIRVO', title = '', desc = '', bodyHTML = '' } = {}) {
  closeMiniDialog();
  const layer = document.createElement('div');
  layer.className = 'modal-layer';
  layer.id = 'miniDialog';
  layer.innerHTML = '<section class="capture-card" role="dialog" aria-modal="true" aria-labelledby="miniDialogTitle">'
    + '<header class="capture-head">'
    + '<span class="capture-icon">' + iconMarkup('leaf') + '</span>'
    + '<div class="capture-titles"><div class="capture-kicker">' + escapeHTML(kicker) + '</div>'
    + '<h2 class="capture-title" id="miniDialogTitle">' + escapeHTML(title) + '</h2></div>'
    + '<button type="button" class="capture-close" data-dialog-close aria-label="关闭">' + iconMarkup('x') + '</button>'
    + '</header>'
    + (desc ? '<p class="capture-desc">' + escapeHTML(desc) + '</p>' : '')
    + (bodyHTML ? '<div class="capture-body">' + bodyHTML + '</div>' : '')
    + '<div class="capture-actions"><button type="button" class="primary-btn" data-dialog-close>知道了</button></div>'
    + '</section>';
  layer.addEventListener('click', (event) => {
    const target = event.target;
    if (target === layer || (target.closest && target.closest('[data-dialog-close]'))) closeMiniDialog();
  });
  document.body.appendChild(layer);
  miniDialog = layer;
  setTimeout(() => {
    const close = layer.querySelector('.capture-close');
    if (miniDialog === layer && close) close.focus();
  }, 30);
  return layer;
}

function closeMiniDialog() {
  if (!miniDialog) return;
  miniDialog.remove();
  miniDialog = null;
}

function soundOn() {
  return !!(S && S.settings && S.settings.appearance && S.settings.appearance.sound);
}

function toneContext() {
  if (!audioContext) {
    const Ctor = window.AudioContext || window.webkitAudioContext;
    if (!Ctor) return null;
    audioContext = new Ctor();
  }
  if (audioContext.state === 'suspended') {
    try {
      Promise.resolve(audioContext.resume()).catch(() => {});
    } catch (error) {
      // resuming is best effort
    }
  }
  return audioContext;
}

function playTone(kind = 'blip', force = false) {
  if (!force && !soundOn()) return;
  try {
    const ctx = toneContext();
    if (!ctx) return;
    const notes = TONE_NOTES[kind] || TONE_NOTES.blip;
    notes.forEach((frequency, i) => {
      const t = ctx.currentTime;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = frequency;
      gain.gain.setValueAtTime(0.0001, t);
      gain.gain.exponentialRampToValueAtTime(0.035, t + 0.02 + 0.08 * i);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.22 + 0.08 * i);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(t + 0.08 * i);
      osc.stop(t + 0.3 + 0.08 * i);
    });
  } catch (error) {
    // no audio: no tone
  }
}

async function ensureNotificationPermission() {
  if (typeof Notification === 'undefined') return false;
  if (Notification.permission === 'granted') return true;
  if (Notification.permission === 'denied') return false;
  try {
    return (await Notification.requestPermission()) === 'granted';
  } catch (error) {
    return false;
  }
}

// A notification's title is plain text (the daemon escapes it itself); its body may be read
// as markup, so a body taken from an event or a backup goes out with its markup characters
// escaped.
function notificationBody(value) {
  return String(value === undefined || value === null ? '' : value)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function systemNotify(title, body) {
  if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
  try {
    new Notification(String(title === undefined || title === null ? '' : title), { body: notificationBody(body), silent: true });
  } catch (error) {
    // a refused notification changes nothing
  }
}

function contextMenuShown() {
  return !!(dom.petContextMenu && !dom.petContextMenu.hidden);
}

function showContextMenu(x, y) {
  const menu = dom.petContextMenu;
  if (!menu || settingsMode) return;
  menu.hidden = false;
  // Layout size: the pop-in animation scales the box, which must not shift the limits.
  const maxLeft = window.innerWidth - menu.offsetWidth - MENU_MARGIN;
  const maxTop = window.innerHeight - menu.offsetHeight - MENU_MARGIN;
  menu.style.left = Math.max(MENU_MARGIN, Math.min(Number(x) || 0, maxLeft)) + 'px';
  menu.style.top = Math.max(MENU_MARGIN, Math.min(Number(y) || 0, maxTop)) + 'px';
}

function hideContextMenu() {
  if (dom.petContextMenu) dom.petContextMenu.hidden = true;
}

function handleContextAction(key) {
  hideContextMenu();
  switch (key) {
    case 'now':
    case 'mood':
      setPanelTab(key);
      break;
    case 'tidy':
      runPart('handleTidy', handleTidy);
      break;
    case 'focus':
      runPart('startFocus', startFocus, S && S.focus ? S.focus.minutes : 30);
      break;
    case 'settings':
      runPart('openSettings', openSettings, 'pet');
      break;
    default:
      break;
  }
}

function bindFeedback() {
  const menu = dom.petContextMenu;
  if (!menu) return;
  menu.addEventListener('click', (event) => {
    const item = event.target && event.target.closest ? event.target.closest('[data-context]') : null;
    if (item && menu.contains(item)) handleContextAction(item.getAttribute('data-context'));
  });
  document.addEventListener('click', (event) => {
    if (!contextMenuShown()) return;
    const target = event.target;
    if (menu.contains(target) || (dom.petZone && dom.petZone.contains(target))) return;
    hideContextMenu();
  });
}
