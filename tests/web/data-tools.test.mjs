// Data tools: the storage meter, backup export (host and browser), import, reset, the version
// check and the way to the product page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { reject, ROOT } from './harness.mjs';
import { openMain, storedState, MORNING } from './main-helpers.mjs';

const SETTINGS = 'index.html?settings=1';
const toastTexts = (page) => page.$$eval('#toastStack .toast', (els) => els.map((el) => el.textContent));
const lastToast = async (page) => (await toastTexts(page)).at(-1);
const SECRET_KEYS = ['apiKey', 'cloudKey', 'localKey', 'appSecret', 'secret'];
// The secret names every part of the program shares (config/mirvo.json "shared").
const SECRET_NAMES = JSON.parse(readFileSync(path.join(ROOT, 'config', 'mirvo.json'), 'utf8')).shared.secretNames;

// Every key name anywhere in a JSON value.
function keysOf(value, out = new Set()) {
  if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      out.add(k);
      keysOf(v, out);
    }
  }
  return out;
}

// A document holding every secret the backup must leave out.
const WITH_SECRETS = {
  settings: {
    ai: { apiKey: 'sk-live', model: 'm' },
    voice: { cloudKey: 'ck', localKey: 'lk' },
    calendar: {
      accounts: {
        feishu: { connected: true, appId: 'cli', appSecret: 'fs', account: 'cli' },
        dingtalk: { appKey: 'k', appSecret: 'ds' },
        wecom: { corpId: 'ww', secret: 'ws' },
      },
    },
  },
};

test('formatBytes and the meter: bytes as the web view stores them, bar clamped, counts', async (t) => {
  const h = await openMain(t, { bridge: false });
  const { page } = h;
  const formats = await page.evaluate(() => [0, 1000, 1023, 1024, 1536, 1048575, 1048576, 5242880].map(formatBytes));
  assert.deepEqual(formats, ['0 B', '1000 B', '1023 B', '1.0 KB', '1.5 KB', '1024.0 KB', '1.00 MB', '5.00 MB']);
  assert.deepEqual(await page.evaluate(() => [storedTextBytes('abc'), storedTextBytes('é'), storedTextBytes('中a'), storedTextBytes('')]), [3, 1, 4, 0]);
  const meter = await page.evaluate(() => [1000, 5242880 * 0.5, 5242880 * 3].map((n) => {
    drawStorageMeter(n);
    return [document.getElementById('storageText').textContent, document.getElementById('storageFill').style.width];
  }));
  assert.deepEqual(meter, [['1000 B / 约 5 MB 本地配额', '1.5%'], ['2.50 MB / 约 5 MB 本地配额', '50%'], ['15.00 MB / 约 5 MB 本地配额', '100%']]);

  // The document holds Chinese text: every character counts two bytes, the key included.
  await page.evaluate(() => updateStorageUI());
  const [text, expected] = await page.evaluate(() => [document.getElementById('storageText').textContent,
    formatBytes(2 * (JSON.stringify(S).length + 'mirvo.state.v1'.length))]);
  assert.equal(text, expected + ' / 约 5 MB 本地配额');
  assert.equal(await page.textContent('#storageCount'), '2 条便签 · 8 件小事');

  // Copies of the document kept aside count too.
  await page.evaluate(() => { window.keptUnreadableBytes = async () => 2 * 1024 * 1024; });
  await page.evaluate(() => updateStorageUI());
  assert.match(await page.textContent('#storageText'), /^2\.0\d MB \/ 约 5 MB 本地配额$/);
  await page.evaluate(() => { window.keptUnreadableBytes = async () => { throw new Error('x'); }; });
  await page.evaluate(() => updateStorageUI());
  assert.equal(await page.textContent('#storageText'), expected + ' / 约 5 MB 本地配额');
});

