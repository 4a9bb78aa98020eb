// The settings sheet: its frame and eight tabs, the generic binding of every control marked
// with data-path, the pet tab's swatches, mood preview and custom image, and the start of the
// page in settings mode (the separate settings window).

const SETTINGS_META = {
  pet: { kicker: 'COMPANION', heading: '形象与行为', sub: '让它像你，也像它自己。' },
  mood: { kicker: 'A SOFT HELLO', heading: '每天的问候', sub: '一句不催促的话，刚刚好。' },
  care: { kicker: 'GENTLE CARE', heading: '轻提醒', sub: '提醒是关心，不是催促。' },
  calendar: { kicker: 'CALENDAR LINKS', heading: '日程关联', sub: '把飞书、钉钉、企业微信的日程放在一起。' },
  voice: { kicker: 'VOICE & MIND', heading: '对话与语音', sub: '让毛球听见你，也听懂你。' },
  apps: { kicker: 'QUICK LAUNCH', heading: '应用与网站', sub: '把常用的入口，放在顺手的位置。' },
  data: { kicker: 'LOCAL FIRST', heading: '数据与同步', sub: '你的记录先属于这台电脑。' },
  about: { kicker: 'ABOUT MIRVO', heading: '关于棠屿', sub: '不是工具箱，是余光里的一点惦记。' }
};
const SETTINGS_TABS = Object.keys(SETTINGS_META);
const SETTINGS_REAPPLY_MS = 420;
const FOCUS_HIGHLIGHT_MS = 1200;
// Paths whose values are stored as numbers whatever control edits them.
const NUMBER_PATH_ENDINGS = ['.interval', '.typingCooldown', '.lead'];
// WebKit keeps about 5 MiB of local storage for our origin and counts two bytes a character in
// any text that holds a character beyond Latin-1, as the document always does (its Chinese
// texts). A base64 image takes 4/3 of the file's size in characters, so a 1.5 MiB image needs
// about 4 MiB of the quota and leaves the rest of the document room to grow.
const CUSTOM_IMAGE_MAX_BYTES = 1.5 * 1024 * 1024;
const CUSTOM_IMAGE_TOO_BIG = '图片超过 1.5MB，换一张小一点的吧。';

function settingsTabKey(tab) {
  return SETTINGS_TABS.includes(tab) ? tab : 'pet';
}

function settingsLayer() {
  return dom.settingsModal || document.getElementById('settingsModal');
}

function settingsScrollToTop() {
  const scroll = document.getElementById('settingsScroll');
  if (scroll) scroll.scrollTop = 0;
}

function openSettings(tab = 'pet', focus = '') {
  if (!settingsLayer()) return;
  if (!settingsMode && isDesktopRuntime()) {
    invokeHost('open_settings_window', { tab, focus }).catch((error) => {
      logHostFailure('could not open settings window', error);
      showSettingsModal(tab, focus);
    });
    return;
  }
  showSettingsModal(tab, focus);
}

function refreshSettingsPanels() {
  runPart('updateProviderStatus', updateProviderStatus);
  runPart('renderAppsSettings', renderAppsSettings);
  runPart('updateStorageUI', updateStorageUI);
  runPart('updateUpdateStatus', updateUpdateStatus);
  runPart('updateWeatherStatus', updateWeatherStatus);
}

function showSettingsModal(tab = 'pet', focus = '') {
  const layer = settingsLayer();
  if (!layer) return;
  hideBubble();
  layer.hidden = false;
  setSettingsTab(tab);
  syncSettingsUI();
  refreshSettingsPanels();
  setTimeout(settingsScrollToTop, 0);
  if (focus) focusSettingsTarget(focus);
}

// In the narrow sheet the nav is a scrolling row: bring the chosen pill into view.
function revealNavItem(button) {
  const nav = button.parentElement;
  if (!nav || nav.scrollWidth <= nav.clientWidth) return;
  nav.scrollLeft = button.offsetLeft - nav.offsetLeft - (nav.clientWidth - button.offsetWidth) / 2;
}

