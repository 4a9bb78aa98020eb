// The chat tab in Chromium: to-do requests, the local rules in their order, replies streamed
// through the fake bridge into the live bubble frame by frame, the failure notes, the storing
// rules and what the list does while a reader has scrolled up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reject } from './harness.mjs';
import { openMain, MORNING, storedState, screenshotPath } from './main-helpers.mjs';

const TODAY = '2026-03-10';
const START = MORNING + 10000;

function chatState({ ai = false, chats, todos = [], events = [] } = {}) {
  return {
    version: 2,
    profile: { name: '小满', petName: '团子', zodiac: '天秤座' },
    settings: { ai: { enabled: ai, protocol: 'openai', endpoint: '', model: 'gpt-4o-mini', apiKey: '' } },
    chats: chats ?? [{ role: 'pet', text: '我在呢。', ts: MORNING - 1000 }],
    todos,
    events,
  };
}

// The main page on the chat tab with the clock stopped; ai_request_stream waits for the test:
// `h.stream` holds the last call's args and `h.finish(value)` answers it.
async function openChat(t, options = {}) {
  let h;
  const calls = [];
  h = await openMain(t, {
    bridge: true,
    state: chatState(options),
    commands: {
      ai_request_stream: (args) => new Promise((resolve) => { calls.push({ args, resolve }); }),
    },
  });
  h.calls = calls;
  h.piece = (delta, requestId = calls.at(-1).args.requestId) => h.emitHost('mirvo://ai-stream', { requestId, delta });
  h.finish = (value) => calls.at(-1).resolve(value);
  await h.page.clock.pauseAt(START);
  await h.page.evaluate(() => {
    hideBubble();
    setPanelTab('chat');
    // Small-thing helpers of the now tab, recorded here.
    window.__added = [];
    window.__cares = [];
    window.addTodo = (text, date, source, sourceKey, time, options) => {
      window.__added.push({ text, date, source, sourceKey, time, options });
      const record = { id: 'todo_' + window.__added.length, text, date, done: false, source };
      S.todos.unshift(record);
      return record;
    };
    window.triggerCare = (key) => window.__cares.push([key, nowMs()]);
  });
  await h.page.clock.runFor(100);
  return h;
}

const rows = (page) => page.$$eval('#chatMessages .chat-message', (els) => els.map((e) => [
  e.classList.contains('user') ? 'user' : 'pet', e.querySelector('.chat-bubble').textContent,
]));
const lastStored = async (page) => (await storedState(page)).chats.at(-1);
const toasts = (page) => page.$$eval('#toastStack .toast', (els) => els.map((e) => e.textContent));

test('parseTodoCommand finds the item in the four forms', async (t) => {
  const h = await openChat(t);
  const cases = [
    ['把买牛奶加到小事里', '买牛奶'],
    ['添加待办：写周报。', '写周报'],
    ['帮我把写周报加入今天的待办里！', '写周报'],
    ['记一条小事 买菜', '买菜'],
    ['请 将 取快递 放进 便签 中', '取快递'],
    ['麻烦加个待办，，给妈妈打电话!', '给妈妈打电话'],
    ['放入一项小事: 浇花', '浇花'],
    ['新增待办' + '长'.repeat(70), '长'.repeat(60)],
    ['把加到小事里', ''],
    ['添加待办：', ''],
    ['我想把买牛奶加到小事里', ''],
    ['今天有什么安排', ''],
  ];
  assert.deepEqual(await h.page.evaluate((list) => list.map(([m]) => parseTodoCommand(m)), cases), cases.map((c) => c[1]));
});

test('a to-do request is done locally, even with the model service on, and not twice', async (t) => {
  const h = await openChat(t, { ai: true });
  const { page } = h;
  await page.evaluate(() => sendChat('把买牛奶加到小事里'));
  assert.deepEqual(await page.evaluate(() => window.__added), [
    { text: '买牛奶', date: TODAY, source: '对话', sourceKey: null, time: '', options: { silent: true } },
  ], 'added once');
  await page.evaluate(() => sendChat('把买牛奶加到小事里'));
  assert.equal((await page.evaluate(() => window.__added)).length, 1, 'the open one is not added again');
  assert.deepEqual((await rows(page)).slice(-4), [
    ['user', '把买牛奶加到小事里'], ['pet', '好，已经加到今天的小事里了：买牛奶。'],
    ['user', '把买牛奶加到小事里'], ['pet', '这件事已经在今天的小事里了：买牛奶。'],
  ]);
  assert.deepEqual(await toasts(page), ['已经加到今天的小事里了。', '今天的小事里已经有这一条了。']);
  assert.deepEqual(h.invocations.filter((i) => i.command.startsWith('ai_')), []);
  assert.deepEqual((await storedState(page)).chats.slice(-2).map((c) => c.role), ['user', 'pet']);
});

