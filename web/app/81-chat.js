// The chat tab: stored lines between the user and the pet, the composer, local rule replies,
// the to-do command, and replies streamed from the user's model service into a live bubble
// that changes at most once per animation frame and never holds more of a reply than a stored
// line keeps plus the visible tail.

const CHAT_LINE_MAX = 1200;
const CHAT_INPUT_MAX = 500;
const CHAT_HISTORY_LINES = 8;
const CHAT_NEAR_BOTTOM_PX = 72;
// The live bubble shows the first CHAT_LINE_MAX characters (what will be stored) and the
// newest characters past them, this many at most.
const CHAT_STREAM_TAIL = 2000;
// Ends a stored line that keeps only the beginning of a reply.
const CHAT_CUT_MARK = '……';
const CHAT_WAITING_TEXT = '毛球在想…';
const CHAT_INPUT_MIN_PX = 29;
const CHAT_INPUT_MAX_PX = 90;
const CHAT_FALLBACK_REPLIES = [
  '我听见了。你可以再说一点，或者先去喝口水，回来再想。',
  '嗯，这件事值得被认真对待。要不要先把它拆成两分钟能开始的一步？',
  '不用急着给自己答案。先把这句话放在这里，等一会儿再看。',
  '我在。你可以慢慢说，也可以用左边的小便签先记一句。'
];
const CHAT_SYSTEM_PROMPT_HEAD = '”。说话温柔、具体、简短，不夸张，不说教，不替用户做决定。直接给最终回答；'
  + '不要输出 internal_reasoning、思考过程、分析步骤或自我对话。你了解以下本机上下文，但不要主动泄露 API Key 或系统信息。';

// The four forms of a to-do request; the item is the lazy group, so it is the shortest
// text with which the rest of the line still matches.
const TODO_OPENER = '^(?:帮我|请|麻烦)?\\s*';
const TODO_VERB = '(?:加入|加到|添加|放到|放进|记到|记进)';
const TODO_TARGET = '(?:今天的小事|今天的待办|待办|小事|便签)';
const TODO_END = '\\s*[。！!]?$';
const TODO_SEPARATORS = '[：:，,\\s]*';
const TODO_COUNT = '(?:一条|一件|一个|个|一项)?';
const TODO_FORMS = [
  TODO_OPENER + '[把将]\\s*(.+?)\\s*' + TODO_VERB + '\\s*' + TODO_TARGET + '\\s*(?:里|中)?' + TODO_END,
  TODO_OPENER + TODO_VERB + '\\s*' + TODO_TARGET + '\\s*(?:里|中)?' + TODO_SEPARATORS + '(.+?)' + TODO_END,
  TODO_OPENER + '(?:新增|添加|加|记)\\s*' + TODO_COUNT + '\\s*(?:待办|小事)\\s*(?:里|中)?' + TODO_SEPARATORS + '(.+?)' + TODO_END,
  TODO_OPENER + '(?:加|添加|新增|记|放入)\\s*' + TODO_COUNT + '\\s*(?:待办|小事)\\s*(?:里|中)?' + TODO_SEPARATORS + '(.+?)' + TODO_END
].map((source) => new RegExp(source, 'i'));

let chatBusy = false;
let chatStreaming = null;
let chatStreamFrame = null;

function chatLines() {
  if (!Array.isArray(S.chats)) S.chats = [];
  return S.chats;
}

function chatTodayTodos() {
  return runPart('todayTodos', todayTodos) || [];
}

function chatOpenEventsToday() {
  const today = todayKey();
  return Array.isArray(S.events) ? S.events.filter((e) => e && e.date === today && !e.done) : [];
}

/** The item of a to-do request in the message, or the empty text. */
function parseTodoCommand(message) {
  const text = aiText(message).trim();
  for (const form of TODO_FORMS) {
    const match = form.exec(text);
    if (!match) continue;
    const item = cutText(match[1].trim().replace(/^[：:，,\s]+|[：:，,\s]+$/g, ''), 60);
    if (item) return item;
  }
  return '';
}