test('the backup copy leaves every key and secret out and keeps the rest', async (t) => {
  const h = await openMain(t, { bridge: false, state: WITH_SECRETS });
  const copy = await h.page.evaluate(() => exportBackupCopy());
  for (const key of SECRET_KEYS) assert.ok(!keysOf(copy).has(key), key);
  assert.equal(copy.meta.exportedAt, new Date(MORNING).toISOString());
  assert.equal(copy.meta.exportVersion, 2);
  assert.equal(copy.settings.calendar.accounts.feishu.connected, true);
  assert.equal(copy.settings.calendar.accounts.feishu.appId, 'cli');
  assert.deepEqual(Object.keys(copy), await h.page.evaluate(() => Object.keys(S)), 'the document key order');
  const kept = await h.page.evaluate(() => [S.settings.ai.apiKey, S.settings.calendar.accounts.wecom.secret, 'exportedAt' in S.meta]);
  assert.deepEqual(kept, ['sk-live', 'ws', false], 'the document in memory keeps its keys');
});

test('a backup of a document holding every shared secret name carries none of them, nor a name added later', async (t) => {
  const h = await openMain(t, { bridge: false });
  const carried = await h.page.evaluate((names) => {
    // A name the shared list gains later (here: in this page only) is left out as well.
    MIRVO_NAMES.secretNames.push('settings.weather.token');
    for (const name of [...names, 'settings.weather.token']) setPath(S, name, `secret-of-${name}`);
    // An account the list does not name loses the fields that are secret in the named ones.
    S.settings.calendar.accounts.other = { appSecret: 'secret-of-other', secret: 'secret-of-other-2', appId: 'kept' };
    const text = JSON.stringify(exportBackupCopy());
    return { secrets: text.match(/secret-of-[^"]*/g) ?? [], appId: S.settings.calendar.accounts.other.appId,
      inMemory: names.every((name) => getPath(S, name) === `secret-of-${name}`) };
  }, SECRET_NAMES);
  assert.deepEqual(carried, { secrets: [], appId: 'kept', inMemory: true });
});

test('export in the desktop: save_backup with the file, then the path, a cancel or the failure', async (t) => {
  let answer = '/home/me/mirvo-backup-2026-03-10.json';
  for (const [path, label, options] of [['index.html', 'main', {}], [SETTINGS, 'settings', { window: { label: 'settings' } }]]) {
    const h = await openMain(t, { bridge: true, path, state: WITH_SECRETS, commands: { save_backup: () => answer }, ...options });
    const { page } = h;
    answer = '/home/me/mirvo-backup-2026-03-10.json';
    await page.evaluate(() => exportBackup());
    const call = h.invocations.find((i) => i.command === 'save_backup');
    assert.equal(call.args.fileName, 'mirvo-backup-2026-03-10.json');
    assert.equal(call.args.windowLabel, label);
    const parsed = JSON.parse(call.args.contents);
    assert.equal(call.args.contents, JSON.stringify(parsed, null, 2), 'two-space JSON, no final newline');
    for (const key of SECRET_KEYS) assert.ok(!keysOf(parsed).has(key), key);
    assert.equal(await lastToast(page), '备份已保存到：/home/me/mirvo-backup-2026-03-10.json');
    answer = null;
    await page.evaluate(() => exportBackup());
    assert.equal(await lastToast(page), '已取消导出。');
    answer = reject('写入备份失败：Permission denied');
    await page.evaluate(() => exportBackup());
    assert.equal(await lastToast(page), '导出失败：写入备份失败：Permission denied');
  }
});

test('export in a browser: a download of the same text', async (t) => {
  const h = await openMain(t, { bridge: false, state: WITH_SECRETS });
  const { page } = h;
  await page.evaluate(() => showSettingsModal('data'));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportBtn')]);
  assert.equal(download.suggestedFilename(), 'mirvo-backup-2026-03-10.json');
  const text = await new Promise((resolve, reject2) => {
    download.createReadStream().then((stream) => {
      let s = '';
      stream.setEncoding('utf8').on('data', (d) => { s += d; }).on('end', () => resolve(s)).on('error', reject2);
    }, reject2);
  });
  const parsed = JSON.parse(text);
  assert.equal(parsed.meta.exportVersion, 2);
  assert.ok(!keysOf(parsed).has('apiKey'));
  assert.equal(await lastToast(page), '备份已导出到浏览器的下载位置。');
  await page.clock.runFor(700);
  assert.equal(await page.$$eval('a[download]', (els) => els.length), 0, 'the link is gone after 600 ms');
});

async function importFile(page, text, { accept = true } = {}) {
  const seen = [];
  const onDialog = (d) => { seen.push([d.type(), d.message()]); return accept ? d.accept() : d.dismiss(); };
  page.on('dialog', onDialog);
  const before = (await toastTexts(page)).length;
  await page.setInputFiles('#importInput', { name: 'b.json', mimeType: 'application/json', buffer: Buffer.from(text) });
  await page.waitForFunction((n) => document.querySelectorAll('#toastStack .toast').length > n || document.getElementById('importInput').value === '', before);
  await page.waitForFunction(() => document.getElementById('importInput').value === '');
  page.off('dialog', onDialog);
  return seen;
}

test('import: a backup replaces the document, keys stay as they were (here: none), the sheet closes on "now"', async (t) => {
  const h = await openMain(t, { bridge: false, state: WITH_SECRETS });
  const { page } = h;
  const backup = await page.evaluate(() => {
    S.profile.name = '备份里';
    S.notes.push({ id: 'n9', text: '只在备份里', tag: '生活' });
    const copy = exportBackupCopy();
    S = migrateState(createDefaultState());
    saveState();
    return copy;
  });
  await page.evaluate(() => { setPanelTab('notes'); showSettingsModal('data'); });
  const dialogs = await importFile(page, JSON.stringify(backup, null, 2));
  assert.deepEqual(dialogs, [['confirm', '导入会用备份内容覆盖当前数据，继续吗？']]);
  await page.waitForFunction(() => S.profile.name === '备份里');
  const s = await storedState(page);
  assert.equal(s.profile.name, '备份里');
  assert.ok(s.notes.some((n) => n.id === 'n9'));
  assert.deepEqual([s.settings.ai.apiKey, s.settings.calendar.accounts.feishu.appSecret, s.settings.calendar.accounts.wecom.secret], ['', '', '']);
  assert.equal(s.settings.calendar.accounts.feishu.connected, true);
  assert.equal(s.meta.exportVersion, 2);
  assert.equal(await lastToast(page), '备份已经导入了。');
  assert.equal(await page.evaluate(() => [document.getElementById('settingsModal').hidden, activePanelTab].join()), 'true,now');
});

test('import keeps the keys the backup does not carry, in the document or in the keyring', async (t) => {
  // A plain browser keeps its keys in the document; the desktop in the keyring (a fake one here).
  const kept = new Map([['settings.ai.apiKey', 'sk-live'], ['settings.voice.cloudKey', 'ck']]);
  const keyring = {
    secret_get: ({ name }) => (kept.has(name) ? kept.get(name) : null),
    secret_set: ({ name, value }) => { if (value) kept.set(name, value); else kept.delete(name); return null; },
  };
  for (const desktop of [false, true]) {
    await t.test(desktop ? 'desktop' : 'browser', async (tt) => {
      const h = await openMain(tt, desktop ? { bridge: true, commands: keyring } : { bridge: false, state: WITH_SECRETS });
      const { page } = h;
      if (desktop) await page.waitForFunction(() => secretHome === 'keyring');
      // Exported by this program (no keys), and one written by hand that carries a voice key.
      const backup = await page.evaluate(() => exportBackupCopy());
      backup.profile.name = '备份里';
      backup.settings.voice = { ...backup.settings.voice, localKey: 'lk-from-file' };
      await importFile(page, JSON.stringify(backup));
      await page.waitForFunction(() => S.profile.name === '备份里');
      const inMemory = await page.evaluate(() => [S.settings.ai.apiKey, S.settings.voice.cloudKey, S.settings.voice.localKey]);
      assert.deepEqual(inMemory, ['sk-live', 'ck', 'lk-from-file']);
      const s = await storedState(page);
      if (desktop) {
        await page.evaluate(() => keyringWritesSettled());
        assert.deepEqual(Object.fromEntries(kept), { 'settings.ai.apiKey': 'sk-live', 'settings.voice.cloudKey': 'ck',
          'settings.voice.localKey': 'lk-from-file' });
        assert.deepEqual([s.settings.ai.apiKey, s.settings.voice.localKey], ['', ''], 'stored without keys');
        const sets = h.invocations.filter((i) => i.command === 'secret_set').map((i) => [i.args.name, i.args.value]);
        assert.deepEqual(sets, [['settings.voice.localKey', 'lk-from-file']], 'no key removed from the keyring');
      } else {
        assert.deepEqual([s.settings.ai.apiKey, s.settings.calendar.accounts.wecom.secret, s.settings.voice.localKey],
          ['sk-live', 'ws', 'lk-from-file']);
      }
    });
  }
});

test('import: odd files are refused or completed, a cancel or a failed save changes nothing', async (t) => {
  const h = await openMain(t, { bridge: false });
  const { page } = h;
  await page.evaluate(() => showSettingsModal('data'));
  const snapshot = () => page.evaluate(() => localStorage.getItem('mirvo.state.v1'));
  const start = await snapshot();

  for (const [text, message] of [['[1,2]', '导入失败：不是有效的备份对象'], ['null', '导入失败：不是有效的备份对象'],
    ['"text"', '导入失败：不是有效的备份对象'], ['{nope', /^导入失败：.*JSON/]]) {
    const dialogs = await importFile(page, text);
    assert.deepEqual(dialogs, [], `no question for ${text}`);
    if (typeof message === 'string') assert.equal(await lastToast(page), message, text);
    else assert.match(await lastToast(page), message, text);
    assert.equal(await snapshot(), start, text);
  }

  // Nested far deeper than any backup: refused as no backup before it is parsed, merged or stored.
  const deep = (n) => '{"profile":{"name":"深"},"x":' + '['.repeat(n) + ']'.repeat(n) + '}';
  const nested = (n) => '{"a":'.repeat(n) + '1' + '}'.repeat(n);
  for (const text of [deep(100000), nested(100000), '[{"x":"[[[[' + '{'.repeat(5000) + '"}]', deep(70)]) {
    const dialogs = await importFile(page, text);
    assert.deepEqual(dialogs, [], 'no question');
    assert.equal(await lastToast(page), text.startsWith('[') ? '导入失败：不是有效的备份对象' : '导入失败：这个文件层层嵌套太深，不是能读取的备份。');
    assert.equal(await snapshot(), start);
  }
  // Brackets inside texts do not count: a name full of them imports.
  await importFile(page, JSON.stringify({ profile: { name: '[{'.repeat(200) + '\\"' } }));
  assert.equal((await storedState(page)).profile.name, '[{'.repeat(200) + '\\"');
  await page.evaluate((raw) => { localStorage.setItem('mirvo.state.v1', raw); S = loadState(); }, start);

  await importFile(page, '{"profile":{"name":"不要"}}', { accept: false });
  assert.equal(await snapshot(), start, 'not confirmed');

  // A save that fails leaves the stored and the shown document as they were.
  await page.evaluate(() => { window.__setItem = Storage.prototype.setItem; Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); }; });
  await importFile(page, '{"profile":{"name":"存不下"}}');
  assert.equal(await lastToast(page), '导入失败：本地存储写不进去，当前数据没有改动。');
  assert.equal(await page.evaluate(() => S.profile.name), '小满');
  assert.equal(await snapshot(), start);
  await page.evaluate(() => { Storage.prototype.setItem = window.__setItem; });

  // Only a profile, no exportVersion, a custom image that is no image: defaults fill in, the image goes.
  await importFile(page, JSON.stringify({ profile: { name: '只有名字', customImage: 'javascript:alert(1)' } }));
  const s = await storedState(page);
  assert.deepEqual([s.profile.name, s.profile.customImage, s.profile.theme, s.notes.length > 0], ['只有名字', null, 'cream', true]);
});