test('local rules answer in their order', async (t) => {
  const h = await openChat(t, {
    todos: [
      { id: 'todo_a', text: '回邮件', date: TODAY, done: false },
      { id: 'todo_b', text: '取快递', date: TODAY, done: true },
      { id: 'todo_c', text: '买菜', date: TODAY, done: false },
      { id: 'todo_d', text: '浇花', date: TODAY, done: false },
      { id: 'todo_e', text: '读书', date: TODAY, done: false },
      { id: 'todo_f', text: '昨天的', date: '2026-03-09', done: false },
    ],
    events: [
      { id: 'event_b', title: '评审会', date: TODAY, time: '15:00', done: false },
      { id: 'event_a', title: '站会', date: TODAY, time: '09:30', done: false },
      { id: 'event_c', title: '已完成', date: TODAY, time: '11:00', done: true },
    ],
  });
  const { page } = h;
  await page.evaluate(() => { window.planToday = () => [{ text: '为「评审会」留 10 分钟准备' }, { text: '给自己留 10 分钟空白' }]; });
  const cases = [
    ['喝水好累', '好，我把喝水放在手边。不用一大杯，喝两口就算数。'],
    ['我有点累，会议好多', '那就先不把事情做完。把肩膀放松，喝口水，或者闭眼三十秒。今天不需要一直很强。'],
    ['今天有什么安排', '今天还有这些安排：\n· 09:30 站会\n· 15:00 评审会\n不用提前紧张，到点我会提醒你。'],
    ['帮我理一下今天', '我替你拆出了 2 件更小的事：\n· 为「评审会」留 10 分钟准备\n· 给自己留 10 分钟空白\n先挑最小的那件开始。'],
    ['番茄钟你好', '要不要现在开始 30 分钟专注？点“此刻”里的专注按钮，或者直接告诉我“开始”。'],
    ['this is fine', '我在呢。今天想先做一件什么小事？不用很大，开始就好。'],
    ['谢谢', '不用谢。你愿意照顾自己，我就很开心了。'],
    ['压力有点大，谢', '先不用急着解决它。把现在最压着你的那件事，写成一句很短的话。写出来，就已经轻一点了。'],
    ['今天好忙', '现在还有 4 件小事：回邮件、买菜、浇花。先挑一件最小的，做五分钟也算开始。'],
    ['随便说说', '我听见了。你可以再说一点，或者先去喝口水，回来再想。'],
    ['随便说说吧', '嗯，这件事值得被认真对待。要不要先把它拆成两分钟能开始的一步？'],
  ];
  assert.deepEqual(await page.evaluate((list) => list.map(([m]) => localReply(m)), cases), cases.map((c) => c[1]));
  // The fallback also moves with the minute of the hour.
  await page.clock.runFor(60000);
  assert.equal(await page.evaluate(() => localReply('随便说说')), '嗯，这件事值得被认真对待。要不要先把它拆成两分钟能开始的一步？');
  assert.deepEqual(await page.evaluate(() => window.__cares.map((c) => c[0])), ['drink']);
  await page.evaluate(() => { S.todos = []; S.events = []; window.planToday = () => []; });
  assert.deepEqual(await page.evaluate(() => [localReply('今天几点有会议'), localReply('理理'), localReply('今天好忙')]), [
    '今天没有剩下的安排。整块时间都是你的，可以留一点空白。',
    '今天已经很清楚了，没有需要额外拆出来的事。按现在的节奏走就好。',
    '嗯，这件事值得被认真对待。要不要先把它拆成两分钟能开始的一步？',
  ], 'no small things left: the fallback of minute 1');
});