/** The six lines of local context in the system prompt. */
function aiContext() {
  const profile = S.profile || {};
  const todos = chatTodayTodos();
  const events = chatOpenEventsToday();
  return [
    '用户名字：' + aiText(profile.name),
    '桌宠名字：' + aiText(profile.petName),
    '今天的小事：' + (todos.length ? todos.map((t) => (t.done ? '[完成]' : '[未完成]') + aiText(t.text)).join('；') : '还没有'),
    '今天的日程：' + (events.length ? events.map((e) => aiText(e.time) + ' ' + aiText(e.title)).join('；') : '没有'),
    '当前专注：' + (S.focus && S.focus.running ? '进行中' : '未开始'),
    '用户星座：' + (aiText(profile.zodiac) || '未设置')
  ].join('\n');
}

function chatSystemPrompt() {
  const name = S.profile && S.profile.petName ? String(S.profile.petName) : DEFAULT_PET_NAME;
  return '你是棠屿桌宠“' + name + CHAT_SYSTEM_PROMPT_HEAD + '\n' + aiContext();
}

function containsAny(text, words) {
  return words.some((word) => text.includes(word));
}

function scheduleReply() {
  const events = chatOpenEventsToday().slice().sort((a, b) => {
    const x = aiText(a.time);
    const y = aiText(b.time);
    return x < y ? -1 : x > y ? 1 : 0;
  });
  if (!events.length) return '今天没有剩下的安排。整块时间都是你的，可以留一点空白。';
  return '今天还有这些安排：\n' + events.map((e) => '· ' + aiText(e.time) + ' ' + aiText(e.title)).join('\n')
    + '\n不用提前紧张，到点我会提醒你。';
}

function tidyReply() {
  const added = runPart('planToday', planToday);
  const list = Array.isArray(added) ? added : [];
  if (!list.length) return '今天已经很清楚了，没有需要额外拆出来的事。按现在的节奏走就好。';
  return '我替你拆出了 ' + list.length + ' 件更小的事：\n' + list.map((a) => '· ' + aiText(a && a.text)).join('\n')
    + '\n先挑最小的那件开始。';
}

/** The local rule reply; the water and tidy rules also act. */
function localReply(message) {
  const text = aiText(message);
  if (containsAny(text, ['喝水', '水杯', '润一润'])) {
    setTimeout(() => runPart('triggerCare', triggerCare, 'drink'), 450);
    return '好，我把喝水放在手边。不用一大杯，喝两口就算数。';
  }
  if (containsAny(text, ['累', '疲惫', '撑不住', '好困'])) return '那就先不把事情做完。把肩膀放松，喝口水，或者闭眼三十秒。今天不需要一直很强。';
  if (containsAny(text, ['安排', '日程', '会议', '几点'])) return scheduleReply();
  if (containsAny(text, ['整理', '理一理', '理一下', '理理'])) return tidyReply();
  if (containsAny(text, ['专注', '番茄', '静一静'])) {
    const minutes = S.focus && S.focus.minutes !== undefined ? S.focus.minutes : 30;
    return '要不要现在开始 ' + minutes + ' 分钟专注？点“此刻”里的专注按钮，或者直接告诉我“开始”。';
  }
  if (containsAny(text.toLowerCase(), ['你好', '在吗', '嗨', 'hello', 'hi'])) return '我在呢。今天想先做一件什么小事？不用很大，开始就好。';
  if (containsAny(text, ['谢谢', '感谢'])) return '不用谢。你愿意照顾自己，我就很开心了。';
  if (containsAny(text, ['难过', '焦虑', '烦', '压力'])) return '先不用急着解决它。把现在最压着你的那件事，写成一句很短的话。写出来，就已经轻一点了。';
  const open = chatTodayTodos().filter((t) => !t.done);
  if (containsAny(text, ['今天', '现在']) && open.length) {
    return '现在还有 ' + open.length + ' 件小事：' + open.slice(0, 3).map((t) => aiText(t.text)).join('、')
      + '。先挑一件最小的，做五分钟也算开始。';
  }
  return CHAT_FALLBACK_REPLIES[(text.length + nowDate().getMinutes()) % CHAT_FALLBACK_REPLIES.length];
}