function setSettingsTab(tab) {
  // An unknown key shows the pet tab: a sheet with no panel would be empty.
  const key = settingsTabKey(tab);
  const meta = SETTINGS_META[key];
  const text = (id, value) => {
    const el = document.getElementById(id);
    if (el) el.textContent = value;
  };
  text('settingsKicker', meta.kicker);
  text('settingsHeading', meta.heading);
  text('settingsSub', meta.sub);
  document.querySelectorAll('[data-settings-tab]').forEach((button) => {
    const on = button.getAttribute('data-settings-tab') === key;
    button.classList.toggle('is-active', on);
    button.setAttribute('aria-selected', on ? 'true' : 'false');
    if (on) revealNavItem(button);
  });
  document.querySelectorAll('[data-settings-panel]').forEach((panel) => {
    panel.classList.toggle('is-active', panel.getAttribute('data-settings-panel') === key);
  });
  settingsScrollToTop();
  if (key === 'voice') {
    runPart('updateVoiceNote', updateVoiceNote);
    runPart('updateAINote', updateAINote);
  } else if (key === 'apps') runPart('renderAppsSettings', renderAppsSettings);
  else if (key === 'calendar') runPart('updateProviderStatus', updateProviderStatus);
  else if (key === 'data') {
    runPart('updateStorageUI', updateStorageUI);
    runPart('updateUpdateStatus', updateUpdateStatus);
  } else if (key === 'pet') runPart('updateWeatherStatus', updateWeatherStatus);
  return key;
}

function focusSettingsTarget(key) {
  const target = key === undefined || key === null ? '' : String(key);
  if (!target) return;
  if (target === 'app-form' || target === 'site-form') {
    setSettingsTab('apps');
    setTimeout(() => {
      const input = document.getElementById(target === 'app-form' ? 'appNameInput' : 'siteNameInput');
      if (!input) return;
      input.focus();
      const card = input.closest('form') || input;
      card.scrollIntoView({ behavior: 'smooth', block: 'center' });
    }, 120);
    return;
  }
  setSettingsTab('calendar');
  setTimeout(() => {
    const card = Array.from(document.querySelectorAll('[data-provider-setting]'))
      .find((el) => el.getAttribute('data-provider-setting') === target);
    if (!card) return;
    if ('open' in card) card.open = true;
    card.scrollIntoView({ behavior: 'smooth', block: 'center' });
    card.classList.add('is-highlighted');
    setTimeout(() => card.classList.remove('is-highlighted'), FOCUS_HIGHLIGHT_MS);
  }, 140);
}

function closeSettings() {
  if (settingsMode) {
    const win = getHostWindow();
    if (win && typeof win.close === 'function') {
      Promise.resolve().then(() => win.close()).catch((error) => logHostFailure('could not close settings window', error));
    } else {
      window.close();
    }
    return;
  }
  const layer = settingsLayer();
  if (layer) layer.hidden = true;
  runPart('resetAppForm', resetAppForm);
  saveState();
}

// ------------------------------------------------------------ binding

function isNumberControl(control, path) {
  return control.type === 'range' || NUMBER_PATH_ENDINGS.some((ending) => path.endsWith(ending));
}

function formatPetSize(value) {
  const size = Number(value);
  return Math.round((Number.isFinite(size) ? size : 1) * 100) + '%';
}

function formatCooldown(value) {
  const seconds = Number(value);
  return (Number.isFinite(seconds) && value !== null && value !== '' ? seconds : 8) + ' 秒';
}

const SETTINGS_OUTPUTS = { petSizeValue: formatPetSize, typingCooldownValue: formatCooldown };

function writeOutput(id, value) {
  const el = document.getElementById(id);
  if (el && Object.prototype.hasOwnProperty.call(SETTINGS_OUTPUTS, id)) el.textContent = SETTINGS_OUTPUTS[id](value);
}

