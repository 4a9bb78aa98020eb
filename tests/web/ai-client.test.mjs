// The page's model-service client with the fake bridge: address completion, message split,
// the streamed desktop call and its event subscription, reply extraction, failure sentences,
// the protocol switch and the connection test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reject } from './harness.mjs';
import { openMain, openQuiet, storedState } from './main-helpers.mjs';

const OPENAI = 'https://api.openai.com/v1/chat/completions';
const ANTHROPIC = 'https://api.anthropic.com/v1/messages';

// A stored document whose model settings are `ai`.
function withAI(ai) {
  return { version: 2, settings: { ai: { enabled: true, protocol: 'openai', endpoint: '', model: 'gpt-4o-mini', apiKey: '', ...ai } } };
}

test('normalizeAIEndpoint completes addresses per protocol and writes the scheme in lower case', async (t) => {
  const h = await openQuiet(t);
  const cases = [
    ['openai', '', OPENAI],
    ['anthropic', '   ', ANTHROPIC],
    ['openai', '"\'`', OPENAI],
    ['anthropic', 'post "` "', ANTHROPIC],
    ['openai', 'POST `https://api.example.com/v1`', 'https://api.example.com/v1/chat/completions'],
    ['openai', 'post   \'api.example.com/v1/\'', 'https://api.example.com/v1/chat/completions'],
    ['anthropic', 'post   \'api.example.com/v1/\'', 'https://api.example.com/v1/messages'],
    ['openai', 'api.example.com', 'https://api.example.com/v1/chat/completions'],
    ['openai', 'http://127.0.0.1:8080', 'http://127.0.0.1:8080/v1/chat/completions'],
    ['openai', 'HTTP://Host.Example/V1', 'http://Host.Example/V1/chat/completions'],
    ['anthropic', 'HttpS://Host.Example', 'https://Host.Example/v1/messages'],
    ['openai', 'host.example/v2', 'https://host.example/v2/chat/completions'],
    ['anthropic', 'host.example/v2', 'https://host.example/v2/messages'],
    ['openai', 'host.example/openai/responses', 'https://host.example/openai/responses'],
    ['openai', 'host.example/x/chat/completions///', 'https://host.example/x/chat/completions'],
    ['anthropic', 'https://host.example/proxy/Messages/', 'https://host.example/proxy/Messages'],
    ['openai', '模型.中国/v1', 'https://模型.中国/v1/chat/completions'],
    ['openai', 'GET\thost.example', 'https://host.example/v1/chat/completions'],
    ['openai', 'GETX host.example', 'https://GETX host.example/v1/chat/completions'],
  ];
  const got = await h.page.evaluate((list) => list.map(([p, raw]) => normalizeAIEndpoint(p, raw)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  assert.deepEqual(await h.page.evaluate(() => [defaultAIEndpoint('anthropic'), defaultAIEndpoint('x'),
    defaultAIModel('anthropic'), defaultAIModel('')]), [ANTHROPIC, OPENAI, 'claude-3-5-sonnet-latest', 'gpt-4o-mini']);
});

test('splitAIMessages joins system prompts and keeps the chat; nothing to send fails before any call', async (t) => {
  const h = await openMain(t, { bridge: true, state: withAI({}) });
  const split = await h.page.evaluate(() => splitAIMessages([
    { role: 'system', content: '甲' }, { role: 'user', content: '你好' }, { role: 'system', content: '' },
    { role: 'assistant', content: '在' }, { role: 'tool', content: '乙' }, { role: 'system', content: '丙' },
    { role: 'user', content: '   ' }, null, 'text',
  ]));
  assert.deepEqual(split, {
    system: '甲\n\n丙',
    messages: [{ role: 'user', content: '你好' }, { role: 'assistant', content: '在' }, { role: 'user', content: '乙' }],
  });
  assert.deepEqual(await h.page.evaluate(() => splitAIMessages({ role: 'user', content: 'x' })), { system: '', messages: [] });
  const failures = await h.page.evaluate(async () => {
    const out = [];
    for (const call of [
      () => aiRequestStream([{ role: 'system', content: '只有系统' }], {}, () => {}),
      () => aiRequestStream([{ role: 'user', content: '' }]),
      () => aiRequest([{ role: 'system', content: 'x' }]),
    ]) {
      try { await call(); out.push('resolved'); } catch (e) { out.push([e.message, friendlyAIError(e)]); }
    }
    return out;
  });
  assert.deepEqual(failures, Array(3).fill(['missing_messages', '没有可发送的消息。']));
  assert.deepEqual(h.invocations.filter((i) => i.command.startsWith('ai_')), []);
  assert.equal(await h.listenerCount('mirvo://ai-stream'), 0);
});

test('a streamed desktop call passes only its own non-empty pieces and always ends its subscription', async (t) => {
  let h;
  let answer = () => 'unused';
  const seenListeners = [];
  h = await openMain(t, {
    bridge: true,
    state: withAI({ endpoint: 'HTTPS://Proxy.Example/v1', model: '  ', apiKey: 'sk-test' }),
    commands: {
      ai_request_stream: async (args) => {
        seenListeners.push(await h.listenerCount('mirvo://ai-stream'));
        for (const payload of [
          { requestId: args.requestId, delta: '你' },
          { requestId: 'ai-other', delta: '别人的' },
          { requestId: args.requestId, delta: '' },
          { requestId: args.requestId, delta: 7 },
          { requestId: args.requestId, delta: '好' },
        ]) await h.emitHost('mirvo://ai-stream', payload);
        return answer(args);
      },
    },
  });
  const run = (options) => h.page.evaluate(async (opts) => {
    const pieces = [];
    try {
      const text = await aiRequestStream([{ role: 'system', content: '系统' }, { role: 'user', content: '嗨' }], opts, (d) => pieces.push(d));
      return { text, pieces };
    } catch (e) { return { error: String(e && e.message !== undefined ? e.message : e), pieces }; }
  }, options);

  answer = () => '  你好\n';
  assert.deepEqual(await run({ maxTokens: 3000, temperature: 0.75 }), { text: '你好', pieces: ['你', '好'] });
  const args = h.invocations.find((i) => i.command === 'ai_request_stream').args;
  assert.match(args.requestId, /^ai-\d+-[0-9a-z]{6}$/);
  assert.deepEqual({ ...args, requestId: undefined }, {
    requestId: undefined, protocol: 'openai', endpoint: 'https://Proxy.Example/v1/chat/completions', apiKey: 'sk-test',
    model: 'gpt-4o-mini', messages: [{ role: 'user', content: '嗨' }], system: '系统', maxTokens: 3000, temperature: 0.75,
  });
  assert.equal(await h.listenerCount('mirvo://ai-stream'), 0, 'unsubscribed after success');

  answer = () => '   ';
  assert.deepEqual(await run({}), { error: 'AI 返回了空内容', pieces: ['你', '好'] });
  assert.equal(await h.listenerCount('mirvo://ai-stream'), 0, 'unsubscribed after a blank reply');

  answer = () => reject('HTTP 401: {"error":"bad key"}');
  assert.deepEqual(await run({ maxTokens: 0, temperature: 9 }), { error: 'HTTP 401: {"error":"bad key"}', pieces: ['你', '好'] });
  assert.equal(await h.listenerCount('mirvo://ai-stream'), 0, 'unsubscribed after a failure');
  assert.deepEqual(seenListeners, [1, 1, 1], 'subscribed before the command started');

  const calls = h.invocations.filter((i) => i.command === 'ai_request_stream').map((i) => [i.args.maxTokens, i.args.temperature]);
  assert.deepEqual(calls, [[3000, 0.75], [1600, 0.7], [1600, 2]]);
  assert.equal(new Set(h.invocations.map((i) => i.args.requestId).filter(Boolean)).size, 3, 'a new id per call');
});

test('extractAIContent, extractAIStreamDelta and describeEmptyAIResponse tables', async (t) => {
  const h = await openQuiet(t);
  const content = [
    [null, ''],
    [{ choices: [{ message: { content: ' 在 ' } }] }, ' 在 '],
    [{ choices: [{ message: { content: '' } }], output_text: 'x' }, ''],
    [{ choices: [{ message: { content: [' a', { text: 'b ' }, { type: 'image' }, 3] } }] }, 'ab'],
    [{ choices: [{ message: { content: null }, text: 'legacy' }] }, 'legacy'],
    [{ output_text: 'out' }, 'out'],
    [{ content: 'plain' }, 'plain'],
    [{ content: [{ type: 'text', text: ' 你' }, { type: 'text', text: '好 ' }] }, '你好'],
    [{ response: 'ollama' }, 'ollama'],
    [{ error: { message: 'x' } }, ''],
  ];
  assert.deepEqual(await h.page.evaluate((list) => list.map(([d]) => extractAIContent(d)), content), content.map((c) => c[1]));
  const deltas = [
    ['anthropic', { type: 'content_block_delta', delta: { type: 'text_delta', text: '片' } }, '片'],
    ['anthropic', { type: 'content_block_start', content_block: { type: 'text', text: '' } }, ''],
    ['anthropic', { type: 'message_delta', delta: { stop_reason: 'end_turn' } }, ''],
    ['openai', { choices: [{ delta: { role: 'assistant' } }] }, ''],
    ['openai', { choices: [{ delta: { content: ' 段' } }] }, ' 段'],
    ['openai', { choices: [{ delta: { content: ['一', { text: '二' }, {}] } }] }, '一二'],
    ['openai', { choices: [{ text: '旧' }] }, '旧'],
    ['openai', { choices: [{ message: { content: '整' } }] }, '整'],
    ['openai', { error: { message: 'x' } }, ''],
  ];
  assert.deepEqual(await h.page.evaluate((list) => list.map(([p, e]) => extractAIStreamDelta(p, e)), deltas), deltas.map((d) => d[2]));
  const empty = [
    [{ choices: [{ finish_reason: 'length', message: { content: '', reasoning_content: ' 想 ' } }] }, '模型把输出额度用在思考上，正文还没开始（finish_reason=length）。'],
    [{ choices: [{ finish_reason: 'length', message: { content: '' } }] }, '模型达到最大输出长度，没有生成正文（finish_reason=length）。'],
    [{ choices: [{ finish_reason: 'stop', message: { reasoning_content: '想' } }] }, '模型只返回了思考内容，没有返回正文。'],
    [{ error: 'x'.repeat(200) }, '接口返回错误：' + 'x'.repeat(180)],
    [{ error: { message: '额度用完' } }, '接口返回错误：额度用完'],
    [{ error: null }, '接口返回错误：未知错误'],
    [{ choices: [] }, '接口返回的 JSON 中没有可读取的正文。'],
  ];
  assert.deepEqual(await h.page.evaluate((list) => list.map(([d]) => describeEmptyAIResponse(d)), empty), empty.map((e) => e[1]));
});

test('friendlyAIError turns every failure into one sentence, tested in order', async (t) => {
  const h = await openQuiet(t);
  const long = '某'.repeat(320);
  const cases = [
    ['missing_api_key', '先填 API Key。'],
    ['missing_messages', '没有可发送的消息。'],
    [' missing_api_key', ' missing_api_key'],
    ['TypeError: Failed to fetch', '暂时连不上这个接口，检查网络和接口地址后再试。'],
    ['HTTP 401: blocked by CORS policy', '暂时连不上这个接口，检查网络和接口地址后再试。'],
    ['net::ERR_CONNECTION_REFUSED', '暂时连不上这个接口，检查网络和接口地址后再试。'],
    ['网络不可达：builder error: relative URL', '接口地址格式不对。只填 https:// 开头的地址，不要带 POST 等方法名。'],
    // The desktop host's texts of a failed exchange (host/src/http_client.cpp, curl's own words).
    ['网络不可达：Couldn\'t connect to server (Failed to connect to 127.0.0.1 port 9: Connection refused)', '暂时连不上这个接口，检查网络和接口地址后再试。'],
    ['网络不可达：Couldn\'t resolve host name (Could not resolve host: api.example.invalid)', '暂时连不上这个接口，检查网络和接口地址后再试。'],
    ['网络不可达：Couldn\'t connect to server (Failed to connect to 10.255.255.1 port 443: Network is unreachable)', '暂时连不上这个接口，检查网络和接口地址后再试。'],
    ['网络不可达：Timeout was reached (Connection timed out after 120001 milliseconds)', '暂时连不上这个接口，检查网络和接口地址后再试。'],
    ['读取流式响应失败：Timeout was reached (Operation timed out after 180000 milliseconds with 42 bytes received)', '暂时连不上这个接口，检查网络和接口地址后再试。'],
    ['读取响应失败：Timeout was reached (Operation timed out after 120000 milliseconds with 9 bytes received)', '暂时连不上这个接口，检查网络和接口地址后再试。'],
    ['网络不可达：builder error: Unsupported protocol (Protocol "ftp" not supported)', '接口地址格式不对。只填 https:// 开头的地址，不要带 POST 等方法名。'],
    ['读取流式响应失败：回复太长，已停止接收', '读取流式响应失败：回复太长，已停止接收'],
    ['回复太长，已停止接收', '回复太长，已停止接收'],
    ['HTTP 504: upstream Timeout was reached', '服务端暂时没有响应，稍后再试。'],
    ['HTTP 400: bad', '400：请求参数不符合当前协议，检查协议、模型和接口地址。'],
    ['HTTP 401: ', '401：Key 无效或没有权限。'],
    ['http401', '401：Key 无效或没有权限。'],
    ['HTTP 403: no', '403：这个 Key 没有该模型的访问权限。'],
    ['HTTP 404: ', '404：接口地址不对，检查协议和地址后再试。'],
    ['HTTP 429: slow down', '429：请求太频繁或额度不足，稍后再试。'],
    ['HTTP 502: gateway', '服务端暂时没有响应，稍后再试。'],
    ['返回内容不是 JSON：' + long, '返回内容不是 JSON：' + long],
    [long, '某'.repeat(300)],
  ];
  const got = await h.page.evaluate((list) => list.map(([raw]) => friendlyAIError(new Error(raw))), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
  assert.deepEqual(await h.page.evaluate(() => [friendlyAIError('HTTP 401: x'), friendlyAIError(null), friendlyAIError(''), friendlyAIError({})]),
    ['401：Key 无效或没有权限。', '未知错误', '未知错误', '[object Object]']);
});

test('the protocol switch trades the other protocol\'s defaults only', async (t) => {
  const h = await openQuiet(t);
  const cases = [
    [{ protocol: 'anthropic', model: 'gpt-4o-mini', endpoint: OPENAI }, { model: 'claude-3-5-sonnet-latest', endpoint: '' }],
    [{ protocol: 'anthropic', model: 'my-model', endpoint: 'https://proxy.example/v1' }, { model: 'my-model', endpoint: 'https://proxy.example/v1' }],
    [{ protocol: 'openai', model: 'claude-3-5-sonnet-latest', endpoint: ANTHROPIC }, { model: 'gpt-4o-mini', endpoint: '' }],
    [{ protocol: 'openai', model: 'gpt-4o-mini', endpoint: OPENAI }, { model: 'gpt-4o-mini', endpoint: OPENAI }],
    [{ protocol: 'weird', model: 'claude-3-5-sonnet-latest', endpoint: '' }, { model: 'gpt-4o-mini', endpoint: '' }],
  ];
  const got = await h.page.evaluate((list) => list.map(([ai]) => {
    Object.assign(S.settings.ai, ai);
    applyAiProtocolSwitch();
    return { model: S.settings.ai.model, endpoint: S.settings.ai.endpoint };
  }), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test('connection test: success stores the completed settings, a failure leaves them alone', async (t) => {
  let answer = null;
  const h = await openMain(t, {
    bridge: true,
    state: withAI({ protocol: 'anthropic', endpoint: '', model: '', apiKey: 'k' }),
    commands: { ai_request: () => answer },
  });
  const { page } = h;
  await page.clock.pauseAt(Date.parse('2026-03-10T10:00:10+08:00'));
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.innerHTML = '<button id="testAiBtn">测试连接</button><p id="aiTestResult">Key 只保存在本地。</p>';
    document.body.appendChild(box);
    hideBubble();
  });
  const runTest = () => page.evaluate(async () => {
    const pending = testAiConnection();
    const during = [document.getElementById('aiTestResult').textContent, document.getElementById('testAiBtn').disabled];
    await pending;
    const toasts = [...document.querySelectorAll('#toastStack .toast')].map((e) => [e.textContent, e.className, e.querySelector('use').getAttribute('href')]);
    document.getElementById('toastStack').textContent = '';
    return { during, result: document.getElementById('aiTestResult').textContent, disabled: document.getElementById('testAiBtn').disabled, toasts };
  });

  answer = reject('HTTP 401: ');
  const failed = await runTest();
  assert.deepEqual(failed, {
    during: ['正在连接…', true], result: '401：Key 无效或没有权限。', disabled: false,
    toasts: [['连接失败，看看下面的原因。', 'toast is-alert', '#i-bell']],
  });
  // The key itself went to the (fake) keyring: stored empty, kept in memory.
  assert.deepEqual((await storedState(page)).settings.ai, { enabled: true, protocol: 'anthropic', endpoint: '', model: 'claude-3-5-sonnet-latest', apiKey: '' });
  assert.equal(await page.evaluate(() => S.settings.ai.apiKey), 'k');
  const sent = h.invocations.find((i) => i.command === 'ai_request').args;
  assert.deepEqual(sent, {
    protocol: 'anthropic', endpoint: ANTHROPIC, apiKey: 'k', model: 'claude-3-5-sonnet-latest',
    messages: [{ role: 'user', content: '只回复一个词：在' }], system: '', maxTokens: 512, temperature: 0,
  });

  answer = { content: [{ type: 'text', text: '在' }] };
  const ok = await runTest();
  assert.equal(ok.result, '连接成功，我是 claude-3-5-sonnet-latest 模型。');
  assert.deepEqual(ok.toasts, [['连接成功，我是 claude-3-5-sonnet-latest 模型。', 'toast is-success', '#i-check']]);
  assert.deepEqual((await storedState(page)).settings.ai, { enabled: true, protocol: 'anthropic', endpoint: ANTHROPIC, model: 'claude-3-5-sonnet-latest', apiKey: '' });
  assert.equal(await page.evaluate(() => S.settings.ai.apiKey), 'k');

  answer = { choices: [{ finish_reason: 'length', message: { content: '' } }] };
  const empty = await runTest();
  assert.equal(empty.result, '接口可达，但没有返回正文：模型达到最大输出长度，没有生成正文（finish_reason=length）。');
  assert.deepEqual(empty.toasts, [['接口可达，但没有返回正文。', 'toast is-alert', '#i-bell']]);
});

test('updateAINote follows the effective protocol', async (t) => {
  const h = await openQuiet(t);
  const seen = await h.page.evaluate(() => {
    const box = document.createElement('div');
    box.innerHTML = '<select id="aiProtocol"><option value="openai">OpenAI 兼容</option><option value="anthropic">Anthropic</option></select>'
      + '<input id="aiModelInput"><input id="aiEndpointInput"><p id="aiProtocolNote"></p>';
    document.body.appendChild(box);
    const read = () => [document.getElementById('aiProtocol').value, document.getElementById('aiEndpointInput').placeholder,
      document.getElementById('aiModelInput').placeholder, document.getElementById('aiProtocolNote').textContent];
    S.settings.ai.protocol = 'anthropic';
    updateAINote();
    const a = read();
    S.settings.ai.protocol = 'Anthropic';
    updateAINote();
    return [a, read()];
  });
  assert.deepEqual(seen[0], ['anthropic', ANTHROPIC, 'claude-3-5-sonnet-latest',
    'Anthropic：默认地址 ' + ANTHROPIC + '；请求头使用 x-api-key 与 anthropic-version: 2023-06-01；system 单独放在 system 字段，消息体读取 content[].text。']);
  assert.deepEqual(seen[1], ['openai', OPENAI, 'gpt-4o-mini',
    'OpenAI 兼容：默认地址 ' + OPENAI + '；请求头使用 Authorization: Bearer；system 作为一条 system 消息，读取 choices[0].message.content。']);
});