test('reset brings back the initial data; a cancel or a failed save keeps the document', async (t) => {
  const h = await openMain(t, { bridge: false, state: { profile: { theme: 'night', petName: '团子' }, notes: [] } });
  const { page } = h;
  await page.evaluate(() => showSettingsModal('data'));
  const snapshot = () => page.evaluate(() => localStorage.getItem('mirvo.state.v1'));
  const start = await snapshot();
  const answers = [];
  page.on('dialog', (d) => { answers.push(d.message()); return answers.length === 1 ? d.dismiss() : d.accept(); });
  await page.click('#resetBtn');
  assert.equal(await snapshot(), start, 'not confirmed');
  assert.equal(answers[0], '这会清空本机的便签、小事、日程、提醒配置和形象，恢复到初始状态。继续吗？');

  await page.evaluate(() => { window.__setItem = Storage.prototype.setItem; Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); }; });
  await page.click('#resetBtn');
  assert.equal(await lastToast(page), '恢复失败：本地存储写不进去，当前数据没有改动。');
  assert.equal(await snapshot(), start);
  assert.equal(await page.evaluate(() => [S.profile.theme, document.body.dataset.petTheme].join()), 'night,night');
  await page.evaluate(() => { Storage.prototype.setItem = window.__setItem; });

  await page.evaluate(() => setPanelTab('notes'));
  await page.click('#resetBtn');
  const s = await storedState(page);
  assert.deepEqual([s.profile.theme, s.profile.petName, s.notes.length, s.todos.length, s.events.length], ['cream', '毛球', 2, 8, 2]);
  assert.equal(await page.evaluate(() => [document.body.dataset.petTheme, activePanelTab, document.getElementById('settingsModal').hidden].join()), 'cream,now,true');
  assert.equal(await lastToast(page), '已经恢复到初始状态。');
});

