// Client of the user's own model service: address and parameter completion for the two
// protocols, the one-shot and streamed calls (through the host in the desktop, by the page's
// own fetch in a browser), reply-text extraction and the short Chinese failure sentences; also
// the model-service card of the settings sheet (protocol note, protocol switch, connection test).

const AI_DEFAULT_ENDPOINTS = {
  openai: 'https://api.openai.com/v1/chat/completions',
  anthropic: 'https://api.anthropic.com/v1/messages'
};
const AI_DEFAULT_MODELS = { openai: 'gpt-4o-mini', anthropic: 'claude-3-5-sonnet-latest' };
const AI_STREAM_EVENT = MIRVO_NAMES.events.aiStream;
const AI_ANTHROPIC_VERSION = '2023-06-01';
const AI_NETWORK_PATTERN = /Failed to fetch|NetworkError|Load failed|net::ERR|CORS|跨域/i;
// The desktop host's own network failures: no answer at all (refused, unreachable, a name
// that does not resolve, a time-out before the head) and a time-out while the body came in.
// An address that cannot be parsed also starts with "网络不可达：" but says "builder error",
// which is tested before this.
const AI_HOST_NETWORK_PATTERN = /^网络不可达：|^读取(?:流式)?响应失败：Timeout was reached/;
const AI_NETWORK_SENTENCE = '暂时连不上这个接口，检查网络和接口地址后再试。';
const AI_STATUS_SENTENCES = [
  [/HTTP\s*400/i, '400：请求参数不符合当前协议，检查协议、模型和接口地址。'],
  [/HTTP\s*401/i, '401：Key 无效或没有权限。'],
  [/HTTP\s*403/i, '403：这个 Key 没有该模型的访问权限。'],
  [/HTTP\s*404/i, '404：接口地址不对，检查协议和地址后再试。'],
  [/HTTP\s*429/i, '429：请求太频繁或额度不足，稍后再试。'],
  [/HTTP\s*5\d\d/i, '服务端暂时没有响应，稍后再试。']
];

function aiProtocolOf(value) {
  return value === 'anthropic' ? 'anthropic' : 'openai';
}

function aiSettings() {
  const ai = S && S.settings ? S.settings.ai : null;
  return ai && typeof ai === 'object' ? ai : {};
}

function currentAIProtocol() {
  return aiProtocolOf(aiSettings().protocol);
}

function defaultAIEndpoint(protocol) {
  return AI_DEFAULT_ENDPOINTS[aiProtocolOf(protocol)];
}

function defaultAIModel(protocol) {
  return AI_DEFAULT_MODELS[aiProtocolOf(protocol)];
}

function aiText(value) {
  return value === undefined || value === null ? '' : String(value);
}

/**
 * The complete request address of a typed one: method word, quotes and trailing slashes
 * go, a missing scheme becomes https://, and the protocol's path is appended unless the
 * address already ends in one. A scheme typed in any letter case is written in lower case:
 * the host recognises only "http://" and "https://" and would put another "https://" in
 * front of "HTTPS://".
 */
