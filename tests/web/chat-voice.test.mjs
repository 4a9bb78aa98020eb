// Dictation in the chat tab and the voice card's test, with a fake speech recogniser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openMain, MORNING } from './main-helpers.mjs';
import { installFakeRecognizer, removeRecognizer, lastRecognizer, fire } from './voice-fake.mjs';

function voiceState(asr = 'cloud') {
  return { version: 2, settings: { voice: { enabled: false, wakeWord: '毛球', asr } } };
}

async function openVoice(t, { asr = 'cloud', recognizer = true, path, initScripts = [] } = {}) {
  const h = await openMain(t, {
    bridge: true,
    path,
    state: voiceState(asr),
    initScripts: [[recognizer ? installFakeRecognizer : removeRecognizer], ...initScripts],
  });
  await h.page.clock.pauseAt(MORNING + 10000);
  await h.page.evaluate(() => { hideBubble(); document.getElementById('toastStack').textContent = ''; });
  return h;
}

const look = (page) => page.evaluate(() => ({
  form: [...document.getElementById('chatForm').classList].filter((c) => c !== 'mic-hover').join(' '),
  button: document.getElementById('voiceBtn').className,
  pressed: document.getElementById('voiceBtn').getAttribute('aria-pressed'),
  hint: !document.getElementById('voiceHint').hidden,
}));
const toasts = (page) => page.$$eval('#toastStack .toast', (els) => els.map((e) => e.textContent));