test('import and reset in the settings window close the window; the main window keeps its chat lines', async (t) => {
  const h = await openMain(t, { bridge: true, window: { label: 'settings' }, path: SETTINGS, clock: null });
  const { page } = h;
  const main = await h.openSecond('index.html');
  await main.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted);
  await main.page.evaluate(() => { S.chats.push({ role: 'user', text: '主窗口的话', ts: 1700000000000 }); saveState(); });
  page.on('dialog', (d) => d.accept());
  await page.click('[data-settings-tab="data"]');
  await page.click('#resetBtn');
  await h.waitFor(() => h.windowCalls.some((c) => c.op === 'close'));
  await main.page.waitForFunction(() => S.profile.petName === '毛球' && S.chats.some((c) => c.text === '主窗口的话'));
});

test('the version check waits 420 ms and stays local', async (t) => {
  const h = await openMain(t, { bridge: false });
  const { page } = h;
  await page.evaluate(() => showSettingsModal('data'));
  await page.click('#checkUpdateBtn');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('checkUpdateBtn').disabled, document.getElementById('updateStatus').textContent]), [true, '正在检查…']);
  await page.clock.runFor(430);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('checkUpdateBtn').disabled, document.getElementById('updateStatus').textContent]), [false, '当前为最新版本']);
  assert.equal(await lastToast(page), '当前为最新版本 0.9.2。');
});

