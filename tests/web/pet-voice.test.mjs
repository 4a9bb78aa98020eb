// The pet's wake word and its spoken commands, with a fake speech recogniser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPet, reloadPet, doc, pet } from './pet-helpers.mjs';
import { installFakeRecognizer, removeRecognizer, lastRecognizer, fire } from './voice-fake.mjs';

const MORNING = new Date('2026-03-10T10:00:00+08:00').getTime();

const voiceDoc = (voice) => doc({ settings: { appearance: { idleAnimations: true }, reminders: { quietStart: '22:30', quietEnd: '08:00' }, voice } });

async function openVoicePet(t, { voice = { enabled: true, wakeWord: '毛球' }, recognizer = true } = {}) {
  const h = await openPet(t, { bridge: true, clock: MORNING, state: voiceDoc(voice) });
  await h.page.addInitScript(recognizer ? installFakeRecognizer : removeRecognizer);
  await reloadPet(h);
  return h;
}

const count = async (page) => page.evaluate(() => window.__recognizers.length);
const status = async (h) => (await pet(h)).status;
const commands = (h) => h.invocations.map((i) => i.command);

test('the wake word listens while the panel is hidden, opens it when heard and restarts after hiding', async (t) => {
  const h = await openVoicePet(t);
  const { page } = h;
  assert.deepEqual(await lastRecognizer(page), { lang: 'zh-CN', continuous: true, interimResults: false, started: true, stopped: false, aborted: false, count: 1 });
  await fire(page, 'start');
  await fire(page, 'result', { speech: [['今天天气', true]] });
  assert.equal(await count(page), 1);
  await fire(page, 'result', { speech: [['今天天气', true], ['嗯 毛球 在吗', true]], resultIndex: 1 });
  assert.equal(await status(h), '我在，打开啦');
  assert.equal((await lastRecognizer(page)).aborted, true);
  await page.clock.runFor(99);
  assert.deepEqual(commands(h), []);
  await page.clock.runFor(1);
  await h.waitFor(() => commands(h).includes('show_main_window'));
  await h.emitHost('mirvo://main-shown', null);
  await fire(page, 'end', {}, 0); // the aborted recogniser's end
  await page.clock.runFor(2000);
  assert.equal(await count(page), 1, 'no listening while the panel is visible');
  // A new document while the panel is visible does not start it either.
  await h.emitHost('mirvo:state', { json: JSON.stringify(voiceDoc({ enabled: true, wakeWord: '毛球' })) });
  assert.equal(await count(page), 1);
  await h.emitHost('mirvo://main-hidden', null);
  await page.clock.runFor(599);
  assert.equal(await count(page), 1);
  await page.clock.runFor(1);
  assert.equal(await count(page), 2, 'listening again 600 ms after hiding');
});

test('restarts 900 ms after an end and 1200 ms after an error; a stale recogniser changes nothing', async (t) => {
  const h = await openVoicePet(t);
  const { page } = h;
  await fire(page, 'start');
  await fire(page, 'end');
  await page.clock.runFor(899);
  assert.equal(await count(page), 1);
  await page.clock.runFor(1);
  assert.equal(await count(page), 2);
  await fire(page, 'start');
  await fire(page, 'error', { error: 'network' });
  await page.clock.runFor(1199);
  assert.equal(await count(page), 2);
  await page.clock.runFor(1);
  assert.equal(await count(page), 3);
  // Error then end: the end's restart comes first, the error's later one finds it listening.
  await fire(page, 'start');
  await fire(page, 'error', { error: 'no-speech' });
  await fire(page, 'end');
  await page.clock.runFor(900);
  assert.equal(await count(page), 4);
  await fire(page, 'start');
  await page.clock.runFor(400);
  assert.equal(await count(page), 4);

  // Recogniser 4 is stopped by the panel showing; 5 starts after hiding. 4's late end and
  // error must not schedule anything or touch 5.
  await h.emitHost('mirvo://main-shown', null);
  await h.emitHost('mirvo://main-hidden', null);
  await page.clock.runFor(600);
  assert.equal(await count(page), 5);
  await fire(page, 'start');
  await fire(page, 'end', {}, 3);
  await fire(page, 'error', { error: 'not-allowed' }, 3);
  await page.clock.runFor(2000);
  assert.equal(await count(page), 5);
  assert.notEqual(await status(h), '麦克风没有打开');
  await fire(page, 'result', { speech: [['毛球', true]] });
  assert.equal(await status(h), '我在，打开啦', 'the current recogniser still hears');
});