function normalizeAIEndpoint(protocol, raw) {
  let text = aiText(raw).trim();
  text = text.replace(/^(POST|GET|PUT|PATCH|DELETE)\s+/i, '');
  text = text.replace(/^["'`]+/, '').replace(/["'`]+$/, '').trim();
  if (!text) return defaultAIEndpoint(protocol);
  const scheme = /^https?:\/\//i.exec(text);
  text = scheme ? scheme[0].toLowerCase() + text.slice(scheme[0].length) : 'https://' + text;
  text = text.replace(/\/+$/, '');
  if (aiProtocolOf(protocol) === 'anthropic') {
    if (/\/messages$/i.test(text)) return text;
    return text + (/\/v\d+$/i.test(text) ? '/messages' : '/v1/messages');
  }
  if (/\/completions$/i.test(text) || /\/responses$/i.test(text)) return text;
  return text + (/\/v\d+$/i.test(text) ? '/chat/completions' : '/v1/chat/completions');
}

/** System prompts joined apart from the chat messages; blank contents are left out. */
function splitAIMessages(list) {
  const system = [];
  const messages = [];
  for (const message of Array.isArray(list) ? list : []) {
    if (!message || typeof message !== 'object') continue;
    const content = aiText(message.content);
    if (!content.trim()) continue;
    if (message.role === 'system') system.push(content);
    else messages.push({ role: message.role === 'assistant' ? 'assistant' : 'user', content });
  }
  return { system: system.join('\n\n'), messages };
}

// Reads settings.ai afresh and completes every parameter of one call.
function prepareAIRequest(list, options, defaultMaxTokens) {
  const ai = aiSettings();
  const protocol = aiProtocolOf(ai.protocol);
  const { system, messages } = splitAIMessages(list);
  let maxTokens = options && options.maxTokens;
  if (typeof maxTokens !== 'number' || !Number.isFinite(maxTokens) || maxTokens === 0) maxTokens = defaultMaxTokens;
  maxTokens = Math.min(4294967295, Math.max(1, Math.floor(maxTokens)));
  let temperature = options && options.temperature !== undefined && options.temperature !== null ? Number(options.temperature) : 0.7;
  if (!Number.isFinite(temperature)) temperature = 0.7;
  if (!messages.length) throw new Error('missing_messages');
  return {
    protocol,
    endpoint: normalizeAIEndpoint(protocol, ai.endpoint),
    apiKey: aiText(ai.apiKey),
    model: aiText(ai.model).trim() || defaultAIModel(protocol),
    messages,
    system,
    maxTokens,
    temperature: clamp(temperature, 0, 2)
  };
}

function hostAIArgs(prep) {
  const { protocol, endpoint, apiKey, model, messages, system, maxTokens, temperature } = prep;
  return { protocol, endpoint, apiKey, model, messages, system, maxTokens, temperature };
}

// The request body of the protocol, as the host builds it.
function aiRequestBody(prep, stream) {
  const system = prep.system.trim();
  if (prep.protocol === 'anthropic') {
    const body = { max_tokens: prep.maxTokens, messages: prep.messages, model: prep.model, stream };
    if (system) body.system = system;
    body.temperature = prep.temperature;
    return body;
  }
  return {
    max_tokens: prep.maxTokens,
    messages: system ? [{ content: system, role: 'system' }, ...prep.messages] : prep.messages,
    model: prep.model,
    stream,
    temperature: prep.temperature
  };
}

function aiBrowserHeaders(prep, stream) {
  const headers = { 'Content-Type': 'application/json' };
  if (stream) headers.Accept = 'text/event-stream';
  const key = prep.apiKey.trim();
  if (prep.protocol === 'anthropic') {
    if (key) headers['x-api-key'] = key;
    headers['anthropic-version'] = AI_ANTHROPIC_VERSION;
    headers['anthropic-dangerous-direct-browser-access'] = 'true';
  } else if (key) {
    headers.Authorization = 'Bearer ' + key;
  }
  return headers;
}

// A failed status shows the first AI_ERROR_HEAD_CHARS characters of its body. Only that much
// is read, and the reading also ends once the body sends nothing for AI_ERROR_BODY_STALL_MS
// (as the host's does), so an error body that never ends still fails at once.
const AI_ERROR_HEAD_CHARS = 500;
const AI_ERROR_BODY_STALL_MS = 2000;

async function aiBrowserPost(prep, stream) {
  const response = await fetch(prep.endpoint, {
    method: 'POST',
    headers: aiBrowserHeaders(prep, stream),
    body: JSON.stringify(aiRequestBody(prep, stream))
  });
  if (!response.ok) {
    const body = await aiErrorHead(response);
    throw new Error('HTTP ' + response.status + ': ' + cutText(body, AI_ERROR_HEAD_CHARS));
  }
  return response;
}

// The beginning of an error body: what came until AI_ERROR_HEAD_CHARS characters are in, the
// body ends, breaks or stalls; the rest is let go.
async function aiErrorHead(response) {
  if (!response.body || typeof response.body.getReader !== 'function') {
    try { return await response.text(); } catch (error) { return ''; }
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let text = '';
  try {
    while (text.length < AI_ERROR_HEAD_CHARS) {
      const step = await withTimeout(reader.read(), AI_ERROR_BODY_STALL_MS);
      if (step.done) break;
      text += decoder.decode(step.value, { stream: true });
    }
  } catch (error) {
    // A body that breaks or stalls shows what came of it.
  }
  if (text.length < AI_ERROR_HEAD_CHARS) text += decoder.decode();
  Promise.resolve(reader.cancel()).catch(() => {});
  return text;
}

function parseAIDocument(text) {
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new Error('返回内容不是 JSON：' + cutText(text, 300));
  }
}

/** One reply document of the service (the connection test is its caller). */
async function aiRequest(list, options = {}) {
  const prep = prepareAIRequest(list, options, 420);
  if (isDesktopRuntime()) return invokeHost('ai_request', hostAIArgs(prep));
  const response = await aiBrowserPost(prep, false);
  return parseAIDocument(await response.text());
}

function aiStreamRequestId() {
  let tail = '';
  while (tail.length < 6) tail += randomBase36(6 - tail.length);
  return 'ai-' + nowMs() + '-' + tail;
}

/**
 * Streams one reply: `onDelta` gets each piece of text as it arrives; resolves with the whole
 * text. In the desktop the host streams it as "mirvo://ai-stream" events of this call's id,
 * listened to from before the command starts until after it settles.
 */
async function aiRequestStream(list, options = {}, onDelta) {
  const deliver = typeof onDelta === 'function' ? onDelta
    : options && typeof options.onDelta === 'function' ? options.onDelta : () => {};
  const prep = prepareAIRequest(list, options, 1600);
  if (!isDesktopRuntime()) return aiBrowserStream(prep, deliver);
  const requestId = aiStreamRequestId();
  const bridge = desktopBridge();
  let open = true;
  let unlisten = null;
  if (bridge && typeof bridge.listen === 'function') {
    try {
      unlisten = await bridge.listen(AI_STREAM_EVENT, (event) => {
        const payload = event && event.payload;
        if (!open || !payload || payload.requestId !== requestId) return;
        if (typeof payload.delta === 'string' && payload.delta) deliver(payload.delta);
      });
    } catch (error) {
      console.warn('Mirvo: could not listen to AI stream', error);
    }
  }
  try {
    const result = await invokeHost('ai_request_stream', { requestId, ...hostAIArgs(prep) });
    const text = typeof result === 'string' ? result.trim() : '';
    if (!text) throw new Error('AI 返回了空内容');
    return text;
  } finally {
    open = false;
    if (typeof unlisten === 'function') {
      try { await unlisten(); } catch (error) { /* the listener is gone either way */ }
    }
  }
}

// The most reply text one call takes in, counted in UTF-8 bytes as the host counts it, and
// the host's own sentence for a reply stopped there. What the body may hold besides the reply
// (a line not yet ended, the body kept for the whole-document fallback) is bounded as well.
const AI_REPLY_MAX_BYTES = 1024 * 1024;
const AI_BODY_MAX_BYTES = 8 * AI_REPLY_MAX_BYTES;
const AI_REPLY_TOO_LONG = '回复太长，已停止接收';

/** The longest beginning of `text` of at most `room` UTF-8 bytes, of whole characters. */
function utf8Head(text, room) {
  let used = 0;
  let end = 0;
  while (end < text.length) {
    const code = text.charCodeAt(end);
    const pair = code >= 0xd800 && code <= 0xdbff && isLowSurrogate(text.charCodeAt(end + 1));
    const size = code < 0x80 ? 1 : code < 0x800 ? 2 : pair ? 4 : 3;
    if (used + size > room) break;
    used += size;
    end += pair ? 2 : 1;
  }
  return text.slice(0, end);
}

/**
 * Counts a reply against AI_REPLY_MAX_BYTES: `take(piece)` answers the part of the piece that
 * fits (all of it until the limit) and sets `over` once some of it did not.
 */
function createReplyLimit() {
  let used = 0;
  const limit = {
    over: false,
    take(piece) {
      const size = utf8Bytes(piece);
      if (!limit.over && used + size <= AI_REPLY_MAX_BYTES) {
        used += size;
        return piece;
      }
      const part = limit.over ? '' : utf8Head(piece, AI_REPLY_MAX_BYTES - used);
      used += utf8Bytes(part);
      limit.over = true;
      return part;
    }
  };
  return limit;
}

// The browser's own reading of a streamed reply: server-sent events split into lines on the
// decoded text (a character cut across chunks is decoded whole), or one JSON document. It
// stops where the host stops: the reply past AI_REPLY_MAX_BYTES, or a body past
// AI_BODY_MAX_BYTES, ends the reading with the part that fits delivered and AI_REPLY_TOO_LONG.
async function aiBrowserStream(prep, deliver) {
  const response = await aiBrowserPost(prep, true);
  const type = String(response.headers.get('content-type') || '').toLowerCase();
  const limit = createReplyLimit();
  let reply = '';
  // Delivers what fits of a piece; past the limit the call fails with the part kept.
  const add = (piece) => {
    const part = limit.take(piece);
    if (part) {
      reply += part;
      deliver(part);
    }
  };
  const tooLong = () => new Error(AI_REPLY_TOO_LONG);
  if (!response.body || typeof response.body.getReader !== 'function' || !type.includes('text/event-stream')) {
    const doc = parseAIDocument(await boundedBodyText(response));
    const text = extractAIContent(doc).trim();
    if (!text) throw new Error(describeEmptyAIResponse(doc));
    add(text);
    if (limit.over) throw tooLong();
    return text;
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let raw = '';
  let rawBytes = 0;
  let buffer = '';
  const handleLine = (line) => {
    const clean = line.endsWith('\r') ? line.slice(0, -1) : line;
    if (!clean.startsWith('data:')) return;
    const rest = clean.slice(5).trim();
    if (!rest || rest === '[DONE]') return;
    let event;
    try { event = JSON.parse(rest); } catch (error) { return; }
    const piece = extractAIStreamDelta(prep.protocol, event);
    if (piece) add(piece);
  };
  const take = (text) => {
    buffer += text;
    let cut = buffer.indexOf('\n');
    while (cut >= 0 && !limit.over) {
      const line = buffer.slice(0, cut);
      buffer = buffer.slice(cut + 1);
      handleLine(line);
      cut = buffer.indexOf('\n');
    }
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    rawBytes += value.byteLength;
    if (rawBytes > AI_BODY_MAX_BYTES) limit.over = true;
    else {
      const text = decoder.decode(value, { stream: true });
      raw += text;
      take(text);
    }
    if (limit.over) {
      Promise.resolve(reader.cancel()).catch(() => {});
      throw tooLong();
    }
  }
  take(decoder.decode());
  if (buffer.trim()) handleLine(buffer);
  if (!reply.trim()) {
    let doc;
    try { doc = JSON.parse(raw); } catch (error) { doc = undefined; }
    const text = doc === undefined ? '' : extractAIContent(doc).trim();
    if (text) add(text);
  }
  if (limit.over) throw tooLong();
  if (!reply.trim()) throw new Error('SSE 流式响应没有正文');
  return reply;
}

// The text of a body that is not a stream, read up to AI_BODY_MAX_BYTES.
async function boundedBodyText(response) {
  if (!response.body || typeof response.body.getReader !== 'function') return response.text();
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let text = '';
  let bytes = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    bytes += value.byteLength;
    if (bytes > AI_BODY_MAX_BYTES) {
      Promise.resolve(reader.cancel()).catch(() => {});
      throw new Error(AI_REPLY_TOO_LONG);
    }
    text += decoder.decode(value, { stream: true });
  }
  return text + decoder.decode();
}

// A streamed reply kept in bounded memory, however long it runs: the first `headMax`
// characters after leading white space (what a stored line can hold), and the newest
// characters past them for the live view, at least `tailMax` of them and never twice as
// many. What lies between is counted, not kept.
const STREAM_GAP_TEXT = '\n……\n';

function createStreamKeeper(headMax, tailMax) {
  return { headMax, tailMax, head: '', headFull: false, tail: '', tailTotal: 0, tailHasText: false };
}

/** Takes one piece; the cost depends on the piece only. */
function keepStreamPiece(keeper, piece) {
  let rest = typeof piece === 'string' ? piece : '';
  if (!keeper.headFull) {
    const joined = keeper.head ? keeper.head + rest : rest.trimStart();
    keeper.head = cutText(joined, keeper.headMax);
    rest = joined.slice(keeper.head.length);
    // A character cut at the bound goes on in the tail, so the head never grows again.
    if (rest) keeper.headFull = true;
  }
  if (!rest) return;
  if (!keeper.tailHasText && /\S/.test(rest)) keeper.tailHasText = true;
  keeper.tail += rest;
  keeper.tailTotal += rest.length;
  if (keeper.tail.length > 2 * keeper.tailMax) keeper.tail = streamTailEnd(keeper, keeper.tailMax);
}

/** The whole reply trimmed and cut to `headMax`, as storing it would give. */
function streamKeeperStoredText(keeper) {
  return keeper.tailHasText ? keeper.head : keeper.head.trimEnd();
}

/** The text of the live view: the head, then the newest `tailMax` characters, with a gap mark
 *  between them once characters in between were let go. */
function streamKeeperShownText(keeper) {
  const tail = streamTailEnd(keeper, keeper.tailMax);
  return keeper.head + (keeper.tailTotal > tail.length ? STREAM_GAP_TEXT : '') + tail;
}

// Whether a text cut just before this code unit would split a surrogate pair.
function isLowSurrogate(code) {
  return code >= 0xdc00 && code <= 0xdfff;
}

// The last `count` characters of the tail, not starting inside a surrogate pair.
function streamTailEnd(keeper, count) {
  const start = Math.max(0, keeper.tail.length - count);
  return keeper.tail.slice(isLowSurrogate(keeper.tail.charCodeAt(start)) ? start + 1 : start);
}

/** Fills `box` with the keeper's text as three text nodes (head, gap mark, tail) that later
 *  frames extend. */
function createStreamView(box, keeper) {
  const tailText = streamTailEnd(keeper, keeper.tailMax);
  const view = {
    box,
    head: document.createTextNode(keeper.head),
    gap: document.createTextNode(keeper.tailTotal > tailText.length ? STREAM_GAP_TEXT : ''),
    tail: document.createTextNode(tailText),
    headShown: keeper.head.length,
    tailShown: keeper.tailTotal
  };
  box.replaceChildren(view.head, view.gap, view.tail);
  return view;
}

/** Whether the view's nodes still stand in `box` (a rebuild or a plain write replaces them). */
function streamViewStands(view, box) {
  return !!view && !!box && view.box === box && view.tail.parentNode === box;
}

/** Draws what arrived since the last draw: the head's new characters and the tail's new end
 *  are appended; the tail lets go of its oldest characters past `tailMax`. Nothing shown is
 *  compared or written again, so a frame costs what arrived in it (at most `tailMax`). */
function drawStreamView(view, keeper) {
  if (keeper.head.length > view.headShown) {
    view.head.appendData(keeper.head.slice(view.headShown));
    view.headShown = keeper.head.length;
  }
  const fresh = keeper.tailTotal - view.tailShown;
  if (fresh <= 0) return;
  view.tailShown = keeper.tailTotal;
  const tail = view.tail;
  if (fresh >= keeper.tailMax) {
    tail.data = streamTailEnd(keeper, keeper.tailMax);
  } else {
    tail.appendData(keeper.tail.slice(-fresh));
    let over = tail.length - keeper.tailMax;
    if (over > 0) {
      if (isLowSurrogate(tail.substringData(over, 1).charCodeAt(0))) over += 1;
      tail.deleteData(0, over);
    }
  }
  if (!view.gap.length && keeper.tailTotal > tail.length) view.gap.data = STREAM_GAP_TEXT;
}

function isAIObject(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

// Content parts: a text counts as itself, an object by its text member.
function joinAIParts(parts) {
  return parts.map((part) => (typeof part === 'string' ? part
    : isAIObject(part) && typeof part.text === 'string' ? part.text : '')).join('');
}

function firstAIChoice(doc) {
  const choice = isAIObject(doc) && Array.isArray(doc.choices) ? doc.choices[0] : null;
  return isAIObject(choice) ? choice : null;
}

/** The reply text of a whole reply document, or the empty text. */
function extractAIContent(doc) {
  if (!isAIObject(doc)) return '';
  const choice = firstAIChoice(doc);
  if (choice && isAIObject(choice.message)) {
    const content = choice.message.content;
    if (typeof content === 'string') return content;
    if (Array.isArray(content)) return joinAIParts(content).trim();
  }
  if (choice && typeof choice.text === 'string') return choice.text;
  if (typeof doc.output_text === 'string') return doc.output_text;
  if (typeof doc.content === 'string') return doc.content;
  if (Array.isArray(doc.content)) return joinAIParts(doc.content).trim();
  if (typeof doc.response === 'string') return doc.response;
  return '';
}

/** The text piece of one parsed stream event, or the empty text. */
function extractAIStreamDelta(protocol, event) {
  if (!isAIObject(event)) return '';
  if (aiProtocolOf(protocol) === 'anthropic') {
    return isAIObject(event.delta) && typeof event.delta.text === 'string' ? event.delta.text : '';
  }
  const choice = firstAIChoice(event);
  if (!choice) return '';
  const delta = isAIObject(choice.delta) ? choice.delta : null;
  if (delta && typeof delta.content === 'string') return delta.content;
  if (delta && Array.isArray(delta.content)) return joinAIParts(delta.content);
  if (typeof choice.text === 'string') return choice.text;
  if (isAIObject(choice.message) && typeof choice.message.content === 'string') return choice.message.content;
  return '';
}

/** Why a reply document carried no text, in one sentence. */
function describeEmptyAIResponse(doc) {
  const choice = firstAIChoice(doc);
  const finish = choice && typeof choice.finish_reason === 'string' ? choice.finish_reason : '';
  const reasoning = choice && isAIObject(choice.message) && typeof choice.message.reasoning_content === 'string'
    ? choice.message.reasoning_content.trim() : '';
  if (reasoning && finish === 'length') return '模型把输出额度用在思考上，正文还没开始（finish_reason=length）。';
  if (finish === 'length') return '模型达到最大输出长度，没有生成正文（finish_reason=length）。';
  if (reasoning) return '模型只返回了思考内容，没有返回正文。';
  if (isAIObject(doc) && Object.prototype.hasOwnProperty.call(doc, 'error')) {
    const error = doc.error;
    const text = typeof error === 'string' ? error
      : isAIObject(error) && typeof error.message === 'string' ? error.message : '';
    return '接口返回错误：' + cutText(text || '未知错误', 180);
  }
  return '接口返回的 JSON 中没有可读取的正文。';
}

/** One sentence for the user about a failed call (an error object or the host's text). */
function friendlyAIError(error) {
  let raw = '';
  if (error && typeof error === 'object' && error.message !== undefined && error.message !== null) raw = String(error.message);
  if (!raw && error !== undefined && error !== null) raw = String(error);
  if (!raw) raw = '未知错误';
  if (raw === 'missing_api_key') return '先填 API Key。';
  if (raw === 'missing_messages') return '没有可发送的消息。';
  if (AI_NETWORK_PATTERN.test(raw)) return AI_NETWORK_SENTENCE;
  if (/builder error/i.test(raw)) return '接口地址格式不对。只填 https:// 开头的地址，不要带 POST 等方法名。';
  if (AI_HOST_NETWORK_PATTERN.test(raw)) return AI_NETWORK_SENTENCE;
  for (const [pattern, sentence] of AI_STATUS_SENTENCES) {
    if (pattern.test(raw)) return sentence;
  }
  if (/返回内容不是 JSON/i.test(raw)) return raw;
  return cutText(raw, 300);
}

function pageEl(id) {
  return (dom && dom[id]) || document.getElementById(id);
}

/** Protocol select, placeholders and protocol note of the settings card. */
function updateAINote() {
  if (!S) return;
  const protocol = currentAIProtocol();
  const endpoint = defaultAIEndpoint(protocol);
  const select = pageEl('aiProtocol');
  if (select) select.value = protocol;
  const endpointInput = pageEl('aiEndpointInput');
  if (endpointInput) endpointInput.placeholder = endpoint;
  const modelInput = pageEl('aiModelInput');
  if (modelInput) modelInput.placeholder = defaultAIModel(protocol);
  const note = pageEl('aiProtocolNote');
  if (!note) return;
  note.textContent = protocol === 'anthropic'
    ? 'Anthropic：默认地址 ' + endpoint + '；请求头使用 x-api-key 与 anthropic-version: 2023-06-01；system 单独放在 system 字段，消息体读取 content[].text。'
    : 'OpenAI 兼容：默认地址 ' + endpoint + '；请求头使用 Authorization: Bearer；system 作为一条 system 消息，读取 choices[0].message.content。';
}

function writableAISettings() {
  if (!S.settings || typeof S.settings !== 'object') S.settings = {};
  if (!isAIObject(S.settings.ai)) S.settings.ai = {};
  return S.settings.ai;
}

function refreshAISettingsFields() {
  runPart('syncSettingsUI', syncSettingsUI);
}

/**
 * Follows a newly stored settings.ai.protocol (the settings sheet calls it before it saves):
 * the other protocol's default model and address give way to this one's.
 */
function applyAiProtocolSwitch(stored) {
  if (!S) return;
  const ai = writableAISettings();
  const protocol = aiProtocolOf(stored === undefined ? ai.protocol : stored);
  const other = protocol === 'anthropic' ? 'openai' : 'anthropic';
  if (ai.model === defaultAIModel(other)) ai.model = defaultAIModel(protocol);
  if (!ai.endpoint || ai.endpoint === defaultAIEndpoint(other)) ai.endpoint = '';
  refreshAISettingsFields();
}

/** The settings card's "测试连接": one tiny request; on success the completed settings are kept. */
async function testAiConnection() {
  const result = pageEl('aiTestResult');
  if (!result) return;
  const protocol = currentAIProtocol();
  const endpoint = normalizeAIEndpoint(protocol, aiSettings().endpoint);
  const button = pageEl('testAiBtn');
  if (button) button.disabled = true;
  result.textContent = '正在连接…';
  try {
    const doc = await aiRequest([{ role: 'user', content: '只回复一个词：在' }], { maxTokens: 512, temperature: 0 });
    const text = extractAIContent(doc).trim();
    const model = aiText(aiSettings().model).trim() || defaultAIModel(protocol);
    const ai = writableAISettings();
    ai.protocol = protocol;
    ai.endpoint = endpoint;
    ai.model = model;
    saveState();
    refreshAISettingsFields();
    if (!text) {
      result.textContent = '接口可达，但没有返回正文：' + describeEmptyAIResponse(doc);
      toast('接口可达，但没有返回正文。', 'bell', 'alert');
    } else {
      const message = '连接成功，我是 ' + model + ' 模型。';
      result.textContent = message;
      toast(message, 'check', 'success');
    }
  } catch (error) {
    result.textContent = friendlyAIError(error);
    toast('连接失败，看看下面的原因。', 'bell', 'alert');
  } finally {
    if (button) button.disabled = false;
  }
}
