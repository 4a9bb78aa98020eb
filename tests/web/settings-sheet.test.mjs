// The settings sheet: tabs and their texts, the data-path binding of every bound control, the
// settings window's start and hooks, the in-page sheet, swatches, mood preview, the custom
// image and following the document stored by another window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reject } from './harness.mjs';
import { openMain, storedState, screenshotPath, MORNING } from './main-helpers.mjs';

const SETTINGS = 'index.html?settings=1';
const SETTINGS_WINDOW = { label: 'settings', size: { width: 940, height: 690 } };
const WIDE = { width: 940, height: 690 };

const META = {
  pet: ['COMPANION', '形象与行为', '让它像你，也像它自己。'],
  mood: ['A SOFT HELLO', '每天的问候', '一句不催促的话，刚刚好。'],
  care: ['GENTLE CARE', '轻提醒', '提醒是关心，不是催促。'],
  calendar: ['CALENDAR LINKS', '日程关联', '把飞书、钉钉、企业微信的日程放在一起。'],
  voice: ['VOICE & MIND', '对话与语音', '让毛球听见你，也听懂你。'],
  apps: ['QUICK LAUNCH', '应用与网站', '把常用的入口，放在顺手的位置。'],
  data: ['LOCAL FIRST', '数据与同步', '你的记录先属于这台电脑。'],
  about: ['ABOUT MIRVO', '关于棠屿', '不是工具箱，是余光里的一点惦记。'],
};

const toastTexts = (page) => page.$$eval('#toastStack .toast', (els) => els.map((el) => el.textContent));
const sheetShown = (page) => page.evaluate(() => !document.getElementById('settingsModal').hidden);

function shownTab(page) {
  return page.evaluate(() => ({
    texts: ['settingsKicker', 'settingsHeading', 'settingsSub'].map((id) => document.getElementById(id).textContent),
    nav: [...document.querySelectorAll('[data-settings-tab]')].filter((b) => b.classList.contains('is-active')).map((b) => b.dataset.settingsTab),
    selected: [...document.querySelectorAll('[data-settings-tab]')].filter((b) => b.getAttribute('aria-selected') === 'true').map((b) => b.dataset.settingsTab),
    panels: [...document.querySelectorAll('[data-settings-panel]')].filter((p) => p.classList.contains('is-active')).map((p) => p.dataset.settingsPanel),
  }));
}

async function assertTab(page, key, what) {
  assert.deepEqual(await shownTab(page), { texts: META[key], nav: [key], selected: [key], panels: [key] }, what);
}

test('eight tabs: texts, one active button and panel; an unknown key shows the pet tab', async (t) => {
  const h = await openMain(t, { bridge: false, viewport: WIDE });
  const { page } = h;
  assert.deepEqual(await page.$$eval('[data-settings-tab]', (els) => els.map((e) => [e.dataset.settingsTab, e.textContent.trim()])),
    Object.entries(META).map(([k, v]) => [k, v[1]]));
  assert.deepEqual(await page.$$eval('[data-settings-panel]', (els) => els.map((e) => e.dataset.settingsPanel)), Object.keys(META));
  await page.evaluate(() => showSettingsModal('pet'));
  for (const key of Object.keys(META)) {
    await page.click(`[data-settings-tab="${key}"]`);
    await assertTab(page, key, `nav click ${key}`);
  }
  for (const odd of ['settings', '', 'PET', 'xalert1', undefined]) {
    await page.evaluate((k) => setSettingsTab(k), odd);
    await assertTab(page, 'pet', `setSettingsTab(${odd})`);
  }
});

