// Voice in the real program: WebKitGTK's speech recogniser stays off, so the chat
// microphone, Alt+Space and the pet's microphone say that this environment cannot hear,
// the pet's wake word never starts, and the program keeps running.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, switchToLabel, PET_TITLE } from './harness.mjs';
import {
  startPanel, inPage, windowShot, settleScreen, passWelcome, showPanelTab, clickWhenReady,
} from './panel-helpers.mjs';

test('the chat microphone and the pet\'s microphone say that nothing can be heard here, and nothing crashes', async (t) => {
  const { desktop, session, main } = await startPanel(t);
  await passWelcome(session);
  await inPage(session, () => {
    Object.assign(S.settings.voice, { enabled: true, wakeWord: '毛球' });
    saveState();
  });
  assert.equal(await session.exec('return !!(window.SpeechRecognition || window.webkitSpeechRecognition);'), false);

  await showPanelTab(session, 'chat');
  await clickWhenReady(session, '#voiceBtn', { what: 'the chat microphone' });
  await waitFor(() => session.exec(`return Array.from(document.querySelectorAll('#toastStack .toast'))
    .some((e) => e.textContent === '当前环境不支持系统语音识别，可以先用键盘输入。');`), { what: 'the no-recogniser toast' });
  assert.equal(await session.exec('return document.getElementById("voiceBtn").getAttribute("aria-pressed");'), 'false');
  await settleScreen(desktop, session, main.id);
  await windowShot(desktop, main.id, 'voice-chat-no-recogniser');

  await switchToLabel(session, 'pet');
  await waitFor(() => session.exec('return document.readyState === "complete";'), { what: 'the pet page' });
  await session.exec('document.getElementById("petMicBtn").click();');
  await waitFor(() => session.exec('return document.getElementById("petStateLabel").textContent === "这个环境听不见语音";'),
    { what: 'the pet to say it cannot hear' });

  // The program is alive and answers both pages afterwards.
  await desktop.waitForWindow(PET_TITLE);
  await switchToLabel(session, 'main');
  assert.equal(await session.exec('return pageStarted === true && activePanelTab;'), 'chat');
});