test('a local reply is stored 280 ms after the message, behind the waiting row', async (t) => {
  const h = await openChat(t);
  const { page } = h;
  await page.fill('#chatInput', '  谢谢 <b>你</b>  ');
  await page.press('#chatInput', 'Enter');
  assert.equal(await page.inputValue('#chatInput'), '');
  assert.deepEqual((await rows(page)).slice(-2), [['user', '谢谢 <b>你</b>'], ['pet', '毛球在想…']]);
  assert.equal(await page.$$eval('#chatMessages .chat-bubble.is-typing', (e) => e.length), 1);
  // Busy: a second message is ignored and stays in the input.
  await page.fill('#chatInput', '第二句');
  await page.press('#chatInput', 'Enter');
  assert.equal(await page.inputValue('#chatInput'), '第二句');
  await page.clock.runFor(279);
  assert.equal((await lastStored(page)).role, 'user');
  await page.clock.runFor(1);
  assert.deepEqual(await lastStored(page), { role: 'pet', text: '不用谢。你愿意照顾自己，我就很开心了。', ts: START + 100 + 280 });
  assert.deepEqual((await rows(page)).slice(-2), [['user', '谢谢 <b>你</b>'], ['pet', '不用谢。你愿意照顾自己，我就很开心了。']]);
  assert.equal(await page.$$eval('#chatMessages b', (e) => e.length), 0, 'user text is shown as text');
  // Blank messages do nothing; a long one is cut to 500 characters.
  const count = (await storedState(page)).chats.length;
  await page.evaluate(() => sendChat('   \n '));
  assert.equal((await storedState(page)).chats.length, count);
  await page.evaluate(() => { window.__long = sendChat('长'.repeat(600)); });
  assert.equal((await lastStored(page)).text, '长'.repeat(500));
  await page.clock.runFor(300);
  await page.evaluate(() => window.__long);
});

test('a streamed reply grows once per frame, ignores other requests and is stored 80 ms after it ends', async (t) => {
  const earlier = Array.from({ length: 10 }, (_, i) => ({ role: i % 2 ? 'pet' : 'user', text: '第' + i + '句', ts: MORNING - 10000 + i }));
  const h = await openChat(t, { ai: true, chats: earlier });
  const { page } = h;
  await page.evaluate(() => { window.__sent = sendChat('今天怎么样'); });
  await h.waitFor(() => h.calls.length === 1);
  const { args } = h.calls[0];
  assert.equal(args.maxTokens, 3000);
  assert.equal(args.temperature, 0.75);
  assert.match(args.system, /^你是棠屿桌宠“团子”。说话温柔、具体、简短/);
  assert.ok(args.system.endsWith('\n用户名字：小满\n桌宠名字：团子\n今天的小事：还没有\n今天的日程：没有\n当前专注：未开始\n用户星座：天秤座'), args.system);
  assert.deepEqual(args.messages, [
    ...earlier.slice(2).map((l) => ({ role: l.role === 'pet' ? 'assistant' : 'user', content: l.text })),
    { role: 'user', content: '今天怎么样' },
  ]);
  assert.equal((await rows(page)).at(-1)[1], '毛球在想…');

  await h.piece('别人的', 'ai-other');
  await h.piece('');
  await h.piece('还');
  await h.piece('不错');
  assert.equal(await page.$('#chatStreamingRow'), null, 'nothing drawn before the frame');
  await page.clock.runFor(20);
  assert.equal(await page.textContent('#chatStreamingText'), '还不错');
  assert.equal(await page.$$eval('#chatMessages .is-typing', (e) => e.length), 0, 'the live row replaced the waiting row');
  await h.piece('，<i>慢慢来</i>');
  await page.clock.runFor(20);
  assert.equal(await page.textContent('#chatStreamingText'), '还不错，<i>慢慢来</i>');
  assert.equal(await page.$$eval('#chatStreamingBubble i', (e) => e.length), 0);
  assert.equal(await page.$$eval('#chatStreamingBubble .stream-caret', (e) => e.length), 1);

  // A piece after the last frame is drawn when the stream ends, before the pause.
  await h.piece('！');
  h.finish('还不错，<i>慢慢来</i>！');
  await h.waitFor(async () => (await page.evaluate(() => chatStreaming === null)));
  assert.equal(await page.textContent('#chatStreamingText'), '还不错，<i>慢慢来</i>！');
  await page.clock.runFor(79);
  assert.equal((await lastStored(page)).role, 'user');
  await page.clock.runFor(1);
  await page.evaluate(() => window.__sent);
  assert.deepEqual((await lastStored(page)).text, '还不错，<i>慢慢来</i>！');
  const final = await page.evaluate(() => {
    const last = [...document.querySelectorAll('#chatMessages .chat-message')].at(-1);
    return { rowId: last.id, bubble: last.querySelector('.chat-bubble').className, bubbleId: last.querySelector('.chat-bubble').id,
      text: last.textContent, caret: !!last.querySelector('.stream-caret'), count: document.querySelectorAll('#chatMessages .chat-message').length };
  });
  assert.deepEqual(final, { rowId: '', bubble: 'chat-bubble', bubbleId: '', text: '毛还不错，<i>慢慢来</i>！', caret: false, count: 12 });
  assert.equal(await h.listenerCount('mirvo://ai-stream'), 0);
});