function chatRow(role, text) {
  const row = document.createElement('div');
  row.className = 'chat-message ' + (role === 'user' ? 'user' : 'pet');
  const avatar = document.createElement('span');
  avatar.className = 'chat-avatar';
  avatar.setAttribute('aria-hidden', 'true');
  avatar.textContent = role === 'user' ? '我' : '毛';
  const bubble = document.createElement('div');
  bubble.className = 'chat-bubble';
  bubble.textContent = text;
  row.append(avatar, bubble);
  return row;
}

function chatWaitingRow() {
  const row = chatRow('pet', CHAT_WAITING_TEXT);
  row.lastChild.classList.add('is-typing');
  return row;
}

// The live row of a reply in progress; its text span becomes the streaming's view.
function chatLiveRow(streaming) {
  const row = chatRow('pet', '');
  row.id = 'chatStreamingRow';
  const bubble = row.lastChild;
  bubble.id = 'chatStreamingBubble';
  bubble.classList.add('is-streaming');
  const span = document.createElement('span');
  span.id = 'chatStreamingText';
  streaming.view = createStreamView(span, streaming.keeper);
  const caret = document.createElement('span');
  caret.className = 'stream-caret';
  caret.setAttribute('aria-hidden', 'true');
  bubble.append(span, caret);
  return row;
}

function removeChatWaitingRows(list) {
  if (!list) return;
  list.querySelectorAll('.chat-bubble.is-typing').forEach((bubble) => {
    const row = bubble.closest('.chat-message');
    if (row) row.remove();
  });
}

function scrollChatToBottom() {
  const list = pageEl('chatMessages');
  if (list) list.scrollTop = list.scrollHeight;
}

/** Rebuilds the list; while a reply is being prepared only `force` does. */
function renderChat(options = {}) {
  const list = pageEl('chatMessages');
  if (!list || !S) return;
  updateChatModeIndicator();
  if (!options.force && (chatBusy || chatStreaming)) return;
  const rows = document.createDocumentFragment();
  for (const line of chatLines()) rows.appendChild(chatRow(line.role, aiText(line.text)));
  if (chatStreaming && chatStreaming.active) rows.appendChild(chatLiveRow(chatStreaming));
  else if (chatBusy) rows.appendChild(chatWaitingRow());
  list.replaceChildren(rows);
  setTimeout(scrollChatToBottom, 20);
}

/** Stores one line and shows it; the pet's line takes the place of the live bubble. */
function appendChat(role, text) {
  const user = role === 'user';
  const line = { role: user ? 'user' : 'pet', text: user ? cutText(text, CHAT_LINE_MAX) : chatPetLine(aiText(text)), ts: nowMs() };
  const lines = chatLines();
  lines.push(line);
  const dropped = lines.length > CHAT_KEEP;
  if (dropped) S.chats = lines.slice(-CHAT_KEEP);
  saveState();
  const list = pageEl('chatMessages');
  if (!list || dropped) {
    renderChat();
    return;
  }
  const live = document.getElementById('chatStreamingRow');
  if (line.role === 'pet' && live) {
    const bubble = live.querySelector('.chat-bubble');
    bubble.classList.remove('is-streaming');
    bubble.removeAttribute('id');
    bubble.textContent = line.text;
    live.removeAttribute('id');
    removeChatWaitingRows(list);
  } else {
    if (live) live.remove();
    removeChatWaitingRows(list);
    list.appendChild(chatRow(line.role, line.text));
  }
  scrollChatToBottom();
}

function scheduleChatStreamUpdate() {
  if (chatStreamFrame !== null) return;
  chatStreamFrame = requestAnimationFrame(() => {
    chatStreamFrame = null;
    updateChatStreamBubble();
  });
}