function handleSettingsChange(event) {
  const control = event && event.target;
  const path = control && control.getAttribute ? control.getAttribute('data-path') : null;
  if (!path || !isPlainRecord(S)) return;
  let value = control.type === 'checkbox' ? !!control.checked : control.value;
  if (isNumberControl(control, path)) value = Number(value);
  // A key goes to the keyring when the person is done with its field, not per keystroke.
  if (event.type === 'input') secretFieldTyped(path, value);
  else secretFieldDone(path);
  setPath(S, path, value);
  const output = control.getAttribute('data-output');
  if (output) writeOutput(output, value);
  applyChangedPath(path);
  saveState();
}

function applyIdleAnimations() {
  const appearance = S && S.settings && S.settings.appearance;
  document.body.classList.toggle('no-idle', !!appearance && appearance.idleAnimations === false);
}

function applyChangedPath(path) {
  const p = String(path);
  if (p === 'profile.name') {
    renderNow();
    runPart('renderMood', renderMood);
  } else if (p === 'profile.petName' || p === 'profile.solo' || p === 'profile.petSize') {
    applyProfile();
  } else if (p === 'settings.appearance.idleAnimations') {
    applyIdleAnimations();
  } else if (p.startsWith('settings.mood.') || p === 'profile.zodiac') {
    runPart('renderMood', renderMood);
  } else if (p.startsWith('settings.reminders.')) {
    runPart('renderCare', renderCare);
    runPart('updateQuietIndicators', updateQuietIndicators);
  } else if (p.startsWith('settings.calendar.accounts.')) {
    runPart('updateProviderStatus', updateProviderStatus);
    runPart('renderSchedule', renderSchedule);
  } else if (p === 'settings.voice.asr') {
    runPart('updateVoiceNote', updateVoiceNote);
  } else if (p === 'settings.ai.protocol') {
    runPart('applyAiProtocolSwitch', applyAiProtocolSwitch, S.settings.ai.protocol);
    syncSettingsUI();
  }
}

function markActive(selector, attribute, value) {
  document.querySelectorAll(selector).forEach((el) => {
    el.classList.toggle('is-active', el.getAttribute(attribute) === String(value));
  });
}

function syncSettingsUI() {
  if (!isPlainRecord(S)) return;
  const layer = settingsLayer();
  const focused = document.activeElement;
  if (layer) {
    layer.querySelectorAll('[data-path]').forEach((control) => {
      if (control === focused) return;
      const value = getPath(S, control.getAttribute('data-path'));
      if (control.type === 'checkbox') control.checked = !!value;
      else control.value = value === null || value === undefined ? '' : value;
    });
  }
  writeOutput('petSizeValue', S.profile ? S.profile.petSize : 1);
  writeOutput('typingCooldownValue', S.settings && S.settings.reminders ? S.settings.reminders.typingCooldown : 8);
  markActive('[data-theme-choice]', 'data-theme-choice', (S.profile && S.profile.theme) || 'cream');
  markActive('[data-mood-preview]', 'data-mood-preview', (S.meta && S.meta.moodOverride) || 'auto');
  markActive('[data-care-style]', 'data-care-style', getPath(S, 'settings.reminders.style') || 'bubble');
  markActive('[data-calendar-lead]', 'data-calendar-lead', getPath(S, 'settings.calendar.lead'));
  applyIdleAnimations();
  applyDesktopRuntime();
  runPart('updateVoiceNote', updateVoiceNote);
  runPart('updateAINote', updateAINote);
  refreshSettingsPanels();
  runPart('updateQuietIndicators', updateQuietIndicators);
  applyMood();
}

// ------------------------------------------------------------ pet tab

function chooseTheme(theme) {
  S.profile.theme = theme || 'cream';
  applyTheme();
  saveState();
  syncSettingsUI();
  toast('换好毛色了。', 'leaf');
}

function chooseMoodPreview(mood) {
  S.meta.moodOverride = mood || 'auto';
  applyMood();
  saveState();
  syncSettingsUI();
}

function storeCustomImage(url) {
  const previous = S.profile.customImage === undefined ? null : S.profile.customImage;
  S.profile.customImage = url || null;
  if (!saveState()) {
    S.profile.customImage = previous;
    applyProfile();
    toast('图片太大，本地存储放不下。换一张更小的。', 'bell', 'alert');
    return;
  }
  applyProfile();
  syncSettingsUI();
  toast('毛球换好形象了。', 'check', 'success');
}

