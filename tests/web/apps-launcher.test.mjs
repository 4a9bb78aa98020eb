// The app launcher: shelves, launching through the host, the settings forms and lists, and
// entries from an imported backup shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openQuiet, storedState } from './main-helpers.mjs';
import { reject } from './harness.mjs';

const lastToast = (page) => page.$$eval('#toastStack .toast', (els) => (els.length ? els[els.length - 1].textContent : ''));

test('a new document: four site cards, an empty local shelf, the settings lists', async (t) => {
  const { page } = await openQuiet(t);
  await page.evaluate(() => { setPanelTab('apps'); renderAppsSettings(); });
  const shelves = await page.$$eval('#appsGrid .app-group', (els) => els.map((g) => ({
    key: g.dataset.appGroup, open: g.open,
    count: g.querySelector('.app-group-count').textContent,
    cards: [...g.querySelectorAll('.app-card')].map((c) => [c.querySelector('.app-name').textContent, c.querySelector('.app-sub').textContent]),
  })));
  assert.deepEqual(shelves, [
    { key: 'app', open: true, count: '0', cards: [['添加应用', '在设置里配置']] },
    { key: 'url', open: true, count: '4', cards: [['飞书', 'feishu.cn'], ['钉钉', 'dingtalk.com'], ['企业微信', 'work.weixin.qq.com'], ['Notion', 'notion.so'], ['添加网站', '在设置里配置']] },
  ]);
  assert.equal(await page.textContent('#appsSettingsListApp'), '还没有本机应用。填入可执行文件或 .desktop 文件的路径试试。');
  // The texts name what this platform starts, not another system's file types.
  const texts = await page.evaluate(() => [document.getElementById('appPathInput').placeholder,
    document.getElementById('appPathInput').closest('.settings-card').textContent]);
  for (const text of texts) assert.doesNotMatch(text, /\.exe|\.lnk|Windows/, text);
  assert.match(texts[0], /\.desktop/);
  assert.equal(await page.$$eval('#appsSettingsListSite .app-setting-row', (els) => els.length), 4);
});

test('launching: web targets as "url", local ones as "app", failures in an alert toast', async (t) => {
  const h = await openQuiet(t, {
    bridge: true,
    commands: { open_target: (args) => (args.target.includes('missing') ? reject('找不到应用：/opt/missing.exe') : null) },
  });
  const { page } = h;
  await page.evaluate(() => {
    S.apps = [
      { id: 'l', name: '本地', type: 'app', target: '/usr/bin/tool', icon: '本' },
      { id: 'w', name: '伪装', type: 'app', target: 'HTTPS://example.org/x', icon: '伪' },
      { id: 's', name: '站', type: 'url', target: 'https://example.org', icon: '站' },
      { id: 'm', name: '缺', type: 'app', target: '/opt/missing.exe', icon: '缺' },
    ];
    setPanelTab('apps');
  });
  await page.click('[data-app-id="l"]');
  await page.click('[data-app-id="w"]');
  await page.click('[data-app-id="s"]');
  await h.waitFor(() => h.invocations.filter((i) => i.command === 'open_target').length === 3);
  assert.match(await lastToast(page), /正在打开 站…/);
  await page.click('[data-app-id="m"]');
  await h.waitFor(() => h.invocations.filter((i) => i.command === 'open_target').length === 4);
  await page.waitForFunction(() => /找不到应用/.test(document.getElementById('toastStack').textContent));
  assert.deepEqual(h.invocations.filter((i) => i.command === 'open_target').map((i) => i.args), [
    { target: '/usr/bin/tool', kind: 'app' }, { target: 'HTTPS://example.org/x', kind: 'url' },
    { target: 'https://example.org', kind: 'url' }, { target: '/opt/missing.exe', kind: 'app' }]);
  assert.equal(await page.$eval('#toastStack .toast:last-child', (e) => e.classList.contains('is-alert')), true);
});

test('outside the desktop a local entry shows the desktop-only dialog and a site opens a tab', async (t) => {
  const { page, context } = await openQuiet(t);
  await page.evaluate(() => {
    S.apps = [{ id: 'l', name: '本地', type: 'app', target: 'C:\\x.exe' }, { id: 's', name: '站', type: 'url', target: 'https://example.org/' }];
    setPanelTab('apps');
  });
  await page.click('[data-app-id="l"]');
  assert.equal(await page.textContent('#miniDialog .capture-title'), '本机应用需要在桌面版启动');
  assert.equal(await page.textContent('#miniDialog .capture-kicker'), 'DESKTOP ONLY');
  assert.match(await page.textContent('#miniDialog'), /安装棠屿桌面版后.*可执行文件或 \.desktop 文件/);
  await page.evaluate(() => closeMiniDialog());
  const popup = context.waitForEvent('page');
  await page.click('[data-app-id="s"]');
  const tab = await popup;
  assert.equal(await tab.evaluate(() => window.opener), null, 'the new tab has no way back');
  await page.evaluate(() => { window.open = () => null; });
  await page.click('[data-app-id="s"]');
  await page.waitForFunction(() => /浏览器拦截了新窗口/.test(document.getElementById('toastStack').textContent));
  assert.equal(await page.evaluate(() => openTarget('/usr/bin/x').then(() => 'ok', (e) => e.message)), 'Web 预览不能启动本机应用，请在桌面版里使用。');
});