// Every bound control of the sheet: [path, kind, value the person gives, value stored].
// Controls of tabs that other parts of the page fill are put in as a fixture when absent.
const BOUND = [
  ['profile.name', 'text', '阿青', '阿青'],
  ['profile.petName', 'text', '团子', '团子'],
  ['profile.solo', 'text', '慢一点也行。', '慢一点也行。'],
  ['profile.petSize', 'range', '1.2', 1.2],
  ['settings.appearance.idleAnimations', 'checkbox', false, false],
  ['settings.appearance.sound', 'checkbox', false, false],
  ['settings.mood.morning', 'text', '早，{name}', '早，{name}'],
  ['settings.mood.afternoon', 'text', '午后好', '午后好'],
  ['settings.mood.evening', 'text', '晚安', '晚安'],
  ['profile.zodiac', 'select:白羊座,天秤座', '白羊座', '白羊座'],
  ['settings.reminders.drink.interval', 'select:30,45,60,90', '90', 90],
  ['settings.reminders.drink.enabled', 'checkbox', false, false],
  ['settings.reminders.stand.interval', 'select:45,60,90,120', '120', 120],
  ['settings.reminders.stand.enabled', 'checkbox', false, false],
  ['settings.reminders.eyes.interval', 'select:20,30,45,60', '30', 30],
  ['settings.reminders.eyes.enabled', 'checkbox', false, false],
  ['settings.reminders.smartDelay', 'checkbox', false, false],
  ['settings.reminders.typingCooldown', 'range:3:20:1', '12', 12],
  ['settings.reminders.quietStart', 'time', '21:15', '21:15'],
  ['settings.reminders.quietEnd', 'time', '', ''],
  ['settings.calendar.accounts.feishu.appId', 'text', 'cli_1', 'cli_1'],
  ['settings.calendar.accounts.feishu.appSecret', 'password', 's1', 's1'],
  ['settings.calendar.accounts.feishu.calendarId', 'text', 'c1', 'c1'],
  ['settings.calendar.accounts.dingtalk.appKey', 'text', 'k2', 'k2'],
  ['settings.calendar.accounts.dingtalk.appSecret', 'password', 's2', 's2'],
  ['settings.calendar.accounts.dingtalk.calendarId', 'text', 'c2', 'c2'],
  ['settings.calendar.accounts.wecom.corpId', 'text', 'ww3', 'ww3'],
  ['settings.calendar.accounts.wecom.secret', 'password', 's3', 's3'],
  ['settings.calendar.accounts.wecom.agentId', 'text', '1000', '1000'],
  ['settings.calendar.bubbleOnly', 'checkbox', false, false],
  ['settings.calendar.localEnabled', 'checkbox', false, false],
  ['settings.voice.enabled', 'checkbox', true, true],
  ['settings.voice.wakeWord', 'text', '小球', '小球'],
  ['settings.voice.asr', 'select:cloud,local', 'local', 'local'],
  ['settings.ai.enabled', 'checkbox', true, true],
  ['settings.ai.protocol', 'select:openai,anthropic', 'anthropic', 'anthropic'],
  ['settings.ai.model', 'text', 'my-model', 'my-model'],
  ['settings.ai.endpoint', 'url', 'https://example.test/v1', 'https://example.test/v1'],
  ['settings.ai.apiKey', 'password', 'sk-test', 'sk-test'],
];

// Puts a control for every path of the table that the page does not have yet into the sheet.
function addBoundFixture(rows) {
  const box = document.createElement('div');
  box.id = 'boundFixture';
  for (const [path, kind] of rows) {
    if (document.querySelector(`[data-path="${path}"]`)) continue;
    const [type, ...rest] = kind.split(':');
    let el;
    if (type === 'select') {
      el = document.createElement('select');
      for (const v of rest[0].split(',')) el.append(new Option(v, v));
    } else {
      el = document.createElement('input');
      el.type = type;
      if (type === 'range') Object.assign(el, { min: rest[0], max: rest[1], step: rest[2] });
    }
    el.setAttribute('data-path', path);
    if (path.endsWith('typingCooldown')) el.setAttribute('data-output', 'typingCooldownValue');
    box.append(el);
  }
  const out = document.getElementById('typingCooldownValue') || document.createElement('output');
  out.id = 'typingCooldownValue';
  box.append(out);
  document.getElementById('settingsScroll').append(box);
}

