// Start of the main page (and of the settings window, which shares it): bindings, timers and
// the document-wide keys. The only file that runs anything when the script loads.

let pageStarted = false;

function handleShellKeydown(event) {
  if (event.key === 'Escape') {
    if (miniDialog) closeMiniDialog();
    else if (contextMenuShown()) hideContextMenu();
    else if (isSettingsSheetOpen()) runPart('closeSettings', closeSettings);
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
  // Controls of the tabs and features, each wired by its own part of the page.
  runPart('bindNow', bindNow);
  runPart('bindChat', bindChat);
  runPart('bindVoice', bindVoice);
  runPart('bindNotes', bindNotes);
  runPart('bindSchedule', bindSchedule);
  runPart('bindApps', bindApps);
  runPart('bindMood', bindMood);
  runPart('bindHistory', bindHistory);
  runPart('bindWeather', bindWeather);
}

function startPanelTimers() {
  setInterval(() => runPart('tickClock', tickClock), 30000);
  setInterval(() => {
    if (S && S.focus && S.focus.running) runPart('updateFocusUI', updateFocusUI);
  }, 1000);
  setInterval(() => runPart('renderCare', renderCare), 30000);
  setInterval(() => runPart('updateQuietIndicators', updateQuietIndicators), 5000);
  setInterval(() => runReminderChecks(true), 15000);
  setInterval(() => runPart('updateStorageUIWhenShown', updateStorageUIWhenShown), 60000);
  setTimeout(() => maybeWelcome(), 900);
  setTimeout(() => runPart('refreshWeather', refreshWeather, false), 700);
}

/**
 * One tick of the reminders: care, then events, then (on the 15-second tick) the user's own
 * one-off reminders. The first check that shows a reminder ends the tick; a later one would
 * replace that bubble before anyone saw it, so what is due waits for the next tick.
 */
function runReminderChecks(withCustom) {
  const checks = [
    ['checkCareReminders', checkCareReminders],
    ['checkEventReminders', checkEventReminders],
  ];
  if (withCustom) checks.push(['checkCustomReminders', checkCustomReminders]);
  for (const [label, check] of checks) {
    if (runPart(label, check) === true) return;
  }
}

function catchUpWhenVisible() {
  if (document.hidden) return;
  runPart('tickClock', tickClock);
  runPart('updateFocusUI', updateFocusUI);
  runReminderChecks(false);
}

function init() {
  if (pageStarted) return;
  pageStarted = true;
  collectDom();
  bindPageVisibility();
  if (settingsMode) document.body.classList.add('settings-window');
  S = loadState();
  Promise.resolve()
    .then(() => setupStateSync())
    .catch((error) => console.warn('Mirvo: could not listen for state changes', error));
  if (S && S.meta) S.meta.lastOpen = todayKey();
  runPart('updateMoodToday', updateMoodToday);
  loadSecretsFromKeyring().catch((error) => console.warn('Mirvo: could not read the keyring', String(error)));
  applyDesktopRuntime();
  applyTheme();
  applyProfile();
  bindUI();
  runPart('bindSettings', bindSettings);
  renderAll();
  // Both windows follow the document another window stored, through the web view's
  // notification as well as the broadcast.
  window.addEventListener('storage', (event) => {
    handleExternalState(event);
  });
  if (settingsMode) {
    runPart('startSettingsMode', startSettingsMode);
    return;
  }
  setPanelTab('now');
  setupMainWindowEvents();
  runPart('listenCareTest', listenCareTest);
  setupWindowDrag();
  syncStickyWhenVisible();
  runPart('tickClock', tickClock);
  startPanelTimers();
  document.addEventListener('visibilitychange', catchUpWhenVisible);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init, { once: true });
else init();
