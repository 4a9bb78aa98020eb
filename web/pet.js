// Desktop pet page: draws the mascot from the stored state document, moves its
// own window (dragging, edge docking, remembered place) and opens the main
// panel or its menu. Runs once when the page loads.
(function () {
  'use strict';

  // Names shared with the host and the other pages: scripts/build-web writes
  // this line from config/mirvo.json "shared".
  const MIRVO_NAMES = Object.freeze({"origin":"app://localhost","storageKey":"mirvo.state.v1","events":{"state":"mirvo:state","aiStream":"mirvo://ai-stream","mainShown":"mirvo://main-shown","mainHidden":"mirvo://main-hidden","petHidden":"mirvo://pet-hidden","stickyHidden":"mirvo://sticky-hidden","stickyAddNote":"mirvo://sticky-add-note","stickyCollapsed":"mirvo://sticky-collapsed","stickyNoteStored":"mirvo://sticky-note-stored","careTest":"mirvo://care-test"},"secretNames":["settings.ai.apiKey","settings.voice.cloudKey","settings.voice.localKey","settings.calendar.accounts.feishu.appSecret","settings.calendar.accounts.dingtalk.appSecret","settings.calendar.accounts.wecom.secret"],"noteMax":600});
  const STORAGE_KEY = MIRVO_NAMES.storageKey;
  const PET_PLACE_KEY = 'mirvo.pet.window.v1';

  const STATUS = {
    idle: '在呢',
    focus: '专注中',
    sleepy: '犯困',
    rest: '打呼中',
    happy: '大笑',
  };
  const DEFAULT_NAME = '毛球';
  const LABEL_TAIL = '，点击打开棠屿，拖到屏幕边缘可以躲起来';
  const DEFAULT_QUIET_START = '22:30';
  const DEFAULT_QUIET_END = '08:00';
  const SIZE_MIN = 0.84;
  const SIZE_MAX = 1.14;
  const PREVIEW_TEXT = '浏览器预览里没有桌面窗口';

  // Geometry of dragging and docking. Physical pixels unless marked logical
  // (logical values are multiplied by the monitor's scale and rounded).
  const DRAG_THRESHOLD = 4;
  const SNAP_DISTANCE = 34; // logical
  const PEEK_STRIP = 78; // logical
  const DOCK_BOTTOM_MARGIN = 56; // logical
  const RESTORE_BOTTOM_MARGIN = 48; // logical
  const RESTORE_KEEP_VISIBLE = 60;
  const SETTLE_TRIES = 30;
  const SETTLE_INTERVAL_MS = 16;

  const SETTINGS_DELAY_MS = 140;
  const HEART_LIFETIME_MS = 1500;
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const HEART_PATH = 'M12 20.5 4.6 13a5 5 0 0 1 7.1-7l.3.3.3-.3a5 5 0 0 1 7.1 7Z';

  const bridge = window.__MIRVO_BRIDGE__ && typeof window.__MIRVO_BRIDGE__.invoke === 'function'
    ? window.__MIRVO_BRIDGE__ : null;
  const appWindow = bridge && bridge.window && typeof bridge.window === 'object' ? bridge.window : null;
  const canPlace = !!appWindow && typeof appWindow.setPosition === 'function';

  const $ = (id) => document.getElementById(id);
  const zone = $('petZone');
  const shell = $('petShell');
  const avatar = $('petAvatar');
  const customImage = $('customPetImage');
  const heartLayer = $('petHeartLayer');
  const micButton = $('petMicBtn');
  const nameLabel = $('petNameLabel');
  const stateLabel = $('petStateLabel');
  const menu = $('petContextMenu');

  let state = null;
  let voiceStatus = '';
  let voiceTimer = null;
  let mainVisible = false;
  let menuOpen = false;
  let drag = null;
  const dock = { edge: '', out: false };
  let bounds = null;

  // ------------------------------------------------------------------ helpers

  function invoke(command, args = {}) {
    if (!bridge) return Promise.reject('no desktop bridge');
    try {
      return Promise.resolve(bridge.invoke(command, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // Calls one operation of the page's own window; a missing operation or a
  // throw becomes a rejection so callers have one failure path.
  function windowCall(op, arg) {
    if (!appWindow || typeof appWindow[op] !== 'function') return Promise.reject(`no window operation ${op}`);
    try {
      return Promise.resolve(arg === undefined ? appWindow[op]() : appWindow[op](arg));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function isPlainObject(v) {
    return !!v && typeof v === 'object' && !Array.isArray(v);
  }

  function isNum(v) {
    return typeof v === 'number' && Number.isFinite(v);
  }

  // Reads a dotted path of the current document; undefined when any step is missing.
  function field(path) {
    let v = state;
    for (const key of path.split('.')) {
      if (!isPlainObject(v)) return undefined;
      v = v[key];
    }
    return v;
  }

  function text(v) {
    if (typeof v === 'string') return v;
    if (typeof v === 'number' && Number.isFinite(v)) return String(v);
    return '';
  }

  function petName() {
    return text(field('profile.petName')) || DEFAULT_NAME;
  }

  // A usable scale factor: positive and finite, else the page's pixel ratio, else 1.
  function sanitizeScale(v) {
    if (isNum(v) && v > 0) return v;
    const ratio = window.devicePixelRatio;
    return isNum(ratio) && ratio > 0 ? ratio : 1;
  }

  // Logical pixels to physical ones, halves rounded up.
  function scaled(logical, scale) {
    return Math.round(logical * scale);
  }

  function validPosition(p) {
    return isPlainObject(p) && isNum(p.x) && isNum(p.y) ? { x: p.x, y: p.y } : null;
  }

  function validSize(s) {
    return isPlainObject(s) && isNum(s.width) && isNum(s.height) && s.width >= 0 && s.height >= 0
      ? { width: s.width, height: s.height } : null;
  }

  async function outerPosition() {
    const pos = validPosition(await windowCall('outerPosition'));
    if (!pos) throw new Error('no window position');
    return pos;
  }

  async function outerSize() {
    const size = validSize(await windowCall('outerSize'));
    if (!size) throw new Error('no window size');
    return size;
  }

  async function moveWindow(x, y) {
    try {
      await windowCall('setPosition', { x, y });
    } catch (_) {
      // A failed move leaves the window where it is.
    }
  }

  // The window manager carries a move out a moment after the request was
  // answered, so a place read straight after it can still be the old one.
  // Waits (a bounded while) until the window reports (x, y); a window that
  // never gets there (held back by the window manager) is taken as it is.
  async function settleAt(x, y) {
    for (let i = 0; i < SETTLE_TRIES; i++) {
      let pos;
      try {
        pos = await outerPosition();
      } catch (_) {
        return;
      }
      if (pos.x === x && pos.y === y) return;
      await new Promise((resolve) => setTimeout(resolve, SETTLE_INTERVAL_MS));
    }
  }

  async function moveWindowAndSettle(x, y) {
    await moveWindow(x, y);
    await settleAt(x, y);
  }

  // ------------------------------------------------------------------ state and mood

  function loadState() {
    let raw;
    try {
      raw = localStorage.getItem(STORAGE_KEY);
    } catch (_) {
      return null;
    }
    if (!raw) return null;
    try {
      const doc = JSON.parse(raw);
      return isPlainObject(doc) ? doc : null;
    } catch (_) {
      return null;
    }
  }

  function clockMinutes(value) {
    const [h, m] = String(value).split(':');
    const part = (p) => {
      const n = Number(p);
      return p !== undefined && p.trim() !== '' && Number.isFinite(n) ? n : 0;
    };
    return part(h) * 60 + part(m);
  }

  function isQuietHours(now = new Date()) {
    const start = clockMinutes(text(field('settings.reminders.quietStart')) || DEFAULT_QUIET_START);
    const end = clockMinutes(text(field('settings.reminders.quietEnd')) || DEFAULT_QUIET_END);
    const minutes = now.getHours() * 60 + now.getMinutes();
    if (start === end) return false;
    if (start < end) return minutes >= start && minutes < end;
    return minutes >= start || minutes < end;
  }

  function currentMood() {
    const now = new Date();
    const override = field('meta.moodOverride');
    if (typeof override === 'string' && override !== '' && override !== 'auto') return override;
    if (field('focus.running') === true) return 'focus';
    const hour = now.getHours();
    if (hour < 6 || hour >= 23 || isQuietHours(now)) return 'rest';
    return 'idle';
  }

  function moodWord(mood) {
    return Object.prototype.hasOwnProperty.call(STATUS, mood) ? STATUS[mood] : STATUS.idle;
  }

  // Only an inline image is shown: a backup can carry any text in this field.
  function customImageSource() {
    const src = text(field('profile.customImage')).trim();
    return /^data:image\//i.test(src) ? src : '';
  }

  function applyState() {
    if (!state) return;
    document.body.setAttribute('data-pet-theme', text(field('profile.theme')) || 'cream');
    const name = petName();
    nameLabel.textContent = name;
    const mood = currentMood();
    avatar.setAttribute('data-mood', mood);

    let size = Number(field('profile.petSize'));
    if (!Number.isFinite(size) || size === 0) size = 1;
    size = Math.min(SIZE_MAX, Math.max(SIZE_MIN, size));
    avatar.style.setProperty('--pet-scale', String(size));

    const src = customImageSource();
    if (src) {
      avatar.classList.add('has-custom');
      if (customImage.getAttribute('src') !== src) customImage.setAttribute('src', src);
    } else {
      avatar.classList.remove('has-custom');
      customImage.removeAttribute('src');
    }

    document.body.classList.toggle('no-idle', field('settings.appearance.idleAnimations') === false);
    restartMotionsOnChange();
    if (!voiceStatus) stateLabel.textContent = moodWord(mood);
    shell.setAttribute('aria-label', name + LABEL_TAIL);
    // The wake word follows the new document.
    syncWake();
  }

  // The resting motions share one clock, so that one rendering update draws
  // all of them (css/pet.css). A change that stops or starts some of them
  // (the mood, the idle motions switch, the user's own image) would leave
  // those on a clock of their own, each adding its own updates: all of them
  // start again together instead.
  let motionKey = null;
  function restartMotionsOnChange() {
    const key = [avatar.getAttribute('data-mood'), document.body.classList.contains('no-idle'),
      avatar.classList.contains('has-custom')].join('|');
    if (key === motionKey) return;
    motionKey = key;
    avatar.classList.add('is-restarting');
    getComputedStyle(avatar).getPropertyValue('animation-name'); // the motions end here...
    avatar.classList.remove('is-restarting'); // ...and start again at the next update
  }

  function applyRawState(raw) {
    if (typeof raw !== 'string' || raw === '') return;
    let doc;
    try {
      doc = JSON.parse(raw);
    } catch (err) {
      console.warn('Mirvo pet: could not read state', err);
      return;
    }
    if (!isPlainObject(doc)) {
      console.warn('Mirvo pet: could not read state', 'not an object');
      return;
    }
    state = doc;
    applyState();
  }

  function listenSafe(event, handler) {
    try {
      Promise.resolve(bridge.listen(event, handler)).catch(() => {});
    } catch (_) {
      // The storage notification still keeps the page in step.
    }
  }

  function bindStateSync() {
    window.addEventListener('storage', (e) => {
      if (e.key === STORAGE_KEY && e.newValue) applyRawState(e.newValue);
    });
    if (!bridge || typeof bridge.listen !== 'function') return;
    listenSafe(MIRVO_NAMES.events.state, (e) => {
      const payload = e && e.payload;
      applyRawState(isPlainObject(payload) ? payload.json : '');
    });
    listenSafe(MIRVO_NAMES.events.mainShown, () => {
      mainVisible = true;
      stopWake();
    });
    listenSafe(MIRVO_NAMES.events.mainHidden, () => {
      mainVisible = false;
      setTimeout(() => {
        startWake();
      }, 600);
    });
  }

  function setVoiceStatus(message, ms = 0) {
    voiceStatus = message;
    stateLabel.textContent = message;
    clearTimeout(voiceTimer);
    voiceTimer = null;
    if (ms > 0) {
      voiceTimer = setTimeout(() => {
        voiceTimer = null;
        voiceStatus = '';
        if (state) applyState();
        else stateLabel.textContent = STATUS.idle;
      }, ms);
    }
  }

  function spawnHearts(count = 2) {
    for (let i = 0; i < count; i++) {
      const heart = document.createElementNS(SVG_NS, 'svg');
      heart.setAttribute('viewBox', '0 0 24 24');
      heart.setAttribute('class', i % 2 ? 'pet-heart is-alt' : 'pet-heart');
      const path = document.createElementNS(SVG_NS, 'path');
      path.setAttribute('d', HEART_PATH);
      heart.appendChild(path);
      heart.style.left = `${40 + Math.random() * 20}%`;
      heart.style.animationDelay = `${i * 0.09}s`;
      heartLayer.appendChild(heart);
      setTimeout(() => heart.remove(), HEART_LIFETIME_MS);
    }
  }

  // ------------------------------------------------------------------ main panel and menu

  async function openMain(force = false) {
    if (!bridge) {
      setVoiceStatus(PREVIEW_TEXT, 1800);
      return;
    }
    spawnHearts(2);
    setVoiceStatus('来啦', 900);
    try {
      if (force) {
        await invoke('show_main_window');
        return;
      }
      const revealed = await invoke('toggle_main_window');
      if (revealed === false) setVoiceStatus('收好啦', 900);
    } catch (err) {
      console.warn('Mirvo pet: could not toggle main window', err);
      setVoiceStatus('没有打开，再试一次', 1800);
    }
  }

  async function openSettings() {
    if (!bridge) return;
    try {
      await invoke('show_main_window');
    } catch (err) {
      console.warn('Mirvo pet: could not open settings', err);
      return;
    }
    setTimeout(() => {
      invoke('open_settings_window', { tab: 'pet', focus: '' }).catch(() => {});
    }, SETTINGS_DELAY_MS);
  }

  async function hidePet() {
    if (!bridge) return;
    try {
      await invoke('hide_pet_window');
    } catch (err) {
      console.warn('Mirvo pet: could not hide pet', err);
    }
  }

  function quit() {
    if (!bridge) return;
    invoke('quit_mirvo').catch(() => {});
  }

  function showMenu(x, y) {
    menu.hidden = false;
    menuOpen = true;
    // Layout size, not the box of the fade-in transform.
    const width = menu.offsetWidth;
    const height = menu.offsetHeight;
    const left = Math.min(Math.max(6, x), window.innerWidth - width - 6);
    const top = Math.min(Math.max(6, y), window.innerHeight - height - 6);
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
  }

  function hideMenu() {
    menu.hidden = true;
    menuOpen = false;
  }

  const MENU_ACTIONS = {
    open: () => openMain(true),
    settings: () => openSettings(),
    hide: () => hidePet(),
    quit: () => quit(),
  };

  function bindMenu() {
    shell.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      e.stopPropagation();
      showMenu(e.clientX, e.clientY);
    });
    menu.addEventListener('click', (e) => {
      const entry = e.target instanceof Element ? e.target.closest('[data-pet-action]') : null;
      if (!entry || !menu.contains(entry)) return;
      const action = entry.getAttribute('data-pet-action');
      hideMenu();
      if (Object.prototype.hasOwnProperty.call(MENU_ACTIONS, action)) MENU_ACTIONS[action]();
    });
    // Capture phase: an outside press closes the menu before anything else sees it.
    window.addEventListener('pointerdown', (e) => {
      if (menuOpen && !(e.target instanceof Node && menu.contains(e.target))) hideMenu();
    }, true);
    window.addEventListener('blur', () => {
      if (menuOpen) hideMenu();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && menuOpen) hideMenu();
    });
  }

  // ------------------------------------------------------------------ place memory and bounds

  function loadPlace() {
    try {
      const raw = localStorage.getItem(PET_PLACE_KEY);
      if (!raw) return null;
      const place = JSON.parse(raw);
      return isPlainObject(place) ? place : null;
    } catch (_) {
      return null;
    }
  }

  async function savePlace(fields) {
    if (!appWindow) return;
    let pos;
    try {
      pos = await outerPosition();
    } catch (_) {
      return;
    }
    const record = Object.assign({}, loadPlace() || {}, fields, { x: pos.x, y: pos.y });
    try {
      localStorage.setItem(PET_PLACE_KEY, JSON.stringify(record));
    } catch (_) {
      // Storage full or refused: the place is simply not remembered.
    }
  }

  function monitorBounds(m) {
    if (!isPlainObject(m)) return null;
    const pos = validPosition(m.position);
    const size = validSize(m.size);
    if (!pos || !size || size.width <= 0 || size.height <= 0) return null;
    return { x: pos.x, y: pos.y, w: size.width, h: size.height, scale: sanitizeScale(m.scaleFactor) };
  }

  async function refreshBounds() {
    if (appWindow && typeof appWindow.currentMonitor === 'function') {
      try {
        const found = monitorBounds(await windowCall('currentMonitor'));
        if (found) {
          bounds = found;
          return bounds;
        }
      } catch (_) {
        // Fall back to the screen's available area below.
      }
    }
    return ensureBounds();
  }

  function ensureBounds() {
    if (bounds) return bounds;
    const ratio = sanitizeScale(window.devicePixelRatio);
    const scr = window.screen || {};
    const num = (v) => (isNum(v) ? v : 0);
    bounds = {
      x: Math.round(num(scr.availLeft) * ratio),
      y: Math.round(num(scr.availTop) * ratio),
      w: Math.round(num(scr.availWidth) * ratio),
      h: Math.round(num(scr.availHeight) * ratio),
      scale: ratio,
    };
    return bounds;
  }

  // The window's place fully inside `edge`, kept above the bottom margin.
  async function fullPosition(edge) {
    const b = ensureBounds();
    const [size, pos] = await Promise.all([outerSize(), outerPosition()]);
    const x = edge === 'right' ? b.x + b.w - size.width : b.x;
    const maxY = b.y + b.h - size.height - scaled(DOCK_BOTTOM_MARGIN, b.scale);
    const y = Math.min(Math.max(pos.y, b.y), Math.max(b.y, maxY));
    return { x, y, width: size.width, height: size.height };
  }

  // Moves a docked pet fully inside its edge, or out to its strip (peek).
  async function moveDocked(peek) {
    if (!canPlace || !dock.edge || drag) return;
    const edge = dock.edge;
    let full;
    try {
      full = await fullPosition(edge);
    } catch (_) {
      return;
    }
    let x = full.x;
    if (peek) {
      const b = ensureBounds();
      const strip = scaled(PEEK_STRIP, b.scale);
      x = edge === 'right' ? b.x + b.w - strip : b.x - full.width + strip;
    }
    await moveWindowAndSettle(x, Math.round(full.y));
    dock.out = peek;
    await savePlace({ edge });
  }

  function dockFull() {
    return moveDocked(false);
  }

  function dockPeek() {
    return moveDocked(true);
  }

  async function snapAfterDrag(last) {
    if (!canPlace) return;
    // The drop is where the drag's last move puts the window.
    if (last) {
      await last.done;
      await settleAt(last.x, last.y);
    }
    await refreshBounds();
    const b = ensureBounds();
    let size;
    let pos;
    try {
      [size, pos] = await Promise.all([outerSize(), outerPosition()]);
    } catch (_) {
      return;
    }
    const threshold = scaled(SNAP_DISTANCE, b.scale);
    let edge = '';
    if (pos.x <= b.x + threshold) edge = 'left';
    else if (pos.x + size.width >= b.x + b.w - threshold) edge = 'right';
    dock.edge = edge;
    dock.out = false;
    if (!edge) {
      await savePlace({ edge: '' });
      return;
    }
    let full;
    try {
      full = await fullPosition(edge);
    } catch (_) {
      return;
    }
    await moveWindowAndSettle(full.x, Math.round(full.y));
    await savePlace({ edge });
    await dockPeek();
  }

  async function restorePlace() {
    if (!canPlace) return;
    await refreshBounds();
    if (!bounds) return;
    const place = loadPlace();
    if (!place || !isNum(place.x) || !isNum(place.y)) return;
    let size;
    try {
      size = await outerSize();
    } catch (_) {
      return;
    }
    const b = bounds;
    const edge = place.edge === 'left' || place.edge === 'right' ? place.edge : '';
    let x = place.x;
    if (edge === 'right') x = b.x + b.w - size.width;
    else if (edge === 'left') x = b.x;
    x = Math.min(Math.max(x, b.x - size.width + RESTORE_KEEP_VISIBLE), b.x + b.w - RESTORE_KEEP_VISIBLE);
    const maxY = b.y + b.h - size.height - scaled(RESTORE_BOTTOM_MARGIN, b.scale);
    const y = Math.min(Math.max(place.y, b.y), Math.max(b.y, maxY));
    await moveWindowAndSettle(Math.round(x), Math.round(y));
    if (edge) {
      dock.edge = edge;
      dock.out = false;
    }
  }

  // ------------------------------------------------------------------ pointer and keyboard

  function bindDrag() {
    shell.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      if (e.target instanceof Element && (micButton.contains(e.target) || menu.contains(e.target))) return;
      e.preventDefault();
      hideMenu();
      try {
        shell.setPointerCapture(e.pointerId);
      } catch (_) {
        // Capture is a nicety: moves are followed on the window anyway.
      }
      const press = { px: e.screenX, py: e.screenY, pos: null, scale: 1, moved: false, last: null, pointerId: e.pointerId };
      drag = press;
      if (appWindow) {
        Promise.all([outerPosition(), windowCall('scaleFactor')]).then(([pos, scale]) => {
          press.pos = pos;
          press.scale = sanitizeScale(scale);
        }, () => {});
      }
    });

    window.addEventListener('pointermove', (e) => {
      const d = drag;
      if (!d) return;
      const dx = (e.screenX - d.px) * d.scale;
      const dy = (e.screenY - d.py) * d.scale;
      if (!d.moved && Math.hypot(dx, dy) < DRAG_THRESHOLD) return;
      if (!d.moved) {
        d.moved = true;
        shell.classList.add('is-dragging');
      }
      if (d.pos && canPlace) {
        const x = Math.round(d.pos.x + dx);
        const y = Math.round(d.pos.y + dy);
        d.last = { x, y, done: moveWindow(x, y) };
      }
    });

    const release = () => {
      const d = drag;
      if (!d) return;
      drag = null;
      shell.classList.remove('is-dragging');
      try {
        if (shell.hasPointerCapture(d.pointerId)) shell.releasePointerCapture(d.pointerId);
      } catch (_) {
        // Already released.
      }
      if (d.moved) snapAfterDrag(d.last);
      else openMain(false);
    };
    window.addEventListener('pointerup', release);
    window.addEventListener('pointercancel', release);

    shell.addEventListener('keydown', (e) => {
      if (e.target !== shell) return;
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        openMain(false);
      }
    });
  }

  function bindDockHover() {
    zone.addEventListener('pointerenter', () => {
      if (dock.edge && dock.out && !drag) dockFull();
    });
    zone.addEventListener('pointerleave', () => {
      if (dock.edge && !dock.out && !drag) dockPeek();
    });
    window.__MIRVO_PET_UNDOCK__ = async function () {
      if (!dock.edge) return;
      await refreshBounds();
      await dockFull();
      dock.edge = '';
      dock.out = false;
      await savePlace({ edge: '' });
    };
  }

  function bindMic() {
    micButton.addEventListener('click', (e) => {
      e.stopPropagation();
      startVoice();
    });
  }

  // A hidden pet window keeps nothing moving: the style sheet holds every
  // animation while the root carries `is-page-hidden`.
  function bindPageVisibility() {
    const sync = () => document.documentElement.classList.toggle('is-page-hidden', document.hidden);
    document.addEventListener('visibilitychange', sync);
    sync();
  }

  // ------------------------------------------------------------------ voice

  // While the panel is hidden the pet listens for its wake word; the microphone button takes
  // one short spoken command. Recognisers that were stopped or replaced may still report:
  // their late notices change nothing.
  const WAKE_AFTER_END_MS = 900;
  const WAKE_AFTER_ERROR_MS = 1200;
  const WAKE_BLOCKING_ERRORS = ['not-allowed', 'service-not-allowed', 'audio-capture'];
  const HIDE_PHRASE = /(?:关闭|收起|隐藏)(?:棠屿|毛球|主应用|窗口)/;
  const SETTINGS_PHRASE = /设置|设定/;
  const LISTENING_TEXT = '我在听…';

  let wakeRecognition = null;
  let wakeListening = false;
  let wakeStarting = false;
  let wakeBlocked = false;
  let wakeTimer = null;
  let recognition = null;
  let listening = false;

  function recognitionClass() {
    return window.SpeechRecognition || window.webkitSpeechRecognition || null;
  }

  function wakeWord() {
    return text(field('settings.voice.wakeWord')).trim();
  }

  function wakeEnabled() {
    return field('settings.voice.enabled') === true && wakeWord() !== '';
  }

  function wakeMayRestart() {
    return !mainVisible && !listening && wakeEnabled();
  }

  function heardText(event, from) {
    const results = event && event.results ? event.results : [];
    let heard = '';
    for (let i = from; i < results.length; i++) {
      const first = results[i] && results[i][0];
      heard += first ? text(first.transcript) : '';
    }
    return heard;
  }

  // A Chinese recogniser without interim results: continuous for the wake word, one
  // utterance for a command.
  function newRecognizer(Recognition, continuous) {
    const rec = new Recognition();
    rec.lang = 'zh-CN';
    rec.continuous = continuous;
    rec.interimResults = false;
    return rec;
  }

  function startWake() {
    if (mainVisible || listening || wakeListening || wakeStarting || wakeBlocked || !wakeEnabled()) return;
    const Recognition = recognitionClass();
    if (!Recognition) return;
    let rec = null;
    try {
      rec = newRecognizer(Recognition, true);
      wakeRecognition = rec;
      const current = () => wakeRecognition === rec;
      rec.onstart = () => {
        if (!current()) return;
        wakeStarting = false;
        wakeListening = true;
      };
      rec.onresult = (event) => {
        if (!current()) return;
        const word = wakeWord();
        if (!word || !heardText(event, (event && event.resultIndex) || 0).includes(word)) return;
        clearTimeout(wakeTimer);
        wakeTimer = null;
        setVoiceStatus('我在，打开啦', 1300);
        stopWake();
        setTimeout(() => openMain(true), 100);
      };
      rec.onerror = (event) => {
        if (!current()) return;
        wakeStarting = false;
        wakeListening = false;
        if (WAKE_BLOCKING_ERRORS.includes(event && event.error)) {
          wakeBlocked = true;
          setVoiceStatus('麦克风没有打开', 2200);
          return;
        }
        if (wakeMayRestart()) wakeTimer = setTimeout(startWake, WAKE_AFTER_ERROR_MS);
      };
      rec.onend = () => {
        if (!current()) return;
        wakeStarting = false;
        wakeListening = false;
        if (wakeMayRestart()) wakeTimer = setTimeout(startWake, WAKE_AFTER_END_MS);
      };
      wakeStarting = true;
      rec.start();
    } catch (err) {
      if (wakeRecognition === rec) wakeRecognition = null;
      wakeStarting = false;
      wakeListening = false;
    }
  }

  function stopWake() {
    clearTimeout(wakeTimer);
    wakeTimer = null;
    wakeListening = false;
    wakeStarting = false;
    const rec = wakeRecognition;
    wakeRecognition = null;
    if (!rec) return;
    try {
      rec.abort();
    } catch (_) {
      // Already ended.
    }
  }

  function syncWake() {
    if (mainVisible || listening || !wakeEnabled()) stopWake();
    else startWake();
  }

  function clearListeningStatus() {
    if (voiceStatus !== LISTENING_TEXT) return;
    clearTimeout(voiceTimer);
    voiceTimer = null;
    voiceStatus = '';
    stateLabel.textContent = state ? moodWord(currentMood()) : STATUS.idle;
  }

  function actOnCommand(heard) {
    if (!heard) {
      setVoiceStatus('没听清，再叫我一声', 2000);
    } else if (HIDE_PHRASE.test(heard)) {
      setVoiceStatus('好，我收起来', 900);
      invoke('hide_main_to_pet').catch(() => {});
    } else if (SETTINGS_PHRASE.test(heard)) {
      setVoiceStatus('打开设置', 900);
      openSettings();
    } else {
      setVoiceStatus('听见了，打开棠屿', 1000);
      spawnHearts(2);
      setTimeout(() => openMain(true), 120);
    }
  }

  function startVoice() {
    if (listening) return;
    wakeBlocked = false;
    stopWake();
    const Recognition = recognitionClass();
    if (!Recognition) {
      setVoiceStatus('这个环境听不见语音', 2200);
      return;
    }
    listening = true;
    micButton.classList.add('is-listening');
    setVoiceStatus(LISTENING_TEXT);
    const stopListening = () => {
      listening = false;
      micButton.classList.remove('is-listening');
    };
    let rec = null;
    try {
      rec = newRecognizer(Recognition, false);
      recognition = rec;
      const current = () => recognition === rec;
      rec.onresult = (event) => {
        if (current()) actOnCommand(heardText(event, 0).trim());
      };
      rec.onerror = (event) => {
        if (!current()) return;
        setVoiceStatus(event && event.error === 'not-allowed' ? '没有麦克风权限' : '没听清，再试一次', 2200);
      };
      rec.onend = () => {
        if (!current()) return;
        stopListening();
        clearListeningStatus();
        setTimeout(syncWake, 300);
      };
      rec.start();
    } catch (err) {
      if (recognition === rec) recognition = null;
      stopListening();
      setVoiceStatus('语音没有启动', 2200);
    }
  }

  // ------------------------------------------------------------------ start

  bindPageVisibility();
  state = loadState();
  applyState();
  bindStateSync();
  bindMic();
  bindDrag();
  bindDockHover();
  bindMenu();
  restorePlace();
})();