function handleImageUpload(event) {
  const input = event && event.target;
  const file = input && input.files ? input.files[0] : null;
  if (!file) return;
  if (!String(file.type || '').startsWith('image/')) {
    toast('请选择图片文件。', 'bell', 'alert');
    input.value = '';
    return;
  }
  if (file.size > CUSTOM_IMAGE_MAX_BYTES) {
    toast(CUSTOM_IMAGE_TOO_BIG, 'bell', 'alert');
    input.value = '';
    return;
  }
  const reader = new FileReader();
  reader.onload = () => {
    const url = typeof reader.result === 'string' ? reader.result : '';
    if (url && !isImageDataUrl(url)) {
      toast('请选择图片文件。', 'bell', 'alert');
      return;
    }
    storeCustomImage(url);
  };
  reader.onerror = () => toast('图片没有读出来，再试一次。', 'bell', 'alert');
  reader.readAsDataURL(file);
  input.value = '';
}

function removeCustomImage() {
  S.profile.customImage = null;
  saveState();
  applyProfile();
  syncSettingsUI();
  toast('恢复成毛球本来的样子。', 'leaf');
}

// Clicks in the sheet, by the attribute or id of the control they land on. The care style,
// calendar lead, provider and weather buttons are wired by their own tabs' code.
const SETTINGS_CLICKS = [
  ['[data-settings-tab]', (el) => setSettingsTab(el.getAttribute('data-settings-tab'))],
  ['#settingsCloseBtn', () => closeSettings()],
  ['[data-theme-choice]', (el) => chooseTheme(el.getAttribute('data-theme-choice'))],
  ['[data-mood-preview]', (el) => chooseMoodPreview(el.getAttribute('data-mood-preview'))],
  ['#removeCustomImage', () => removeCustomImage()],
  ['#testAiBtn', () => runPart('testAiConnection', testAiConnection)],
  ['#exportBtn', () => runPart('exportBackup', exportBackup)],
  ['#resetBtn', () => runPart('resetAllData', resetAllData)],
  ['#checkUpdateBtn', () => runPart('checkForUpdates', checkForUpdates)],
  ['#openSiteBtn', () => runPart('openSiteExternal', openSiteExternal)]
];

function handleSettingsClick(event) {
  const layer = settingsLayer();
  if (event.target === layer) {
    if (!settingsMode) closeSettings();
    return;
  }
  const target = event.target && event.target.closest ? event.target : null;
  if (!target) return;
  for (const [selector, action] of SETTINGS_CLICKS) {
    const el = target.closest(selector);
    if (el && layer.contains(el)) {
      action(el);
      return;
    }
  }
}

function bindSettings() {
  const layer = settingsLayer();
  if (!layer) return;
  layer.addEventListener('click', handleSettingsClick);
  layer.addEventListener('input', handleSettingsChange);
  layer.addEventListener('change', (event) => {
    const id = event.target && event.target.id;
    if (id === 'petImageInput') handleImageUpload(event);
    else if (id === 'importInput') runPart('importBackup', importBackup, event.target.files ? event.target.files[0] : null, event.target);
    else handleSettingsChange(event);
  });
}

// ------------------------------------------------------------ settings window

function startSettingsMode() {
  window.__MIRVO_OPEN_SETTINGS_TAB__ = (tab) => showSettingsModal(settingsTabKey(tab));
  window.__MIRVO_FOCUS_SETTING__ = (key) => focusSettingsTarget(key);
  setPanelTab('now');
  openSettings(initialSettingsTab);
  focusSettingsTarget(initialSettingsFocus);
  setTimeout(() => {
    if (window.__MIRVO_SETTINGS_TAB__) showSettingsModal(window.__MIRVO_SETTINGS_TAB__);
  }, SETTINGS_REAPPLY_MS);
  runPart('updateWeatherStatus', updateWeatherStatus);
}
