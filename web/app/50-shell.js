// The main panel's frame: element registry, tabs, theme and profile, the small pet's mood and
// status word, hearts, the greeting and the once-per-launch welcome.

const PANEL_TABS = ['now', 'chat', 'notes', 'schedule', 'apps', 'mood'];
const DEFAULT_PET_NAME = '毛球';
// Ids the shell itself uses; every other id of the page is collected as well.
const SHELL_IDS = [
  'companionPanel', 'brandBtn', 'petZone', 'miniPet', 'customPetImage', 'petHeartLayer',
  'titlePetName', 'panelPetStatus', 'nowWhisper', 'weatherChip', 'quickCaptureBtn', 'settingsBtn',
  'hidePanelBtn', 'petBubble', 'bubbleClose', 'bubbleContent', 'petContextMenu', 'settingsModal',
  'toastStack', 'runtimeLabel', 'uploadPreview', 'removeCustomImage', 'petSizeValue', 'chatInput'
];

let dom = {};
let activePanelTab = 'now';
let transientMood = null;
let transientMoodTimer = null;

// Runs one renderer or handler of another part of the page; one that throws is reported and
// does not stop the ones after it.
function runPart(label, fn, ...args) {
  try {
    return fn(...args);
  } catch (error) {
    console.error('Mirvo: ' + label + ' failed', error);
    return undefined;
  }
}

function collectDom() {
  const found = {};
  for (const id of SHELL_IDS) found[id] = null;
  document.querySelectorAll('[id]').forEach((el) => {
    if (el.closest('.icon-sprite')) return;
    if (!found[el.id]) found[el.id] = el;
  });
  found.panelTabs = Array.from(document.querySelectorAll('.panel-tab[data-panel-tab]'));
  found.panelPanes = Array.from(document.querySelectorAll('.panel-pane[data-pane]'));
  found.contextItems = Array.from(document.querySelectorAll('#petContextMenu [data-context]'));
  found.brandMeta = document.querySelector('.brand-meta');
  dom = found;
  return dom;
}

function petDisplayName() {
  const name = S && S.profile ? S.profile.petName : '';
  return name ? String(name) : DEFAULT_PET_NAME;
}

// 0, text that is no number and absent values count as 1.
function petSizeValue() {
  const size = Number(S && S.profile ? S.profile.petSize : 1);
  return Number.isFinite(size) && size !== 0 ? size : 1;
}

// The day the panel was last drawn for: "today" of the lists, the mood and the week strip.
let drawnDay = '';

function renderAll() {
  drawnDay = todayKey();
  applyProfile();
  renderNow();
  runPart('renderNotes', renderNotes);
  runPart('renderSchedule', renderSchedule);
  runPart('renderApps', renderApps);
  runPart('renderMood', renderMood);
  runPart('renderChat', renderChat);
  runPart('renderHistory', renderHistory);
  runPart('updateProviderStatus', updateProviderStatus);
  runPart('syncSettingsUI', syncSettingsUI);
  runPart('updateStorageUIWhenShown', updateStorageUIWhenShown);
  runPart('updateUpdateStatus', updateUpdateStatus);
}

// Past midnight the day's views move on to the new day; other ticks leave the page alone.
function redrawForNewDay() {
  if (!S || drawnDay === todayKey()) return;
  drawnDay = todayKey();
  runPart('updateMoodToday', updateMoodToday);
  renderNow();
  runPart('renderSchedule', renderSchedule);
  runPart('renderMood', renderMood);
}

function renderNow() {
  runPart('renderTodos', renderTodos);
  runPart('renderCare', renderCare);
  runPart('updateFocusUI', updateFocusUI);
  updatePetStatus();
  runPart('updateQuietIndicators', updateQuietIndicators);
}