async function give(page, path, kind, value) {
  const selector = `[data-path="${path}"]`;
  await page.evaluate(([sel, type, v]) => {
    const el = document.querySelector(sel);
    if (type === 'checkbox') el.checked = v;
    else el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, [selector, kind.split(':')[0], value]);
}

test('every data-path control stores its path with the right type and saves', async (t) => {
  const h = await openMain(t, { bridge: false, viewport: WIDE });
  const { page } = h;
  await page.evaluate(addBoundFixture, BOUND);
  await page.evaluate(() => showSettingsModal('pet'));
  assert.equal(await page.$$eval('#settingsModal [data-path]', (els) => new Set(els.map((e) => e.dataset.path)).size), BOUND.length);
  for (const [path, kind, given, stored] of BOUND) {
    await give(page, path, kind, given);
    const [inMemory, saved] = await page.evaluate((p) => [getPath(S, p), getPath(JSON.parse(localStorage.getItem('mirvo.state.v1')), p)], path);
    assert.deepEqual([inMemory, saved], [stored, stored], path);
  }
  // Effects that show at once.
  assert.equal(await page.textContent('#petSizeValue'), '120%');
  assert.equal(await page.textContent('#typingCooldownValue'), '12 秒');
  assert.equal(await page.evaluate(() => document.body.classList.contains('no-idle')), true);
  assert.equal(await page.textContent('#titlePetName'), '团子');
  assert.equal(await page.textContent('#nowWhisper'), '慢一点也行。');
  await give(page, 'settings.appearance.idleAnimations', 'checkbox', true);
  assert.equal(await page.evaluate(() => document.body.classList.contains('no-idle')), false);

  // syncSettingsUI writes the document back into every control but the one being typed in.
  const written = await page.evaluate(() => {
    S.profile.name = '小满';
    S.profile.petName = '毛球';
    S.settings.reminders.drink.enabled = true;
    S.settings.reminders.typingCooldown = 'x';
    document.querySelector('[data-path="profile.petName"]').focus();
    syncSettingsUI();
    const v = (p) => document.querySelector(`[data-path="${p}"]`);
    return [v('profile.name').value, v('profile.petName').value, v('settings.reminders.drink.enabled').checked,
      document.getElementById('typingCooldownValue').textContent];
  });
  assert.deepEqual(written, ['小满', '团子', true, '8 秒']);
});

test('settings window: hooks, initial tab and focus, the tab applied again after 420 ms', async (t) => {
  const h = await openMain(t, {
    bridge: true, window: SETTINGS_WINDOW, viewport: WIDE, path: SETTINGS,
    initScripts: [[() => { window.__MIRVO_SETTINGS_TAB__ = 'voice'; window.__MIRVO_SETTINGS_FOCUS__ = 'wecom'; }]],
  });
  const { page } = h;
  await page.evaluate(() => {
    const card = document.createElement('details');
    card.setAttribute('data-provider-setting', 'wecom');
    card.innerHTML = '<summary>企业微信</summary>';
    document.querySelector('[data-settings-panel="calendar"]').append(card);
  });
  assert.equal(await sheetShown(page), true);
  assert.deepEqual(await page.evaluate(() => [typeof __MIRVO_OPEN_SETTINGS_TAB__, typeof __MIRVO_FOCUS_SETTING__]), ['function', 'function']);
  await assertTab(page, 'calendar', 'the focus key switches to the calendar tab');
  await page.clock.runFor(150);
  assert.deepEqual(await page.$eval('[data-provider-setting="wecom"]', (c) => [c.open, c.classList.contains('is-highlighted')]), [true, true]);
  await page.clock.runFor(300);
  await assertTab(page, 'voice', 'the initial tab once more at 420 ms');
  await page.clock.runFor(1000);
  assert.deepEqual(await page.$eval('[data-provider-setting="wecom"]', (c) => [c.open, c.classList.contains('is-highlighted')]), [true, false]);

  // The hooks the host calls; an unknown tab shows "pet".
  for (const [tab, expected] of [['about', 'about'], ['nothing', 'pet'], ['', 'pet']]) {
    await page.evaluate((k) => __MIRVO_OPEN_SETTINGS_TAB__(k), tab);
    await assertTab(page, expected, `hook ${tab}`);
  }
  await page.evaluate(() => __MIRVO_FOCUS_SETTING__(''));
  await assertTab(page, 'pet', 'an empty focus key changes nothing');
  await page.evaluate(() => __MIRVO_FOCUS_SETTING__('nobody'));
  await assertTab(page, 'calendar', 'any other key opens the calendar tab');

  // In the window a click beside the sheet does nothing; the close button closes the window.
  await page.evaluate(() => document.getElementById('settingsModal').dispatchEvent(new MouseEvent('click', { bubbles: true })));
  assert.equal(await sheetShown(page), true);
  assert.deepEqual(h.windowCalls.filter((c) => c.op === 'close'), []);
  await page.click('#settingsCloseBtn');
  await h.waitFor(() => h.windowCalls.some((c) => c.op === 'close'));
  // Reading the keys from the keyring is the only host call.
  assert.deepEqual(h.invocations.filter((i) => i.command !== 'secret_get'), [],
    'the window never asks the host for a settings window');
});

test('settings window: an unknown initial tab opens "pet"; the 420 ms step undoes a quick choice', async (t) => {
  for (const [query, global, expected] of [['&tab=elsewhere', '', 'pet'], ['', 'mood', 'mood'], ['&tab=data', '', 'data']]) {
    const h = await openMain(t, {
      bridge: true, window: SETTINGS_WINDOW, viewport: WIDE, path: SETTINGS + query,
      initScripts: global ? [[(g) => { window.__MIRVO_SETTINGS_TAB__ = g; }, global]] : [],
    });
    await assertTab(h.page, expected, `start ${query || global}`);
    await h.page.click('[data-settings-tab="about"]');
    await h.page.clock.runFor(450);
    await assertTab(h.page, global ? expected : 'about', `after 420 ms ${query || global}`);
  }
});

test('app-form and site-form focus their name fields after 120 ms', async (t) => {
  const h = await openMain(t, { bridge: false, viewport: WIDE });
  const { page } = h;
  await page.evaluate(() => {
    const panel = document.querySelector('[data-settings-panel="apps"]');
    if (!document.getElementById('appNameInput')) panel.insertAdjacentHTML('beforeend', '<form id="appForm"><input id="appNameInput"></form><form id="siteForm"><input id="siteNameInput"></form>');
  });
  for (const [key, id] of [['app-form', 'appNameInput'], ['site-form', 'siteNameInput']]) {
    await page.evaluate((k) => showSettingsModal('pet', k), key);
    await assertTab(page, 'apps', key);
    await page.clock.runFor(130);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), id);
  }
});