// Fills a settings form and submits it the way its submit button does.
const submitForm = (page, form, name, target) => page.evaluate(([f, n, v]) => {
  const el = document.getElementById(f);
  el.querySelectorAll('input')[0].value = n;
  el.querySelectorAll('input')[1].value = v;
  el.requestSubmit();
}, [form, name, target]);

test('forms: scheme added to sites, blank names refused, edits stay with their form, delete asks', async (t) => {
  const { page } = await openQuiet(t);
  await page.evaluate(() => { S.apps = []; renderApps(); renderAppsSettings(); });
  await submitForm(page, 'siteForm', '  ', 'example.org');
  assert.equal(await lastToast(page), '名称和网址都要填。');
  await submitForm(page, 'appForm', '\t', '/bin/x');
  assert.equal(await lastToast(page), '名称和路径都要填。');
  assert.deepEqual(await page.evaluate(() => S.apps), []);

  const longName = '一个很长很长很长很长很长很长很长的网站名字呀';
  await submitForm(page, 'siteForm', longName, 'www.example.org/path');
  await submitForm(page, 'appForm', '😀工具', 'relative/tool');
  let apps = (await storedState(page)).apps;
  assert.deepEqual(apps.map((a) => [a.name, a.type, a.target, a.icon]), [
    ['😀工具', 'app', 'relative/tool', '😀'],
    [longName.slice(0, 20), 'url', 'https://www.example.org/path', '一'],
  ]);
  assert.equal(await page.textContent('[data-app-group="url"] .app-sub'), 'example.org');
  assert.equal(await lastToast(page), '入口加好了。');

  // Edit the local entry, then submit the site form: a new site, the local edit untouched.
  const localId = apps[0].id;
  await page.evaluate((id) => editApp(id), localId);
  assert.deepEqual(await page.evaluate(() => [appNameInput.value, appPathInput.value, appSubmitBtn.textContent, appCancelBtn.hidden]),
    ['😀工具', 'relative/tool', '保存', false]);
  await submitForm(page, 'siteForm', '站二', 'http://b.example');
  assert.equal(await page.evaluate(() => [appEditingId, appEditingType].join()), localId + ',app');
  await submitForm(page, 'appForm', '新名字', '/opt/new');
  apps = (await storedState(page)).apps;
  assert.equal(apps.length, 3);
  assert.deepEqual(apps.find((a) => a.id === localId), { id: localId, name: '新名字', type: 'app', target: '/opt/new', icon: '😀', note: '' });
  assert.equal(await lastToast(page), '入口已经更新。');
  assert.deepEqual(await page.evaluate(() => [appSubmitBtn.textContent, appCancelBtn.hidden, appEditingId]), ['添加', true, null]);

  page.once('dialog', (d) => { assert.equal(d.message(), '删掉「新名字」这个入口？'); d.dismiss(); });
  await page.$eval(`#appsSettingsListApp [data-app-delete="${localId}"]`, (b) => b.click());
  assert.equal((await storedState(page)).apps.length, 3);
  page.once('dialog', (d) => d.accept());
  await page.evaluate((id) => deleteApp(id), localId);
  assert.equal((await storedState(page)).apps.length, 2);
  assert.equal(await lastToast(page), '入口已经删掉了。');
});

test('entries from an imported backup are shown as text; names cut at 20, icons at 4', async (t) => {
  const hostile = '<img src=x onerror="window.__pwn=1">';
  const { page } = await openQuiet(t);
  await page.evaluate((h) => {
    S.apps = [
      normalizeApp({ id: 'a"><b id=x', name: h, type: 'app', target: h, icon: '' }),
      normalizeApp({ id: 'b', name: '🐱猫猫', type: 'url', target: 'javascript:alert(1)', icon: 'ABCDEFG' }),
      normalizeApp({ id: 'c', name: 'x', target: '   ' }),
    ].filter(Boolean);
    renderApps();
    renderAppsSettings();
  }, hostile);
  assert.equal(await page.evaluate(() => S.apps.length), 2, 'an entry without a target is dropped');
  assert.equal(await page.evaluate(() => window.__pwn), undefined);
  assert.equal(await page.$('#x'), null);
  const cards = await page.$$eval('#appsGrid [data-app-id]', (els) => els.map((c) => [c.dataset.appId, c.title,
    c.querySelector('.app-icon').textContent, c.querySelector('.app-name').textContent, c.querySelector('.app-sub').textContent]));
  assert.deepEqual(cards, [
    ['a"><b id=x', hostile, '<', hostile.slice(0, 20), '本机应用'],
    ['b', 'javascript:alert(1)', 'ABCD', '🐱猫猫', '网站'],
  ]);
  assert.equal(await page.textContent('#appsSettingsListApp .app-setting-target'), hostile);
});