function setPanelTab(key) {
  const tab = PANEL_TABS.includes(key) ? key : 'now';
  // Only a switch puts the bubble away: drawing the open tab again (the panel shown, a
  // document from another window) must not hide a reminder that has just been shown.
  const switching = tab !== activePanelTab;
  activePanelTab = tab;
  for (const button of dom.panelTabs || []) {
    const on = button.dataset.panelTab === tab;
    button.classList.toggle('is-active', on);
    button.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  for (const pane of dom.panelPanes || []) pane.classList.toggle('is-active', pane.dataset.pane === tab);
  if (switching) hideBubble();
  if (tab === 'now') renderNow();
  else if (tab === 'notes') runPart('renderNotes', renderNotes);
  else if (tab === 'schedule') runPart('renderSchedule', renderSchedule);
  else if (tab === 'apps') runPart('renderApps', renderApps);
  else if (tab === 'mood') runPart('renderMood', renderMood);
  else if (tab === 'chat') {
    runPart('renderChat', renderChat);
    setTimeout(() => {
      const input = dom.chatInput || document.getElementById('chatInput');
      if (input && activePanelTab === 'chat') input.focus();
    }, 80);
  }
  syncStickyForPanel(tab);
}

function applyTheme() {
  const theme = S && S.profile && S.profile.theme ? String(S.profile.theme) : 'cream';
  document.body.setAttribute('data-pet-theme', theme);
  document.querySelectorAll('[data-theme-choice]').forEach((el) => {
    el.classList.toggle('is-active', el.getAttribute('data-theme-choice') === theme);
  });
  applyMood();
}

function applyProfile() {
  const name = petDisplayName();
  document.title = settingsMode ? '棠屿设置' : '棠屿 MIRVO · ' + name;
  if (dom.titlePetName) dom.titlePetName.textContent = name;
  if (dom.nowWhisper) {
    const solo = S && S.profile ? S.profile.solo : '';
    dom.nowWhisper.textContent = solo ? String(solo) : DEFAULT_SOLO;
  }
  const size = petSizeValue();
  if (dom.petZone) dom.petZone.style.setProperty('--pet-scale', String(Math.min(1.18, Math.max(0.8, size))));
  const image = customImageSource();
  if (dom.miniPet) dom.miniPet.classList.toggle('has-custom', !!image);
  if (dom.customPetImage) {
    if (image) dom.customPetImage.setAttribute('src', image);
    else dom.customPetImage.removeAttribute('src');
  }
  updatePetStatus();
  renderImagePreview(image);
  if (dom.petSizeValue) dom.petSizeValue.textContent = Math.round(size * 100) + '%';
  applyMood();
}

/** True for a data: address of an image, the only kind the custom pet image may hold. */
function isImageDataUrl(value) {
  return typeof value === 'string' && /^data:image\//i.test(value.trim());
}

// The custom pet image is stored inline; only a data: address of an image is ever used as a
// source (anything else, say data:text/plain from an imported backup, draws the mascot).
function customImageSource() {
  const image = S && S.profile && typeof S.profile.customImage === 'string' ? S.profile.customImage.trim() : '';
  return isImageDataUrl(image) ? image : '';
}

function renderImagePreview(image) {
  const preview = dom.uploadPreview;
  if (preview) {
    preview.textContent = '';
    if (image) {
      const img = document.createElement('img');
      img.src = image;
      img.alt = '自定义形象';
      preview.appendChild(img);
    } else {
      preview.textContent = '还没有自定义形象';
    }
  }
  if (dom.removeCustomImage) dom.removeCustomImage.hidden = !image;
}

function quietHoursNow() {
  return !!isQuietHours();
}

function todayAllDone() {
  return !!allTodayDone();
}

function moodOverride() {
  const value = S && S.meta ? S.meta.moodOverride : '';
  return value && value !== 'auto' ? String(value) : '';
}

function currentMood() {
  const override = moodOverride();
  if (override) return override;
  if (transientMood) return transientMood;
  if (S && S.focus && S.focus.running) return 'focus';
  if (quietHoursNow()) return 'rest';
  const hour = nowDate().getHours();
  if (hour < 6 || hour >= 23) return 'rest';
  return 'idle';
}

const OVERRIDE_WORDS = { rest: '打呼中', sleepy: '犯困', happy: '大笑', focus: '专注中', idle: '在呢' };

function petStatusText() {
  const override = moodOverride();
  if (Object.prototype.hasOwnProperty.call(OVERRIDE_WORDS, override)) return OVERRIDE_WORDS[override];
  if (transientMood === 'happy') return '开心';
  if (S && S.focus && S.focus.running) return '专注中';
  if (quietHoursNow()) return '打呼中';
  if (todayAllDone()) return '今天很稳';
  return '在呢';
}

function updatePetStatus() {
  writeText(dom.panelPetStatus, petStatusText());
}

function applyMood() {
  if (!dom.miniPet) return;
  writeAttr(dom.miniPet, 'data-mood', currentMood());
  updatePetStatus();
  const chosen = (S && S.meta && S.meta.moodOverride) || 'auto';
  document.querySelectorAll('[data-mood-preview]').forEach((el) => {
    el.classList.toggle('is-active', el.getAttribute('data-mood-preview') === chosen);
  });
}

function setTransientMood(mood, ms = 1800) {
  transientMood = mood;
  applyMood();
  clearTimeout(transientMoodTimer);
  transientMoodTimer = setTimeout(() => {
    transientMood = null;
    transientMoodTimer = null;
    applyMood();
  }, ms);
}

const HEART_SYMBOLS = ['♥', '♡', '✦'];

function spawnHearts(count = 3) {
  const layer = dom.petHeartLayer;
  if (!layer) return;
  for (let i = 0; i < count; i += 1) {
    const heart = document.createElement('span');
    heart.className = 'heart-particle';
    heart.textContent = HEART_SYMBOLS[i % HEART_SYMBOLS.length];
    heart.style.setProperty('--drift', ((i - 1) * 10 + Math.floor(Math.random() * 9)) + 'px');
    heart.style.animationDelay = (i * 0.08) + 's';
    heart.style.left = (36 + Math.random() * 28) + '%';
    layer.appendChild(heart);
    setTimeout(() => heart.remove(), 1600);
  }
}

function greetingText() {
  return String(getGreeting());
}

const HELLO_KICKER = 'A SMALL HELLO · 棠屿';
const HELLO_NOW = { label: '看看今天', action: 'now', primary: true };
const HELLO_DISMISS = { label: '先坐一会儿', action: 'dismiss' };

function greetFromPet(event) {
  if (event) event.stopPropagation();
  spawnHearts(2);
  setTransientMood('happy', 1000);
  showBubble({
    kicker: HELLO_KICKER,
    title: '我在呢。',
    text: greetingText() + ' 想先做点什么？',
    autoHide: 8000,
    actions: [HELLO_NOW, { label: '看看情绪', action: 'mood' }, HELLO_DISMISS]
  });
}

function maybeWelcome() {
  let session = {};
  try {
    try {
      const parsed = JSON.parse(sessionStorage.getItem(SESSION_KEY) || '{}');
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) session = parsed;
    } catch (error) {
      session = {};
    }
    if (session.welcomed === true) return;
    session.welcomed = true;
    sessionStorage.setItem(SESSION_KEY, JSON.stringify(session));
  } catch (error) {
    // Session storage unavailable: greet as if this launch had not been welcomed.
  }
  if (isSettingsSheetOpen()) return;
  showBubble({
    kicker: HELLO_KICKER,
    title: petDisplayName() + '在呢。',
    text: greetingText() + ' 今天先挑一件最小的事，开始了就好。',
    autoHide: 9000,
    actions: [HELLO_NOW, HELLO_DISMISS]
  });
}