test('a broken stream keeps its text with a note; a reply without text falls back to the local rules', async (t) => {
  const h = await openChat(t, { ai: true });
  const { page } = h;
  await page.evaluate(() => { window.__sent = sendChat('讲个故事'); });
  await h.waitFor(() => h.calls.length === 1);
  await h.piece('从前有座山');
  await page.clock.runFor(20);
  h.finish(reject('HTTP 502: bad gateway'));
  await h.waitFor(async () => page.evaluate(() => chatStreaming === null));
  await page.clock.runFor(80);
  await page.evaluate(() => window.__sent);
  assert.equal((await lastStored(page)).text, '从前有座山\n\n（云端 AI 中途断开，已保留已生成内容：服务端暂时没有响应，稍后再试。）');
  assert.deepEqual(await toasts(page), ['云端 AI 中途断开，已保留已生成内容。']);

  await page.evaluate(() => { window.__sent = sendChat('提醒我喝水'); });
  await h.waitFor(() => h.calls.length === 2);
  h.finish('   ');
  await h.waitFor(async () => page.evaluate(() => chatStreaming === null));
  const sentAt = await page.evaluate(() => nowMs());
  await page.clock.runFor(279);
  assert.equal((await lastStored(page)).text, '提醒我喝水');
  await page.clock.runFor(1);
  await page.evaluate(() => window.__sent);
  assert.equal((await lastStored(page)).text,
    '好，我把喝水放在手边。不用一大杯，喝两口就算数。\n\n（云端 AI 这次没有给出可用正文，先用本地规则回你：AI 返回了空内容）');
  assert.equal((await toasts(page)).at(-1), '云端 AI 未返回正文，先用本地回复。');
  await page.clock.runFor(200);
  assert.deepEqual(await page.evaluate(() => window.__cares), [['drink', sentAt + 450]]);
  assert.deepEqual((await rows(page)).filter(([, text]) => text === '毛球在想…'), []);
});

test('a long streamed reply is shown whole and stored cut; a reader who scrolled up is not pulled down', async (t) => {
  const earlier = Array.from({ length: 40 }, (_, i) => ({ role: 'pet', text: '旧的一句话 ' + i, ts: MORNING - 100000 + i }));
  const h = await openChat(t, { ai: true, chats: earlier });
  const { page } = h;
  await page.evaluate(() => { window.__sent = sendChat('多说点'); });
  await h.waitFor(() => h.calls.length === 1);
  const scroll = () => page.$eval('#chatMessages', (l) => ({ top: l.scrollTop, max: l.scrollHeight - l.clientHeight }));
  await h.piece('开头\n');
  await page.clock.runFor(20);
  let s = await scroll();
  assert.ok(s.max > 200 && s.top === s.max, 'follows at the bottom');
  await page.$eval('#chatMessages', (l) => { l.scrollTop = 0; });
  await h.piece('段'.repeat(1500));
  await page.clock.runFor(20);
  assert.equal((await scroll()).top, 0, 'stays where the reader is');
  assert.equal((await page.textContent('#chatStreamingText')).length, 1503);
  await page.$eval('#chatMessages', (l) => { l.scrollTop = l.scrollHeight - l.clientHeight - 40; });
  await h.piece('尾');
  await page.clock.runFor(20);
  s = await scroll();
  assert.equal(s.top, s.max, 'near the bottom it follows again');
  h.finish('开头\n' + '段'.repeat(1500) + '尾');
  await h.waitFor(async () => page.evaluate(() => chatStreaming === null));
  await page.clock.runFor(80);
  await page.evaluate(() => window.__sent);
  const stored = (await lastStored(page)).text;
  assert.deepEqual([stored.length, stored.slice(-3)], [1200, '段……']);
  assert.equal((await rows(page)).at(-1)[1], stored);
});