test('Alt+Space toggles dictation only on the chat tab, and never on a key repeat', async (t) => {
  const h = await openVoice(t);
  const { page } = h;
  await page.evaluate(() => setPanelTab('now'));
  await page.keyboard.press('Alt+Space');
  assert.equal(await lastRecognizer(page), null, 'not on the now tab');
  await page.evaluate(() => setPanelTab('chat'));
  await page.keyboard.press('Alt+Space');
  assert.deepEqual(await lastRecognizer(page), { lang: 'zh-CN', continuous: true, interimResults: true, started: true, stopped: false, aborted: false, count: 1 });
  assert.deepEqual(await look(page), { form: 'chat-composer is-listening', button: 'composer-btn voice-btn is-listening', pressed: 'true', hint: true });
  const repeat = await page.evaluate(() => {
    const e = new KeyboardEvent('keydown', { key: ' ', code: 'Space', altKey: true, repeat: true, bubbles: true, cancelable: true });
    document.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(repeat, false);
  assert.equal((await lastRecognizer(page)).stopped, false, 'a repeat does not toggle');
  await page.keyboard.press('Alt+Space');
  assert.equal((await lastRecognizer(page)).stopped, true);
  assert.deepEqual(await look(page), { form: 'chat-composer', button: 'composer-btn voice-btn', pressed: 'false', hint: false });
});

test('the first result replaces the typed text, nothing is sent, and the hide phrase hides the panel', async (t) => {
  const h = await openVoice(t);
  const { page } = h;
  await page.evaluate(() => setPanelTab('chat'));
  await page.fill('#chatInput', '我先打的字');
  await page.click('#voiceBtn');
  await fire(page, 'start');
  await fire(page, 'speechstart');
  assert.match((await look(page)).button, /is-capturing/);
  await fire(page, 'result', { speech: [['今天', false]] });
  assert.equal(await page.inputValue('#chatInput'), '今天');
  await fire(page, 'result', { speech: [['今天好累', true]] });
  await fire(page, 'result', { speech: [['今天好累', true], ['，想', false]], resultIndex: 1 });
  assert.equal(await page.inputValue('#chatInput'), '今天好累，想');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chatInput');
  await page.clock.runFor(420);
  await fire(page, 'speechend');
  assert.doesNotMatch((await look(page)).button, /is-capturing/);
  await page.click('#voiceBtn');
  await fire(page, 'end');
  assert.equal(await page.inputValue('#chatInput'), '今天好累，想');
  const chats = await page.evaluate(() => S.chats.map((c) => c.text));
  assert.ok(!chats.includes('今天好累，想'), 'nothing sent');
  assert.deepEqual(h.invocations.filter((i) => i.command === 'hide_main_to_pet'), []);

  // Hide phrases: two that hide, one with a space that does not.
  for (const [words, hides] of [['收起毛球', true], ['请关闭窗口', true], ['隐藏 窗口', false], ['关闭团子', false]]) {
    h.invocations.length = 0;
    await page.click('#voiceBtn');
    await fire(page, 'result', { speech: [[words, true]] });
    await fire(page, 'end');
    await page.waitForTimeout(20);
    assert.equal(h.invocations.some((i) => i.command === 'hide_main_to_pet'), hides, words);
    assert.equal(await page.inputValue('#chatInput'), words);
  }
});

test('hiding the main window stops dictation; the hide phrase heard so far still hides', async (t) => {
  const h = await openVoice(t);
  const { page } = h;
  await page.evaluate(() => setPanelTab('chat'));
  await page.click('#voiceBtn');
  await fire(page, 'result', { speech: [['帮我收起棠屿', true]] });
  await h.emitHost('mirvo://main-hidden', null);
  assert.equal((await lastRecognizer(page)).stopped, true);
  assert.equal((await look(page)).hint, false);
  await fire(page, 'end');
  await h.waitFor(() => h.invocations.some((i) => i.command === 'hide_main_to_pet'));
});

test('recogniser errors, a failed start and a stale recogniser', async (t) => {
  const h = await openVoice(t);
  const { page } = h;
  await page.evaluate(() => setPanelTab('chat'));
  await page.click('#voiceBtn');
  await fire(page, 'error', { error: 'not-allowed' });
  await page.click('#voiceBtn');
  await fire(page, 'error', { error: 'network' });
  await page.click('#voiceBtn');
  await fire(page, 'error', {});
  await page.evaluate(() => { window.__recognizerStartThrows = 'busy'; });
  await page.click('#voiceBtn');
  assert.deepEqual(await toasts(page), ['麦克风权限被拒绝，请在系统或浏览器设置里允许。', '语音识别出错：network', '语音识别出错：未知错误', '语音启动失败。']);
  assert.deepEqual(await look(page), { form: 'chat-composer', button: 'composer-btn voice-btn', pressed: 'false', hint: false });

  // Run A is stopped, run B starts; A's late end and error must leave B listening.
  await page.click('#voiceBtn');
  const a = (await lastRecognizer(page)).count - 1;
  await page.click('#voiceBtn');
  await page.click('#voiceBtn');
  await fire(page, 'result', { speech: [['新的一句', true]] });
  await fire(page, 'end', {}, a);
  await fire(page, 'error', { error: 'aborted' }, a);
  await page.clock.runFor(420);
  assert.deepEqual(await look(page), { form: 'chat-composer is-listening', button: 'composer-btn voice-btn is-listening', pressed: 'true', hint: true });
  assert.equal(await page.evaluate(() => voiceListening), true);
  assert.equal((await toasts(page)).length, 4);
});

test('local mode: the chat microphone opens the dialog and never listens; the test checks the microphone', async (t) => {
  const h = await openVoice(t, {
    asr: 'local',
    initScripts: [[() => {
      window.__tracks = [];
      navigator.mediaDevices.getUserMedia = async () => {
        const track = { label: 'USB 麦克风', stopped: 0, stop() { this.stopped += 1; } };
        window.__tracks.push(track);
        return { getTracks: () => [track], getAudioTracks: () => [track] };
      };
      window.MediaRecorder = class {
        static isTypeSupported(type) { return type === 'audio/mp4'; }
        constructor(stream, options) { window.__recorderOptions = options; this.state = 'inactive'; this.listeners = {}; }
        addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
        start() { this.state = 'recording'; }
        stop() {
          this.state = 'inactive';
          for (const fn of this.listeners.dataavailable || []) fn({ data: { size: window.__recordedBytes ?? 0 } });
          for (const fn of this.listeners.stop || []) fn({});
        }
      };
    }]],
  });
  const { page } = h;
  await page.evaluate(() => setPanelTab('chat'));
  await page.click('#voiceBtn');
  assert.equal(await lastRecognizer(page), null);
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.capture-kicker').textContent, document.getElementById('miniDialogTitle').textContent]),
    ['VOICE · 本地识别', '本地 Whisper 运行时还没有装好。']);
  await page.evaluate(() => closeMiniDialog());

  const result = () => page.textContent('#voiceTestResult');
  for (const [bytes, text] of [
    [0, '麦克风打开了，但没有录到声音。检查系统输入设备后再试。'],
    [2048, '麦克风正常，录到 2 秒音频且只留在本机。本地 Whisper 运行时未内置，文字识别需要后续接入；可以切回系统语音。'],
  ]) {
    await page.evaluate((b) => { window.__recordedBytes = b; window.__check = testMicrophone(); testMicrophone(); }, bytes);
    await page.waitForFunction(() => document.getElementById('voiceTestResult').textContent.startsWith('正在录 2 秒'));
    await page.clock.runFor(1999);
    assert.equal(await result(), '正在录 2 秒，听一句就好…');
    await page.clock.runFor(1);
    await page.evaluate(() => window.__check);
    assert.equal(await result(), text);
  }
  assert.deepEqual(await page.evaluate(() => [window.__tracks.map((x) => x.stopped), window.__recorderOptions]), [[1, 1], { mimeType: 'audio/mp4' }],
    'one request per check (the second call while busy did nothing), every track stopped, a type the web view records');
  assert.equal(await page.isVisible('#voiceTestFallback'), false, 'the sheet is closed, the box is not hidden any more');
  assert.equal(await page.evaluate(() => document.getElementById('voiceTestFallback').hidden), false);

  await page.evaluate(() => {
    navigator.mediaDevices.getUserMedia = async () => { throw Object.assign(new Error('denied'), { name: 'NotAllowedError' }); };
    return testMicrophone();
  });
  assert.equal(await result(), '麦克风权限被拒绝。请在系统设置里允许棠屿使用麦克风，再试一次。');
  await page.evaluate(() => {
    navigator.mediaDevices.getUserMedia = async () => { throw new Error('设备忙'); };
    return testMicrophone();
  });
  assert.equal(await result(), '麦克风测试失败：设备忙');
});

test('settings test run: texts, the typed fallback and the mode note', async (t) => {
  const h = await openVoice(t, { path: 'index.html?settings=1' });
  const { page } = h;
  const result = () => page.textContent('#voiceTestResult');
  // In the settings window neither the chat button nor Alt+Space starts dictation.
  await page.evaluate(() => { document.getElementById('voiceBtn').click(); activePanelTab = 'chat'; });
  await page.keyboard.press('Alt+Space');
  assert.equal(await lastRecognizer(page), null);

  await page.evaluate(() => startVoice(true));
  assert.equal(await result(), '我在听，慢慢说…');
  assert.deepEqual(await lastRecognizer(page), { lang: 'zh-CN', continuous: false, interimResults: true, started: true, stopped: false, aborted: false, count: 1 });
  await fire(page, 'result', { speech: [['你', false]] });
  assert.equal(await result(), '你');
  await fire(page, 'result', { speech: [['', false]] });
  assert.equal(await result(), '我在听…');
  await fire(page, 'result', { speech: [['你好毛球', true]] });
  await fire(page, 'end');
  assert.equal(await result(), '识别到：你好毛球');
  await page.evaluate(() => startVoice(true));
  await fire(page, 'end');
  assert.equal(await result(), '没有听清，可以再试一次。');
  await page.evaluate(() => startVoice(true));
  await fire(page, 'error', { error: 'not-allowed' });
  assert.equal(await result(), '麦克风权限被拒绝，请在系统或浏览器设置里允许。 也可以在下方文本框里手写测试。');
  assert.equal(await page.evaluate(() => document.getElementById('voiceTestFallback').hidden), false);

  // The sheet frame comes with the settings window's own start; here the voice panel is shown by hand.
  await page.evaluate(() => {
    document.getElementById('settingsModal').hidden = false;
    document.querySelectorAll('[data-settings-panel]').forEach((p) => { p.classList.toggle('is-active', p.dataset.settingsPanel === 'voice'); });
    applyVoiceTestText('   ');
  });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'voiceTestInput');
  await page.evaluate(() => { document.getElementById('voiceTestInput').value = ' 收起毛球 '; document.getElementById('voiceTestApplyBtn').click(); });
  assert.equal(await result(), '识别后的流程正常：收起毛球');
  assert.equal(await page.inputValue('#voiceTestInput'), '');
  assert.deepEqual(await toasts(page), ['语音测试完成，文字没有自动发送。']);
  assert.deepEqual(h.invocations.filter((i) => i.command === 'hide_main_to_pet'), []);

  const note = () => page.textContent('#voiceModeNote');
  await page.evaluate(() => updateVoiceNote());
  assert.ok((await note()).startsWith('系统语音 · 免 Key：'));
  assert.ok(!(await note()).includes('当前环境没有暴露语音识别'));
  await page.evaluate(() => { window.SpeechRecognition = undefined; window.webkitSpeechRecognition = undefined; updateVoiceNote(); });
  assert.ok((await note()).endsWith('主窗口打开时自动停止。 当前环境没有暴露语音识别，可用下方向文本框回退测试。'));
  await page.evaluate(() => startVoice(true));
  assert.equal(await result(), '当前 WebView 不支持系统语音识别。可以点开下方文本框，用一句话测试识别后的流程。');
  await page.evaluate(() => { S.settings.voice.asr = 'local'; updateVoiceNote(); });
  assert.ok((await note()).startsWith('本地 Whisper · 需运行时：'));
});

test('without a recogniser the chat microphone says so', async (t) => {
  const h = await openVoice(t, { recognizer: false });
  const { page } = h;
  await page.evaluate(() => setPanelTab('chat'));
  await page.click('#voiceBtn');
  assert.deepEqual(await toasts(page), ['当前环境不支持系统语音识别，可以先用键盘输入。']);
  assert.deepEqual(await look(page), { form: 'chat-composer', button: 'composer-btn voice-btn', pressed: 'false', hint: false });
});
