// The chat tab in the real program against a model service on 127.0.0.1: a message typed in
// the composer is answered by a reply that streams into the live bubble through the host's
// streaming command, and both lines reach the stored document and the settings window; a reply
// past the host's 1 MiB bound ends with what fit and says why.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, SETTINGS_TITLE, switchToLabel } from './harness.mjs';
import {
  startPanel, inPage, windowShot, settleScreen, passWelcome, showPanelTab, typeInto,
} from './panel-helpers.mjs';
import { startModelService } from './model-service.mjs';

const FIRST = ['我在', '，慢慢', '说。'];
const REST = ['今天先', '做一件', '小事就好。'];
const REPLY = [...FIRST, ...REST].join('');

const chatLines = (doc) => (doc && Array.isArray(doc.chats) ? doc.chats.map((c) => [c.role, c.text]) : []);

test('a chat message streams its reply from the model service into the bubble and reaches every window', async (t) => {
  // The first pieces come at once, the rest once released: the bubble is looked at in between.
  const service = await startModelService(t, { first: FIRST, rest: REST });
  const { desktop, session, main } = await startPanel(t, { screen: '1920x1080' });
  await passWelcome(session);

  await inPage(session, async (endpoint) => {
    Object.assign(S.settings.ai, { enabled: true, protocol: 'openai', endpoint, model: 'loop-model', apiKey: 'sk-loop' });
    saveState();
  }, [`${service.origin}/v1`]);

  // The settings window is open before the message, so the lines reach it by the broadcast.
  await inPage(session, () => invokeHost('open_settings_window', { tab: 'voice', focus: '' }));
  const settings = await desktop.waitForWindow(SETTINGS_TITLE);
  await switchToLabel(session, 'settings');
  await waitFor(() => session.exec('return typeof S !== "undefined" && !!S && pageStarted === true;'), { what: 'the settings page' });
  // It stays above the main window it belongs to: moved beside it, it leaves the main
  // window's shots to the main window.
  const [at, size] = [await desktop.geometry(main.id), await desktop.geometry(settings.id)];
  const x = at.x >= size.width ? 0 : at.x + at.width;
  await desktop.run('xdotool', ['windowmove', '--sync', settings.id, String(x), String(at.y)]);
  await switchToLabel(session, 'main');

  await showPanelTab(session, 'chat');
  assert.equal(await session.exec('return document.getElementById("chatMode").textContent;'), '云端优先');
  await typeInto(session, '#chatInput', '今天有点乱');
  await typeInto(session, '#chatInput', '\uE007');

  await waitFor(() => session.exec('const s = document.getElementById("chatStreamingText"); return !!s && s.textContent === arguments[0];',
    [FIRST.join('')]), { what: 'the first pieces in the live bubble' });
  assert.equal(await session.exec('return document.getElementById("chatStreamingBubble").classList.contains("is-streaming");'), true);
  await settleScreen(desktop, session, main.id);
  await windowShot(desktop, main.id, 'chat-streaming');

  service.release();
  await waitFor(async () => {
    const doc = await session.exec('return JSON.parse(localStorage.getItem("mirvo.state.v1"));');
    return chatLines(doc).slice(-2).join('|') === ['user,今天有点乱', `pet,${REPLY}`].join('|');
  }, { what: 'both lines in the stored document' });
  const shown = await session.exec(`return Array.from(document.querySelectorAll('#chatMessages .chat-message'))
    .slice(-2).map((r) => [r.className, r.querySelector('.chat-bubble').textContent, r.id]);`);
  assert.deepEqual(shown, [['chat-message user', '今天有点乱', ''], ['chat-message pet', REPLY, '']]);
  assert.equal(await session.exec('return document.getElementById("chatInput").value;'), '');
  await settleScreen(desktop, session, main.id);
  await windowShot(desktop, main.id, 'chat-replied');

  assert.equal(service.requests.length, 1);
  const [sent] = service.requests;
  assert.equal(sent.path, '/v1/chat/completions');
  assert.equal(sent.headers.authorization, 'Bearer sk-loop');
  assert.equal(sent.headers.accept, 'text/event-stream');
  assert.equal(sent.body.model, 'loop-model');
  assert.equal(sent.body.stream, true);
  assert.equal(sent.body.max_tokens, 3000);
  assert.equal(sent.body.messages[0].role, 'system');
  assert.deepEqual(sent.body.messages.at(-1), { content: '今天有点乱', role: 'user' });

  await switchToLabel(session, 'settings');
  await waitFor(async () => {
    const lines = chatLines(await session.exec('return { chats: S.chats };'));
    return lines.slice(-2).join('|') === ['user,今天有点乱', `pet,${REPLY}`].join('|');
  }, { what: 'both lines in the settings window' });
});

test('a reply streamed past 1 MiB stops there: the toast and the stored line say so', async (t) => {
  // 1,200 pieces of 1,000 three-byte characters: about 3.4 MiB offered, 1 MiB taken.
  const service = await startModelService(t, { first: Array.from({ length: 1200 }, () => '长'.repeat(1000)) });
  const { desktop, session, main } = await startPanel(t);
  await passWelcome(session);
  await inPage(session, (endpoint) => {
    Object.assign(S.settings.ai, { enabled: true, protocol: 'openai', endpoint, model: 'loop-model', apiKey: 'sk-loop' });
    saveState();
    setPanelTab('chat');
    window.__toasts = [];
    const shown = toast;
    toast = (message, ...rest) => { window.__toasts.push(String(message)); return shown(message, ...rest); };
    sendChat('写一本很长的书');
  }, [`${service.origin}/v1`]);

  await waitFor(async () => {
    const doc = await session.exec('return JSON.parse(localStorage.getItem("mirvo.state.v1"));');
    return chatLines(doc).at(-1)?.[0] === 'pet';
  }, { what: 'the reply line in the stored document', timeout: 60000 });
  const [role, text] = chatLines(await session.exec('return JSON.parse(localStorage.getItem("mirvo.state.v1"));')).at(-1);
  assert.equal(role, 'pet');
  assert.ok(text.length <= 1200, `stored ${text.length} characters`);
  assert.match(text, /^长+……\n\n（回复太长，已停止接收）$/);
  assert.deepEqual(await session.exec('return window.__toasts;'), ['回复太长，已停止接收，已保留前面的内容。']);
  assert.equal(await session.exec('return document.querySelector("#chatMessages .chat-message:last-child .chat-bubble").textContent;'), text);
  await settleScreen(desktop, session, main.id);
  await windowShot(desktop, main.id, 'chat-reply-too-long');
});
