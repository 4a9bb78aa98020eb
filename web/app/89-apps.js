// The app launcher: two shelves of listed programs and sites, opened through the host, and the
// forms and lists of the settings sheet's apps tab. Names, targets and icons may come from an
// imported backup: they are always written as text or escaped.

const APP_SHELVES = [
  { key: 'app', title: '本机应用', hint: '单击即开', addName: '添加应用', focus: 'app-form' },
  { key: 'url', title: '网站应用', hint: '常用入口', addName: '添加网站', focus: 'site-form' }
];
const APP_FORMS = {
  app: { form: 'appForm', name: 'appNameInput', target: 'appPathInput', cancel: 'appCancelBtn', submit: 'appSubmitBtn', empty: '名称和路径都要填。' },
  url: { form: 'siteForm', name: 'siteNameInput', target: 'siteUrlInput', cancel: 'siteCancelBtn', submit: 'siteSubmitBtn', empty: '名称和网址都要填。' }
};
const WEB_TARGET = /^https?:\/\//i;

let appEditingId = null;
let appEditingType = '';

function appsList() {
  if (!S) return [];
  if (!Array.isArray(S.apps)) S.apps = [];
  return S.apps;
}

function findApp(id) {
  return appsList().find((entry) => entry && String(entry.id) === String(id));
}

function appTypeOf(entry) {
  return entry && entry.type === 'app' ? 'app' : 'url';
}

/** The icon tile's text: the entry's icon, or the first character (code point) of its name. */
function appIconText(entry) {
  const icon = entry && entry.icon ? String(entry.icon) : '';
  return icon || Array.from(String((entry && entry.name) || ''))[0] || '';
}

function appSubline(entry) {
  if (appTypeOf(entry) === 'app') return '本机应用';
  try {
    return new URL(String(entry.target)).hostname.replace(/^www\./i, '') || '网站';
  } catch (error) {
    return '网站';
  }
}

function appCardMarkup(entry) {
  return '<button type="button" class="app-card" data-app-id="' + escapeAttr(entry.id) + '" title="' + escapeAttr(entry.target) + '">'
    + '<span class="app-icon">' + escapeHTML(appIconText(entry)) + '</span>'
    + '<span class="app-text"><span class="app-name">' + escapeHTML(entry.name) + '</span>'
    + '<span class="app-sub">' + escapeHTML(appSubline(entry)) + '</span></span>'
    + SVG('external', 'icon app-glyph') + '</button>';
}

function renderApps() {
  const grid = document.getElementById('appsGrid');
  if (!grid) return;
  const entries = appsList().filter(Boolean);
  grid.innerHTML = APP_SHELVES.map((shelf) => {
    const items = entries.filter((entry) => appTypeOf(entry) === shelf.key);
    return '<details class="app-group" data-app-group="' + shelf.key + '" open>'
      + '<summary><span class="app-group-title">' + shelf.title + '</span>'
      + '<span class="app-group-count">' + items.length + '</span>'
      + '<span class="app-group-hint">' + shelf.hint + '</span>' + SVG('down', 'icon app-group-chevron') + '</summary>'
      + '<div class="app-grid">' + items.map(appCardMarkup).join('')
      + '<button type="button" class="app-card app-add" data-app-add="' + shelf.focus + '">'
      + '<span class="app-icon">' + SVG('plus', 'icon') + '</span>'
      + '<span class="app-text"><span class="app-name">' + shelf.addName + '</span><span class="app-sub">在设置里配置</span></span>'
      + '</button></div></details>';
  }).join('');
}

/** Opens a target through the host, or in a plain browser a web address in a new tab. */
async function openTarget(target, kind = 'url') {
  const text = String(target === undefined || target === null ? '' : target);
  if (isDesktopRuntime()) return invokeHost('open_target', { target: text, kind });
  if (WEB_TARGET.test(text.trim())) {
    const opened = window.open(text.trim(), '_blank');
    if (!opened) throw new Error('浏览器拦截了新窗口，请允许弹出窗口。');
    // Cut the new tab's way back to this page before its document loads.
    try { opened.opener = null; } catch (error) { /* already detached */ }
    return null;
  }
  throw new Error('Web 预览不能启动本机应用，请在桌面版里使用。');
}

function launchFailureText(error) {
  if (typeof error === 'string') return error.trim() ? error : '';
  if (error && typeof error.message === 'string') return error.message;
  return '';
}

async function launchApp(id) {
  const entry = findApp(id);
  if (!entry) return;
  const isWeb = appTypeOf(entry) === 'url' || WEB_TARGET.test(String(entry.target));
  if (!isWeb && !isDesktopRuntime()) {
    openMiniDialog({
      kicker: 'DESKTOP ONLY',
      title: '本机应用需要在桌面版启动',
      desc: 'Web 预览没有访问本机文件系统的权限。安装棠屿桌面版后，“应用”标签页就可以启动你配置的可执行文件或 .desktop 文件。'
    });
    return;
  }
  try {
    await openTarget(entry.target, isWeb ? 'url' : 'app');
    setTransientMood('happy', 1200);
    toast('正在打开 ' + entry.name + '…', 'external');
  } catch (error) {
    toast(launchFailureText(error) || '没有打开成功。', 'bell', 'alert');
  }
}

