// Desktop bridge, the sticky-window rule, host window events, header drag and hiding to the pet.

function desktopBridge() {
  return typeof window !== 'undefined' && window.__MIRVO_BRIDGE__ ? window.__MIRVO_BRIDGE__ : null;
}

function isDesktopRuntime() {
  return !!desktopBridge();
}

function invokeHost(command, args = {}) {
  const bridge = desktopBridge();
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject(new Error('当前不是桌面版'));
  }
  try {
    return Promise.resolve(bridge.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

function getHostWindow() {
  const bridge = desktopBridge();
  return bridge && bridge.window ? bridge.window : null;
}

// Listens to a host event; resolves false when the bridge has no event bus.
function listenHost(event, handler) {
  const bridge = desktopBridge();
  if (!bridge || typeof bridge.listen !== 'function') return Promise.resolve(false);
  try {
    return Promise.resolve(bridge.listen(event, handler)).then(() => true, () => false);
  } catch (error) {
    return Promise.resolve(false);
  }
}

function logHostFailure(message, error) {
  console.warn('Mirvo: ' + message, error);
}

function applyDesktopRuntime() {
  const desktop = isDesktopRuntime();
  if (desktop) document.documentElement.classList.add('is-desktop');
  const label = document.getElementById('runtimeLabel');
  if (label) label.textContent = desktop ? '桌面版' : '浏览器预览';
}

function stickyRuleActive() {
  return !settingsMode && isDesktopRuntime();
}

async function showStickyForMain() {
  if (!stickyRuleActive()) return;
  try {
    await invokeHost('show_sticky_window', { collapsed: !!(S && S.meta && S.meta.stickyCollapsed) });
  } catch (error) {
    logHostFailure('could not show sticky note window', error);
  }
}

async function syncStickyForPanel(tab = activePanelTab) {
  if (!stickyRuleActive()) return;
  if (tab !== 'notes') {
    invokeHost('hide_sticky_window').catch(() => {});
    return;
  }
  try {
    const win = getHostWindow();
    const visible = win && typeof win.isVisible === 'function' ? await win.isVisible() : true;
    if (visible) await showStickyForMain();
    else await invokeHost('hide_sticky_window');
  } catch (error) {
    logHostFailure('could not sync sticky note visibility', error);
  }
}

async function syncStickyWhenVisible() {
  if (!stickyRuleActive()) return;
  const win = getHostWindow();
  if (!win || typeof win.isVisible !== 'function') return;
  try {
    if (await win.isVisible()) await syncStickyForPanel(activePanelTab);
    else await invokeHost('hide_sticky_window');
  } catch (error) {
    logHostFailure('could not check main window visibility', error);
  }
}

function handleMainShown() {
  // A run that ended while the window was hidden is credited before the stored document,
  // which would drop it as past, replaces the page's copy.
  runPart('finishDueFocus', finishDueFocus);
  let raw = '';
  try { raw = localStorage.getItem(STORAGE_KEY) || ''; } catch (error) { raw = ''; }
  applyStateSnapshot(raw, 'main-shown');
  tickClock();
  updateMoodToday();
  renderAll();
  syncStickyForPanel(activePanelTab);
}

function handleMainHidden() {
  stopVoice();
  hideBubble();
}

function setupMainWindowEvents() {
  const bridge = desktopBridge();
  if (!bridge || typeof bridge.listen !== 'function') return;
  listenHost(MIRVO_NAMES.events.mainShown, () => handleMainShown());
  listenHost(MIRVO_NAMES.events.mainHidden, () => handleMainHidden());
  window.addEventListener('focus', () => {
    if (document.visibilityState !== 'hidden') syncStickyWhenVisible();
  });
}

function setupWindowDrag() {
  if (settingsMode || !isDesktopRuntime()) return;
  const win = getHostWindow();
  if (!win || typeof win.startDragging !== 'function') return;
  const handle = document.querySelector('.brand-meta');
  if (!handle) return;
  handle.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    const t = event.target;
    if (t && t.closest && (t.closest('a, button, input, select, textarea') || t.isContentEditable)) return;
    event.preventDefault();
    Promise.resolve()
      .then(() => win.startDragging())
      .catch((error) => logHostFailure('could not drag main window', error));
  });
}

async function hideMainToPet() {
  if (!isDesktopRuntime()) {
    toast('浏览器预览里没有桌宠；安装桌面版后会把主窗口收起来。', 'leaf');
    return;
  }
  if (document.activeElement && typeof document.activeElement.blur === 'function') {
    document.activeElement.blur();
  }
  try {
    await invokeHost('hide_main_to_pet');
  } catch (error) {
    logHostFailure('could not hide main window', error);
    toast('收起失败，可以再试一次。', 'bell', 'alert');
  }
}