test('a refused microphone keeps the wake word off until the button is pressed', async (t) => {
  const h = await openVoicePet(t);
  const { page } = h;
  await fire(page, 'start');
  await fire(page, 'error', { error: 'not-allowed' });
  await fire(page, 'end');
  assert.equal(await status(h), '麦克风没有打开');
  await page.clock.runFor(3000);
  await h.emitHost('mirvo:state', { json: JSON.stringify(voiceDoc({ enabled: true, wakeWord: '毛球' })) });
  await page.clock.runFor(3000);
  assert.equal(await count(page), 1);
  await page.click('#petMicBtn');
  assert.deepEqual(await lastRecognizer(page), { lang: 'zh-CN', continuous: false, interimResults: false, started: true, stopped: false, aborted: false, count: 2 });
  await fire(page, 'end');
  assert.equal(await status(h), '在呢');
  await page.clock.runFor(299);
  assert.equal(await count(page), 2);
  await page.clock.runFor(1);
  assert.equal(await count(page), 3, 'the wake word resumes 300 ms after the command');
  assert.equal((await lastRecognizer(page)).continuous, true);
});

test('no wake word without voice or with a blank word, nor without a recogniser', async (t) => {
  for (const voice of [{ enabled: false, wakeWord: '毛球' }, { enabled: true, wakeWord: '   ' }, { enabled: 'yes', wakeWord: '毛球' }]) {
    const h = await openVoicePet(t, { voice });
    assert.equal(await count(h.page), 0, JSON.stringify(voice));
    await h.close();
  }
  const h = await openVoicePet(t, { recognizer: false });
  await h.page.click('#petMicBtn');
  assert.equal(await status(h), '这个环境听不见语音');
  await h.page.clock.runFor(2200);
  assert.equal(await status(h), '在呢');
});

test('spoken commands: hide, settings, anything else, nothing heard, errors', async (t) => {
  const h = await openVoicePet(t, { voice: { enabled: false, wakeWord: '毛球' } });
  const { page } = h;
  const say = async (words) => {
    h.invocations.length = 0;
    await page.click('#petMicBtn');
    assert.equal(await status(h), '我在听…');
    assert.equal(await page.evaluate(() => document.getElementById('petMicBtn').classList.contains('is-listening')), true);
    if (words !== null) await fire(page, 'result', { speech: [[words, true]] });
    const shown = await status(h);
    await fire(page, 'end');
    await page.clock.runFor(300);
    return shown;
  };
  assert.equal(await say('帮我收起毛球'), '好，我收起来');
  await h.waitFor(() => commands(h).includes('hide_main_to_pet'));
  assert.equal(await say('打开设置'), '打开设置');
  await page.clock.runFor(140);
  await h.waitFor(() => commands(h).includes('open_settings_window'));
  assert.deepEqual(h.invocations.find((i) => i.command === 'open_settings_window').args, { tab: 'pet', focus: '' });
  assert.equal(await say('隐藏 窗口'), '听见了，打开棠屿');
  await h.waitFor(() => commands(h).includes('show_main_window'));
  assert.ok(!commands(h).includes('hide_main_to_pet'));
  assert.equal(await say('  '), '没听清，再叫我一声');
  await page.clock.runFor(2000);

  // A command that ends with no result and no error gives the mood's word back.
  await page.click('#petMicBtn');
  await page.click('#petMicBtn'); // a second press while listening does nothing
  assert.equal(await count(page), 5);
  await fire(page, 'end');
  assert.equal(await status(h), '在呢');
  assert.equal(await page.evaluate(() => document.getElementById('petMicBtn').classList.contains('is-listening')), false);

  for (const [error, text] of [['not-allowed', '没有麦克风权限'], ['network', '没听清，再试一次']]) {
    await page.click('#petMicBtn');
    await fire(page, 'error', { error });
    await fire(page, 'end');
    assert.equal(await status(h), text);
    await page.clock.runFor(2200);
    assert.equal(await status(h), '在呢');
  }
  await page.evaluate(() => { window.__recognizerStartThrows = 'busy'; });
  await page.click('#petMicBtn');
  assert.equal(await status(h), '语音没有启动');
  assert.equal(await page.evaluate(() => document.getElementById('petMicBtn').classList.contains('is-listening')), false);
  assert.equal(await count(page), 8, 'the wake word stayed off: voice is switched off');
});