test('main page: the host opens the settings window; its refusal opens the in-page sheet', async (t) => {
  let answer = null;
  const h = await openMain(t, { bridge: true, commands: { open_settings_window: () => answer } });
  const { page } = h;
  await page.click('#settingsBtn');
  const asked = () => h.invocations.filter((i) => i.command === 'open_settings_window');
  await h.waitFor(() => asked().length === 1);
  assert.deepEqual(asked(), [{ command: 'open_settings_window', args: { tab: 'pet', focus: '' } }]);
  assert.equal(await sheetShown(page), false);
  answer = reject('无法打开设置窗口：boom');
  await page.evaluate(() => openSettings('calendar', 'feishu'));
  await page.waitForFunction(() => !document.getElementById('settingsModal').hidden);
  await assertTab(page, 'calendar', 'fallback sheet');
  assert.ok(h.warnings.some((w) => w.startsWith('Mirvo: could not open settings window')), h.warnings.join('\n'));
  assert.deepEqual(await toastTexts(page), []);
  // Escape closes it.
  await page.keyboard.press('Escape');
  assert.equal(await sheetShown(page), false);
});

test('browser: the in-page sheet hides the bubble; a click beside it closes and saves', async (t) => {
  const h = await openMain(t, { bridge: false });
  const { page } = h;
  await page.evaluate(() => showBubble({ title: 'hi', autoHide: 0 }));
  await page.click('#settingsBtn');
  assert.equal(await sheetShown(page), true);
  assert.equal(await page.evaluate(() => document.getElementById('petBubble').classList.contains('is-visible')), false);
  await page.evaluate(() => { S.profile.name = '未存'; });
  await page.mouse.click(5, 5);
  assert.equal(await sheetShown(page), false);
  assert.equal((await storedState(page)).profile.name, '未存');
  await page.screenshot({ animations: 'disabled', path: screenshotPath('settings-closed-main.png') });
});