// Pieces that came after the last frame are drawn now, before the stream's end clears them.
function flushChatStreamUpdate() {
  if (chatStreamFrame === null) return;
  cancelAnimationFrame(chatStreamFrame);
  chatStreamFrame = null;
  updateChatStreamBubble();
}

// One frame's update of the live bubble: only the text that arrived since the last frame is
// drawn; the list follows only a reader who is at (or near) its bottom.
function updateChatStreamBubble() {
  const list = pageEl('chatMessages');
  if (!chatStreaming || !chatStreaming.active || !list) return;
  const span = document.getElementById('chatStreamingText');
  if (!span || !streamViewStands(chatStreaming.view, span)) {
    if (span) span.closest('.chat-message').remove();
    removeChatWaitingRows(list);
    list.appendChild(chatLiveRow(chatStreaming));
    scrollChatToBottom();
    return;
  }
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight < CHAT_NEAR_BOTTOM_PX;
  drawStreamView(chatStreaming.view, chatStreaming.keeper);
  if (nearBottom) list.scrollTop = list.scrollHeight;
}

function chatTodoReply(item) {
  const open = chatTodayTodos().some((t) => t && !t.done && t.text === item);
  if (open) {
    appendChat('pet', '这件事已经在今天的小事里了：' + item + '。');
    toast('今天的小事里已经有这一条了。', 'check');
  } else {
    runPart('addTodo', addTodo, item, todayKey(), '对话', null, '', { silent: true });
    appendChat('pet', '好，已经加到今天的小事里了：' + item + '。');
    toast('已经加到今天的小事里了。', 'check', 'success');
  }
  setTransientMood('happy', 1000);
  renderChat();
}

/**
 * A reply, or the kept beginning of one, and its note (if any) as one pet line of at most
 * CHAT_LINE_MAX characters: the note stays whole, and the reply ends with a cut mark when less
 * of it is kept than arrived (`cut`) or it is shortened to make room.
 */
function chatPetLine(part, cut = false, note = '') {
  const end = note ? '\n\n' + note : '';
  const room = CHAT_LINE_MAX - end.length;
  if (!cut && part.length <= room) return part + end;
  return cutText(part, room - CHAT_CUT_MARK.length).trimEnd() + CHAT_CUT_MARK + end;
}

// The model service's reply, or the kept part of it, or a local reply; each failure with its note.
async function chatServiceReply(message, earlier) {
  const history = earlier.map((line) => ({ role: line.role === 'pet' ? 'assistant' : 'user', content: aiText(line.text) }));
  const streaming = { active: false, keeper: createStreamKeeper(CHAT_LINE_MAX, CHAT_STREAM_TAIL), view: null };
  chatStreaming = streaming;
  let shownLive = false;
  try {
    const result = await aiRequestStream(
      [{ role: 'system', content: chatSystemPrompt() }, ...history, { role: 'user', content: message }],
      { maxTokens: 3000, temperature: 0.75 },
      (piece) => {
        if (chatStreaming !== streaming) return;
        streaming.active = true;
        keepStreamPiece(streaming.keeper, piece);
        shownLive = true;
        scheduleChatStreamUpdate();
      }
    );
    // The whole reply; without one, the kept beginning, marked when more of it arrived.
    const kept = streamKeeperStoredText(streaming.keeper);
    const reply = aiText(result).trim() || (kept && chatPetLine(kept, streaming.keeper.tailHasText));
    if (!reply) throw new Error('AI 返回了空内容');
    return { reply, shownLive };
  } catch (error) {
    const partial = streamKeeperStoredText(streaming.keeper);
    const reason = friendlyAIError(error);
    if (partial && reason === AI_REPLY_TOO_LONG) {
      toast(AI_REPLY_TOO_LONG + '，已保留前面的内容。', 'bell', 'alert');
      return { reply: chatPetLine(partial, true, '（' + AI_REPLY_TOO_LONG + '）'), shownLive };
    }
    if (partial) {
      toast('云端 AI 中途断开，已保留已生成内容。', 'bell', 'alert');
      const note = '（云端 AI 中途断开，已保留已生成内容：' + reason + '）';
      return { reply: chatPetLine(partial, streaming.keeper.headFull, note), shownLive };
    }
    toast('云端 AI 未返回正文，先用本地回复。', 'bell', 'alert');
    return { reply: chatPetLine(localReply(message), false, '（云端 AI 这次没有给出可用正文，先用本地规则回你：' + reason + '）'), shownLive };
  } finally {
    if (chatStreaming === streaming) {
      flushChatStreamUpdate();
      chatStreaming = null;
    }
  }
}