test('product page: the host opens it; its failure is told in a toast', async (t) => {
  let answer = null;
  const h = await openMain(t, { bridge: true, commands: { open_site_in_browser: () => answer } });
  const { page } = h;
  await page.evaluate(() => showSettingsModal('about'));
  assert.equal(await page.textContent('#runtimeLabel'), '桌面版');
  await page.click('#openSiteBtn');
  await h.waitFor(() => h.invocations.some((i) => i.command === 'open_site_in_browser'));
  assert.deepEqual(await toastTexts(page), []);
  for (const [given, shown] of [[reject('无法写入官网页面：No space left on device'), '无法写入官网页面：No space left on device'], [reject(''), '无法在浏览器中打开官网。']]) {
    answer = given;
    await page.evaluate(() => openSiteExternal());
    assert.equal(await lastToast(page), shown);
  }
});

test('product page in a browser: a new tab without a way back, or a toast when blocked', async (t) => {
  const h = await openMain(t, { bridge: false, clock: null });
  const { page, context } = h;
  await page.evaluate(() => showSettingsModal('about'));
  assert.equal(await page.textContent('#runtimeLabel'), '浏览器预览');
  const [tab] = await Promise.all([context.waitForEvent('page'), page.click('#openSiteBtn')]);
  await tab.waitForURL(/\/site\/index\.html$/);
  assert.equal(await tab.evaluate(() => window.opener), null);
  assert.equal(await tab.title(), '棠屿 Mirvo · 把今天放小一点');
  await tab.close();
  await page.evaluate(() => { window.open = () => null; });
  await page.click('#openSiteBtn');
  assert.equal(await lastToast(page), '浏览器拦截了新窗口，可以先看内嵌预览。');
});