test('swatches switch the theme at once and broadcast; mood preview fixes the mood without a toast', async (t) => {
  const h = await openMain(t, { bridge: true, window: SETTINGS_WINDOW, viewport: WIDE, path: SETTINGS });
  const { page } = h;
  assert.deepEqual(await page.$$eval('[data-theme-choice]', (els) => els.map((e) => [e.dataset.themeChoice, e.textContent.trim()])),
    [['cream', '奶油毛球'], ['mint', '海盐薄荷'], ['peach', '蜜桃乌龙'], ['night', '夜航星子']]);
  await page.click('[data-theme-choice="night"]');
  assert.equal(await page.getAttribute('body', 'data-pet-theme'), 'night');
  assert.equal((await storedState(page)).profile.theme, 'night');
  assert.deepEqual(await page.$$eval('[data-theme-choice].is-active', (els) => els.map((e) => e.dataset.themeChoice)), ['night']);
  assert.deepEqual(await toastTexts(page), ['换好毛色了。']);
  await page.clock.runFor(200);
  const sent = (await h.pageEmitted('mirvo:state')).at(-1);
  assert.equal(JSON.parse(sent.payload.json).profile.theme, 'night');

  assert.deepEqual(await page.$$eval('[data-mood-preview]', (els) => els.map((e) => e.textContent.trim())), ['自动', '空闲', '专注', '开心', '犯困', '休息']);
  await page.click('[data-mood-preview="sleepy"]');
  assert.equal((await storedState(page)).meta.moodOverride, 'sleepy');
  assert.equal(await page.getAttribute('#miniPet', 'data-mood'), 'sleepy');
  assert.deepEqual(await page.$$eval('[data-mood-preview].is-active', (els) => els.map((e) => e.dataset.moodPreview)), ['sleepy']);
  assert.equal((await toastTexts(page)).length, 1, 'no toast for the mood preview');
});

const PNG_HEAD = Buffer.from('89504e470d0a1a0a', 'hex');
const image = (size, type = 'image/png', name = 'pet.png') => ({
  name, mimeType: type, buffer: Buffer.concat([PNG_HEAD, Buffer.alloc(Math.max(0, size - PNG_HEAD.length), 7)]),
});

test('custom image: type and size checks, storing, a full storage and removing', async (t) => {
  const h = await openMain(t, { bridge: false, viewport: WIDE });
  const { page } = h;
  await page.evaluate(() => showSettingsModal('pet'));
  const lastToast = async () => (await toastTexts(page)).at(-1);
  const stored = async () => (await storedState(page)).profile.customImage;

  await page.setInputFiles('#petImageInput', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') });
  assert.equal(await lastToast(), '请选择图片文件。');
  await page.setInputFiles('#petImageInput', image(1.5 * 1024 * 1024 + 1));
  assert.equal(await lastToast(), '图片超过 1.5MB，换一张小一点的吧。');
  assert.equal(await stored(), null);
  assert.equal(await page.$eval('#petImageInput', (i) => i.value), '', 'the chooser is emptied');

  await page.setInputFiles('#petImageInput', image(1.5 * 1024 * 1024));
  await page.waitForFunction(() => S.profile.customImage);
  assert.equal(await lastToast(), '毛球换好形象了。');
  assert.match(await stored(), /^data:image\/png;base64,iVBORw0KGgo/);
  assert.equal(await page.evaluate(() => document.getElementById('miniPet').classList.contains('has-custom')), true);
  assert.equal(await page.$eval('#uploadPreview img', (i) => i.src.startsWith('data:image/png')), true);
  assert.equal(await page.isVisible('#removeCustomImage'), true);
  const first = await stored();

  // A save that fails keeps the image that was there.
  await page.evaluate(() => { Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); }; });
  await page.setInputFiles('#petImageInput', image(2000, 'image/gif', 'b.gif'));
  await page.waitForFunction(() => document.getElementById('toastStack').textContent.includes('本地存储放不下'));
  assert.equal(await lastToast(), '图片太大，本地存储放不下。换一张更小的。');
  assert.equal(await page.evaluate(() => S.profile.customImage), first);
  assert.equal(await stored(), first);
  await page.reload();
  await page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted);

  await page.evaluate(() => showSettingsModal('pet'));
  await page.click('#removeCustomImage');
  assert.equal(await stored(), null);
  assert.equal(await lastToast(), '恢复成毛球本来的样子。');
  assert.equal(await page.textContent('#uploadPreview'), '还没有自定义形象');
  assert.equal(await page.isVisible('#removeCustomImage'), false);
});

