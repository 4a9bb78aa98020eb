// Start of the main page (and of the settings window, which shares it): bindings, timers and
// the document-wide keys. The only file that runs anything when the script loads.

let pageStarted = false;

function handleShellKeydown(event) {
  if (event.key === 'Escape') {
    if (miniDialog) closeMiniDialog();
    else if (contextMenuShown()) hideContextMenu();
    else if (isSettingsSheetOpen()) runPart('closeSettings', typeof closeSettings === 'function' && closeSettings);
    else hideBubble();
    return;
  }
  if (event.altKey && !event.ctrlKey && !event.metaKey && (event.code === 'KeyN' || String(event.key).toLowerCase() === 'n')) {
    event.preventDefault();
    setPanelTab('notes');
  }
}

function bindUI() {
  bindShell();
  bindBubble();
  bindFeedback();
  document.addEventListener('keydown', handleShellKeydown);
  window.addEventListener('beforeunload', () => saveState());
  // Controls of the tabs and features, each wired by its own part of the page when present.
  runPart('bindNow', typeof bindNow === 'function' && bindNow);
  runPart('bindChat', typeof bindChat === 'function' && bindChat);
  runPart('bindVoice', typeof bindVoice === 'function' && bindVoice);
  runPart('bindNotes', typeof bindNotes === 'function' && bindNotes);
  runPart('bindSchedule', typeof bindSchedule === 'function' && bindSchedule);
  runPart('bindApps', typeof bindApps === 'function' && bindApps);
  runPart('bindMood', typeof bindMood === 'function' && bindMood);
  runPart('bindHistory', typeof bindHistory === 'function' && bindHistory);
  runPart('bindWeather', typeof bindWeather === 'function' && bindWeather);
}

function startPanelTimers() {
  setInterval(() => runPart('tickClock', typeof tickClock === 'function' && tickClock), 30000);
  setInterval(() => {
    if (S && S.focus && S.focus.running) runPart('updateFocusUI', typeof updateFocusUI === 'function' && updateFocusUI);
  }, 1000);
  setInterval(() => runPart('renderCare', typeof renderCare === 'function' && renderCare), 30000);
  setInterval(() => runPart('updateQuietIndicators', typeof updateQuietIndicators === 'function' && updateQuietIndicators), 5000);
  setInterval(() => runReminderChecks(true), 15000);
  setInterval(() => runPart('updateStorageUIWhenShown', typeof updateStorageUIWhenShown === 'function' && updateStorageUIWhenShown), 60000);
  setTimeout(() => maybeWelcome(), 900);
  setTimeout(() => runPart('refreshWeather', typeof refreshWeather === 'function' && refreshWeather, false), 700);
}

/**
 * One tick of the reminders: care, then events, then (on the 15-second tick) the user's own
 * one-off reminders. The first check that shows a reminder ends the tick; a later one would
 * replace that bubble before anyone saw it, so what is due waits for the next tick.
 */
function runReminderChecks(withCustom) {
  const checks = [
    ['checkCareReminders', typeof checkCareReminders === 'function' && checkCareReminders],
    ['checkEventReminders', typeof checkEventReminders === 'function' && checkEventReminders],
  ];
  if (withCustom) checks.push(['checkCustomReminders', typeof checkCustomReminders === 'function' && checkCustomReminders]);
  for (const [label, check] of checks) {
    if (runPart(label, check) === true) return;
  }
}

function catchUpWhenVisible() {
  if (document.hidden) return;
  runPart('tickClock', typeof tickClock === 'function' && tickClock);
  runPart('updateFocusUI', typeof updateFocusUI === 'function' && updateFocusUI);
  runReminderChecks(false);
}

function init() {
  if (pageStarted) return;
  pageStarted = true;
  collectDom();
  bindPageVisibility();
  if (settingsMode) document.body.classList.add('settings-window');
  S = loadState();
  if (typeof setupStateSync === 'function') {
    Promise.resolve()
      .then(() => setupStateSync())
      .catch((error) => console.warn('Mirvo: could not listen for state changes', error));
  }
  if (S && S.meta) S.meta.lastOpen = todayKey();
  runPart('updateMoodToday', typeof updateMoodToday === 'function' && updateMoodToday);
  loadSecretsFromKeyring().catch((error) => console.warn('Mirvo: could not read the keyring', String(error)));
  applyDesktopRuntime();
  applyTheme();
  applyProfile();
  bindUI();
  runPart('bindSettings', typeof bindSettings === 'function' && bindSettings);
  renderAll();
  // Both windows follow the document another window stored, through the web view's
  // notification as well as the broadcast.
  window.addEventListener('storage', (event) => {
    if (typeof handleExternalState === 'function') handleExternalState(event);
  });
  if (settingsMode) {
    runPart('startSettingsMode', typeof startSettingsMode === 'function' && startSettingsMode);
    return;
  }
  setPanelTab('now');
  setupMainWindowEvents();
  runPart('listenCareTest', typeof listenCareTest === 'function' && listenCareTest);
  setupWindowDrag();
  syncStickyWhenVisible();
  runPart('tickClock', typeof tickClock === 'function' && tickClock);
  startPanelTimers();
  document.addEventListener('visibilitychange', catchUpWhenVisible);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init, { once: true });
else init();