function resizeChatInput() {
  const input = pageEl('chatInput');
  if (!input) return;
  input.style.height = 'auto';
  input.style.height = clamp(input.scrollHeight, CHAT_INPUT_MIN_PX, CHAT_INPUT_MAX_PX) + 'px';
}

/** Stores the user's line and answers it; resolves once the reply is stored. */
async function sendChat(message) {
  const text = cutText(aiText(message).trim(), CHAT_INPUT_MAX);
  if (!text || chatBusy || !S) return;
  const earlier = chatLines().slice(-CHAT_HISTORY_LINES);
  appendChat('user', text);
  const input = pageEl('chatInput');
  if (input) {
    input.value = '';
    resizeChatInput();
  }
  const item = parseTodoCommand(text);
  if (item) {
    chatTodoReply(item);
    return;
  }
  chatBusy = true;
  try {
    renderChat({ force: true });
    const answer = aiSettings().enabled ? await chatServiceReply(text, earlier) : { reply: localReply(text), shownLive: false };
    await delay(answer.shownLive ? 80 : 280);
    chatBusy = false;
    appendChat('pet', answer.reply);
    setTransientMood('happy', 1300);
  } finally {
    chatStreaming = null;
    chatBusy = false;
    if (chatStreamFrame !== null) {
      cancelAnimationFrame(chatStreamFrame);
      chatStreamFrame = null;
    }
    const list = pageEl('chatMessages');
    const live = document.getElementById('chatStreamingRow');
    if (live) live.remove();
    removeChatWaitingRows(list);
  }
}

function updateChatModeIndicator() {
  const label = pageEl('chatMode');
  if (!label || !S) return;
  const ai = aiSettings();
  const cloud = !!ai.enabled;
  label.textContent = cloud ? '云端优先' : '本地规则';
  label.classList.toggle('is-cloud', cloud);
  label.title = cloud
    ? '已启用云端 AI，模型：' + (aiText(ai.model).trim() || defaultAIModel(currentAIProtocol()))
    : '未启用云端 AI，所有回复由本机规则生成';
}

function openChatPrivacy() {
  openMiniDialog({
    kicker: 'PRIVACY · 对话',
    title: '对话先留在这台电脑。',
    desc: '默认不联网。只有你开启云端 AI 并填写接口后，对话内容才会发送到那个接口。',
    bodyHTML: '<div class="chat-privacy"><p>语音识别由系统提供，棠屿本身不保存音频。</p>'
      + '<p>导出备份时，会去掉敏感的登录信息和密钥；对话记录会留在备份里，请自行保管。</p></div>'
  });
}

function bindChat() {
  const form = pageEl('chatForm');
  const input = pageEl('chatInput');
  if (form) {
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      sendChat(input ? input.value : '');
    });
  }
  if (input) {
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
      event.preventDefault();
      sendChat(input.value);
    });
    input.addEventListener('input', resizeChatInput);
  }
  const chips = pageEl('chatSuggestions');
  if (chips) {
    chips.addEventListener('click', (event) => {
      const chip = event.target && event.target.closest ? event.target.closest('[data-chat-prompt]') : null;
      if (chip && chips.contains(chip)) sendChat(chip.getAttribute('data-chat-prompt'));
    });
  }
  const privacy = pageEl('chatPrivacyBtn');
  if (privacy) privacy.addEventListener('click', openChatPrivacy);
}