test('a stored custom image that is not a data:image address is never shown', async (t) => {
  for (const bad of ['data:text/html,<b>x</b>', 'javascript:alert(1)', 'https://example.test/a.png']) {
    const h = await openMain(t, { bridge: false, state: { profile: { customImage: bad } } });
    assert.deepEqual(await h.page.evaluate(() => [customImageSource(), document.getElementById('customPetImage').hasAttribute('src'),
      document.getElementById('miniPet').classList.contains('has-custom')]), ['', false, false], bad);
  }
});

test('the settings window follows a document stored by another window without a broadcast', async (t) => {
  const h = await openMain(t, { bridge: false, viewport: WIDE, path: SETTINGS, clock: null });
  const { page } = h;
  const other = await h.openSecond('index.html');
  await other.page.waitForFunction(() => typeof pageStarted !== 'undefined' && pageStarted);
  await page.focus('[data-path="profile.name"]');
  await page.fill('[data-path="profile.name"]', '正在打');
  await other.page.evaluate(() => { S = loadState(); S.profile.theme = 'mint'; S.profile.name = '别处'; S.profile.petName = '豆豆'; saveState(); });
  await page.waitForFunction(() => document.body.getAttribute('data-pet-theme') === 'mint');
  assert.equal(await page.inputValue('[data-path="profile.petName"]'), '豆豆');
  assert.equal(await page.inputValue('[data-path="profile.name"]'), '正在打', 'the field being typed in keeps its text');
});

test('screenshots: every tab of the settings window in four themes, and the in-page sheet', async (t) => {
  for (const theme of ['cream', 'mint', 'peach', 'night']) {
    const h = await openMain(t, { bridge: true, window: SETTINGS_WINDOW, viewport: WIDE, path: SETTINGS, state: { profile: { theme } } });
    await h.page.clock.runFor(500);
    for (const key of Object.keys(META)) {
      await h.page.evaluate((k) => setSettingsTab(k), key);
      await h.page.screenshot({ animations: 'disabled', path: screenshotPath(`settings-window-${theme}-${key}.png`) });
    }
    await h.page.evaluate(() => { setSettingsTab('pet'); document.getElementById('settingsScroll').scrollTop = 10000; });
    await h.page.screenshot({ animations: 'disabled', path: screenshotPath(`settings-window-${theme}-pet-lower.png`) });
    const m = await openMain(t, { bridge: false, state: { profile: { theme } }, clock: MORNING });
    await m.page.evaluate(() => showSettingsModal('pet'));
    await m.page.clock.runFor(500);
    await m.page.screenshot({ animations: 'disabled', path: screenshotPath(`settings-sheet-${theme}-pet.png`) });
    await m.page.evaluate(() => setSettingsTab('data'));
    await m.page.screenshot({ animations: 'disabled', path: screenshotPath(`settings-sheet-${theme}-data.png`) });
  }
});