test('a complete reply longer than a line is stored with the cut mark; one that fits is stored whole', async (t) => {
  const h = await openChat(t, { ai: true, chats: [] });
  const { page } = h;
  // [streamed reply, stored line]; the reply comes in pieces of 100 and is answered whole.
  const cases = [
    ['段'.repeat(3000), '段'.repeat(1198) + '……'],
    ['段'.repeat(1200), '段'.repeat(1200)],
    ['  ' + '段'.repeat(1200) + '\n ', '段'.repeat(1200)],
    ['段'.repeat(1201), '段'.repeat(1198) + '……'],
    // The cut falls inside an emoji: the whole emoji goes; white space before the mark goes.
    ['段'.repeat(1197) + '😀' + '段'.repeat(50), '段'.repeat(1197) + '……'],
    ['段'.repeat(1190) + '   \n    ' + '段'.repeat(50), '段'.repeat(1190) + '……'],
  ];
  for (const [n, [reply, stored]] of cases.entries()) {
    await page.evaluate(() => { window.__sent = sendChat('多说点'); });
    await h.waitFor(() => h.calls.length === n + 1);
    for (let at = 0; at < reply.length; at += 100) await h.piece(reply.slice(at, at + 100));
    await page.clock.runFor(20);
    h.finish(reply);
    await h.waitFor(async () => page.evaluate(() => chatStreaming === null));
    await page.clock.runFor(80);
    await page.evaluate(() => window.__sent);
    const line = await lastStored(page);
    const shown = (await rows(page)).at(-1)[1];
    const seen = (text) => `${text.length} characters ending ${JSON.stringify(text.slice(-6))}`;
    assert.ok(line.role === 'pet' && line.text === stored, `case ${n}: stored ${seen(line.text)}`);
    assert.ok(shown === stored, `case ${n}: shown ${seen(shown)}`);
  }
});

test('the 81st line drops the oldest and rebuilds the list', async (t) => {
  const earlier = Array.from({ length: 80 }, (_, i) => ({ role: i % 2 ? 'pet' : 'user', text: 'L' + i, ts: MORNING - 100000 + i }));
  const h = await openChat(t, { chats: earlier });
  const { page } = h;
  await page.evaluate(() => { window.__sent = sendChat('晚安'); });
  let shown = await rows(page);
  assert.deepEqual([shown.length, shown[0], shown.at(-2), shown.at(-1)], [81, ['pet', 'L1'], ['user', '晚安'], ['pet', '毛球在想…']]);
  await page.clock.runFor(280);
  await page.evaluate(() => window.__sent);
  const stored = (await storedState(page)).chats;
  assert.equal(stored.length, 80);
  assert.deepEqual([stored[0].text, stored.at(-2).text], ['L2', '晚安']);
  shown = await rows(page);
  assert.deepEqual([shown.length, shown[0][1], shown.at(-1)[0]], [80, 'L2', 'pet']);
});

test('mode label, privacy dialog, chips and the look of the tab', async (t) => {
  const h = await openChat(t, { ai: false });
  const { page } = h;
  const label = () => page.$eval('#chatMode', (e) => [e.textContent, e.className, e.title]);
  assert.deepEqual(await label(), ['本地规则', 'chat-mode', '未启用云端 AI，所有回复由本机规则生成']);
  await page.evaluate(() => { S.settings.ai.enabled = true; S.settings.ai.model = ''; S.settings.ai.protocol = 'anthropic'; updateChatModeIndicator(); });
  assert.deepEqual(await label(), ['云端优先', 'chat-mode is-cloud', '已启用云端 AI，模型：claude-3-5-sonnet-latest']);
  await page.evaluate(() => { S.settings.ai.enabled = false; updateChatModeIndicator(); });
  await page.click('#chatPrivacyBtn');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.capture-kicker').textContent,
    document.getElementById('miniDialogTitle').textContent, document.querySelectorAll('.chat-privacy p').length]), ['PRIVACY · 对话', '对话先留在这台电脑。', 2]);
  await page.evaluate(() => closeMiniDialog());
  await page.click('.chat-chip[data-chat-prompt="我有点累"]');
  await page.clock.runFor(280);
  assert.deepEqual((await rows(page)).slice(-2), [['user', '我有点累'], ['pet', '那就先不把事情做完。把肩膀放松，喝口水，或者闭眼三十秒。今天不需要一直很强。']]);
  await page.fill('#chatInput', '第一行');
  await page.press('#chatInput', 'Shift+Enter');
  await page.type('#chatInput', '第二行');
  assert.equal(await page.inputValue('#chatInput'), '第一行\n第二行');
  const height = await page.$eval('#chatInput', (e) => e.getBoundingClientRect().height);
  assert.ok(height > 29 && height <= 90, String(height));
  // No endless animation while the tab rests.
  const running = await page.evaluate(() => document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().iterations === Infinity
    && a.effect.target && a.effect.target.closest && a.effect.target.closest('[data-pane="chat"]')).length);
  assert.equal(running, 0);
  for (const theme of ['cream', 'night']) {
    await page.evaluate((th) => { S.profile.theme = th; applyTheme(); }, theme);
    await page.clock.runFor(400);
    await page.screenshot({ path: screenshotPath(`chat-tab-${theme}.png`) });
  }
});