// The panel is kept above the other windows only while a schedule reminder it was shown for,
// without the keyboard focus, is on it (the host's reveal sets that); at rest never.
let panelKeptAbove = false;

function syncAlwaysOnTop() {
  if (settingsMode || panelKeptAbove) return;
  const win = getHostWindow();
  if (!win || typeof win.setAlwaysOnTop !== 'function') return;
  Promise.resolve()
    .then(() => win.setAlwaysOnTop(false))
    .catch((error) => logHostFailure('could not update always-on-top', error));
}

/** Marks the panel as kept above for a reminder, before the host is asked to do so. */
function keepPanelAbove() {
  panelKeptAbove = true;
}

/** Ends a reminder's keep-above: the panel goes back to its place among the windows. */
function releasePanelAbove() {
  if (!panelKeptAbove) return;
  panelKeptAbove = false;
  syncAlwaysOnTop();
}

// A hidden window keeps nothing moving: the style sheet holds every animation while the root
// carries `is-page-hidden` (the main and settings windows share this page).
function bindPageVisibility() {
  const sync = () => document.documentElement.classList.toggle('is-page-hidden', document.hidden);
  document.addEventListener('visibilitychange', sync);
  sync();
}

function bindShell() {
  for (const button of dom.panelTabs || []) {
    button.addEventListener('click', () => setPanelTab(button.dataset.panelTab));
  }
  if (dom.brandBtn) dom.brandBtn.addEventListener('click', () => setPanelTab('now'));
  if (dom.petZone) {
    dom.petZone.addEventListener('click', greetFromPet);
    dom.petZone.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      event.stopPropagation();
      showContextMenu(event.clientX, event.clientY);
    });
  }
  if (dom.quickCaptureBtn) dom.quickCaptureBtn.addEventListener('click', () => setPanelTab('notes'));
  if (dom.settingsBtn) {
    dom.settingsBtn.addEventListener('click', () => {
      openSettings('pet');
    });
  }
  if (dom.hidePanelBtn) dom.hidePanelBtn.addEventListener('click', () => hideMainToPet());
}