function appFormElements(type) {
  const ids = APP_FORMS[type];
  const el = (id) => document.getElementById(id);
  return { ids, form: el(ids.form), name: el(ids.name), target: el(ids.target), cancel: el(ids.cancel), submit: el(ids.submit) };
}

function settingsRowMarkup(entry) {
  const id = escapeAttr(entry.id);
  return '<div class="app-setting-row" data-app-row="' + id + '">'
    + '<span class="app-icon">' + escapeHTML(appIconText(entry)) + '</span>'
    + '<span class="app-setting-text"><span class="app-setting-name">' + escapeHTML(entry.name) + '</span>'
    + '<span class="app-setting-target">' + escapeHTML(entry.target) + '</span></span>'
    + '<button type="button" class="app-setting-btn" data-app-edit="' + id + '" aria-label="编辑应用" title="编辑应用">' + SVG('edit', 'icon') + '</button>'
    + '<button type="button" class="app-setting-btn" data-app-delete="' + id + '" aria-label="删除应用" title="删除应用">' + SVG('trash', 'icon') + '</button>'
    + '</div>';
}

function renderAppsSettings() {
  const lists = [
    ['appsSettingsListApp', 'app', '还没有本机应用。填入可执行文件或 .desktop 文件的路径试试。'],
    ['appsSettingsListSite', 'url', '还没有网站应用。']
  ];
  for (const [id, type, empty] of lists) {
    const list = document.getElementById(id);
    if (!list) continue;
    const items = appsList().filter((entry) => entry && appTypeOf(entry) === type);
    list.innerHTML = items.length ? items.map(settingsRowMarkup).join('') : '<p class="app-setting-empty">' + empty + '</p>';
  }
}

function resetAppForm(type = '') {
  for (const key of ['app', 'url']) {
    if (type && type !== key) continue;
    const f = appFormElements(key);
    if (f.form) f.form.reset();
    if (f.submit) f.submit.textContent = '添加';
    if (f.cancel) f.cancel.hidden = true;
  }
  if (!type || type === appEditingType) {
    appEditingId = null;
    appEditingType = '';
  }
}

function editApp(id) {
  const entry = findApp(id);
  if (!entry) return;
  const type = appTypeOf(entry);
  appEditingId = String(entry.id);
  appEditingType = type;
  const f = appFormElements(type);
  if (f.name) f.name.value = String(entry.name);
  if (f.target) f.target.value = String(entry.target);
  if (f.submit) f.submit.textContent = '保存';
  if (f.cancel) f.cancel.hidden = false;
  if (f.form && typeof f.form.scrollIntoView === 'function') f.form.scrollIntoView({ behavior: 'smooth', block: 'center' });
  if (f.name) f.name.focus();
}

function deleteApp(id) {
  const entry = findApp(id);
  if (!entry) return;
  if (!window.confirm('删掉「' + entry.name + '」这个入口？')) return;
  S.apps = appsList().filter((item) => item !== entry);
  saveState();
  renderApps();
  renderAppsSettings();
  toast('入口已经删掉了。');
}

function submitApp(event) {
  if (event && typeof event.preventDefault === 'function') event.preventDefault();
  const formEl = event && event.currentTarget ? event.currentTarget : (event && event.target);
  const type = formEl && formEl.id === 'siteForm' ? 'url' : 'app';
  const f = appFormElements(type);
  const name = cutText(f.name ? f.name.value.trim() : '', 20);
  let target = f.target ? f.target.value.trim() : '';
  if (!name || !target) {
    toast(f.ids.empty, 'bell', 'alert');
    return;
  }
  if (type === 'url' && !WEB_TARGET.test(target)) target = 'https://' + target;
  const editing = appEditingType === type && appEditingId ? findApp(appEditingId) : null;
  if (editing) {
    editing.name = name;
    editing.target = target;
    editing.type = type;
    if (!editing.icon) editing.icon = Array.from(name)[0] || '';
    toast('入口已经更新。', 'check', 'success');
  } else {
    const entry = normalizeApp({ id: uid('app'), name, target, type, icon: Array.from(name)[0] || '' });
    if (entry) appsList().unshift(entry);
    toast('入口加好了。', 'check', 'success');
  }
  saveState();
  resetAppForm(type);
  renderApps();
  renderAppsSettings();
}

function bindApps() {
  const grid = document.getElementById('appsGrid');
  if (grid) {
    grid.addEventListener('click', (event) => {
      const add = event.target.closest('[data-app-add]');
      if (add && grid.contains(add)) {
        runPart('openSettings', openSettings, 'apps', add.getAttribute('data-app-add'));
        return;
      }
      const card = event.target.closest('[data-app-id]');
      if (card && grid.contains(card)) launchApp(card.getAttribute('data-app-id'));
    });
  }
  for (const type of ['app', 'url']) {
    const f = appFormElements(type);
    if (f.form) f.form.addEventListener('submit', submitApp);
    if (f.cancel) f.cancel.addEventListener('click', () => resetAppForm(type));
  }
  for (const id of ['appsSettingsListApp', 'appsSettingsListSite']) {
    const list = document.getElementById(id);
    if (!list) continue;
    list.addEventListener('click', (event) => {
      const edit = event.target.closest('[data-app-edit]');
      if (edit) {
        editApp(edit.getAttribute('data-app-edit'));
        return;
      }
      const del = event.target.closest('[data-app-delete]');
      if (del) deleteApp(del.getAttribute('data-app-delete'));
    });
  }
}
