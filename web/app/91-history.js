// The look-back panel of the now tab: the small things of a date range, searched and grouped
// by day, and a short summary of them, streamed from the user's model service or built here.
// The model's text is only ever written as text, and a streamed summary is kept and drawn in
// bounded memory: its beginning and its newest end.

const HISTORY_MODEL_RECORDS = 80;
const HISTORY_SYSTEM_PROMPT = '你是一个温柔、务实、不夸张的中文工作复盘助手。只根据提供的记录总结，不编造事实。直接给最终总结；不要输出 internal_reasoning、思考过程或分析步骤。';
const HISTORY_USER_PROMPT = '请根据下面这段时间的小事记录，写一份 3-5 句的中文总结，包含完成了什么、还没完成什么、下一步建议。语气像坐在旁边的朋友，不要用列表。';
const HISTORY_REPORT_EMPTY = '还没有生成总结。';
const HISTORY_STREAM_HEAD = 4000;
const HISTORY_STREAM_TAIL = 2000;

let historyCache = [];
let historyRunId = 0;
let historyFrame = 0;
let historyView = null;

function historyEl(id) {
  return document.getElementById(id);
}

function historyDaysBack(days) {
  return dateKey(addDays(nowDate(), -days));
}

function fillHistoryDates() {
  const start = historyEl('historyStart');
  const end = historyEl('historyEnd');
  if (start && !start.value) start.value = historyDaysBack(7);
  if (end && !end.value) end.value = todayKey();
}

function getHistoryResults() {
  const start = (historyEl('historyStart') && historyEl('historyStart').value) || historyDaysBack(7);
  const end = (historyEl('historyEnd') && historyEl('historyEnd').value) || todayKey();
  const query = String((historyEl('historySearch') && historyEl('historySearch').value) || '').trim().toLowerCase();
  const todos = S && Array.isArray(S.todos) ? S.todos : [];
  return todos
    .filter((t) => t && typeof t.date === 'string' && t.date && t.date >= start && t.date <= end)
    .filter((t) => !query || String(t.text || '').toLowerCase().includes(query)
      || String(t.source || '').toLowerCase().includes(query))
    .sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0)
      || String(a.time || '').localeCompare(String(b.time || ''))
      || (Number(b.createdAt) || 0) - (Number(a.createdAt) || 0));
}

function historyItemMarkup(t) {
  const right = t.time ? String(t.time) : (t.done ? '完成' : '未完成');
  return '<div class="history-item' + (t.done ? ' is-done' : '') + '" title="' + escapeAttr(t.source || '') + '">'
    + '<span class="history-dot"></span><span class="history-text">' + escapeHTML(t.text) + '</span>'
    + '<span class="history-meta">' + escapeHTML(right) + '</span></div>';
}

function renderHistory() {
  const box = historyEl('historyResults');
  historyCache = getHistoryResults();
  if (!box) return;
  if (!historyCache.length) {
    box.innerHTML = '<p class="history-empty">这段时间没有找到小事。换一个日期范围试试。</p>';
    return;
  }
  const days = [];
  for (const t of historyCache) {
    const last = days[days.length - 1];
    if (last && last.date === t.date) last.items.push(t);
    else days.push({ date: t.date, items: [t] });
  }
  box.innerHTML = days.map((day) => '<section class="history-day"><div class="history-day-head">'
    + '<strong>' + escapeHTML(formatDateCN(day.date)) + '</strong><span>' + escapeHTML(formatWeekday(day.date)) + '</span>'
    + '<span class="history-day-count">' + day.items.filter((t) => t.done).length + ' / ' + day.items.length + '</span></div>'
    + day.items.map(historyItemMarkup).join('') + '</section>').join('');
}

function toggleHistoryPanel(show) {
  const panel = historyEl('historyPanel');
  if (!panel) return;
  const open = typeof show === 'boolean' ? show : panel.hidden;
  panel.hidden = !open;
  if (!open) return;
  fillHistoryDates();
  renderHistory();
  if (typeof panel.scrollIntoView === 'function') panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
}

function setHistoryRange(days) {
  const start = historyEl('historyStart');
  const end = historyEl('historyEnd');
  if (start) start.value = historyDaysBack(Number(days) || 0);
  if (end) end.value = todayKey();
  renderHistory();
}

function buildLocalHistorySummary(items) {
  const n = items.length;
  const done = items.filter((t) => t.done).length;
  const counts = new Map();
  for (const t of items) {
    const source = t.source ? String(t.source) : '自己';
    counts.set(source, (counts.get(source) || 0) + 1);
  }
  // A stable sort keeps ties in their order of first appearance.
  const sources = Array.from(counts.entries()).sort((a, b) => b[1] - a[1]).slice(0, 3)
    .map(([source, count]) => source + ' ' + count + ' 件').join('、');
  const open = items.filter((t) => !t.done);
  return [
    '这段时间共记录 ' + n + ' 件小事，完成 ' + done + ' 件，完成率 ' + (n ? Math.round((done / n) * 100) : 0) + '%。',
    '主要来源：' + sources + '。',
    open.length
      ? '还没完成的有 ' + open.length + ' 件：' + open.slice(0, 5).map((t) => String(t.text)).join('、') + '。'
      : '所有记录都完成了，节奏很稳。',
    '下一步建议：先挑一件最小的事开始，不用一次把整段时间补齐。'
  ].join('\n');
}

function historyModelRecords(items) {
  return items.slice(0, HISTORY_MODEL_RECORDS)
    .map((t) => '- ' + t.date + ' ' + (t.done ? '完成' : '未完成') + '｜' + (t.source || '自己') + '｜' + t.text)
    .join('\n');
}

function setHistoryReport(text, look = '') {
  const report = historyEl('historyReport');
  if (!report) return;
  report.textContent = text;
  report.classList.toggle('is-loading', look === 'loading');
  report.classList.toggle('is-streaming', look === 'streaming');
}

function setHistoryBusy(busy, clearShown) {
  const generate = historyEl('historyGenerateBtn');
  if (generate) generate.disabled = busy;
  const clear = historyEl('historyClearBtn');
  if (clear && clearShown !== undefined) clear.hidden = !clearShown;
}

// One frame of a streamed summary: the first frame gives the report its streaming look and
// the keeper's view; later frames draw only what arrived since.
function drawHistoryStream(keeper) {
  const report = historyEl('historyReport');
  if (!report) return;
  if (streamViewStands(historyView, report) && report.classList.contains('is-streaming')) {
    drawStreamView(historyView, keeper);
    return;
  }
  setHistoryReport('', 'streaming');
  historyView = createStreamView(report, keeper);
}

// A whole returned summary shown within the same bounds as a streamed one.
function historyShownText(text) {
  const keeper = createStreamKeeper(HISTORY_STREAM_HEAD, HISTORY_STREAM_TAIL);
  keepStreamPiece(keeper, text);
  return streamKeeperShownText(keeper);
}

function cancelHistoryFrame() {
  if (historyFrame) cancelAnimationFrame(historyFrame);
  historyFrame = 0;
}

async function generateHistoryReport() {
  historyRunId += 1;
  const run = historyRunId;
  cancelHistoryFrame();
  renderHistory();
  const items = historyCache;
  if (!items.length) {
    setHistoryReport('这段时间还没有可总结的小事。');
    setHistoryBusy(false, false);
    return;
  }
  const local = buildLocalHistorySummary(items);
  setHistoryBusy(false, true);
  const ai = S && S.settings && S.settings.ai ? S.settings.ai : {};
  if (!ai.enabled) {
    setHistoryReport('本地摘要（未启用云端 AI）\n\n' + local);
    toast('已生成本地摘要。', 'report');
    return;
  }
  setHistoryReport('正在读这段时间的小事…', 'loading');
  setHistoryBusy(true);
  const streamed = createStreamKeeper(HISTORY_STREAM_HEAD, HISTORY_STREAM_TAIL);
  const onDelta = (delta) => {
    if (run !== historyRunId || typeof delta !== 'string' || !delta) return;
    keepStreamPiece(streamed, delta);
    if (historyFrame) return;
    historyFrame = requestAnimationFrame(() => {
      historyFrame = 0;
      if (run === historyRunId) drawHistoryStream(streamed);
    });
  };
  const messages = [
    { role: 'system', content: HISTORY_SYSTEM_PROMPT },
    { role: 'user', content: HISTORY_USER_PROMPT + '\n\n' + historyModelRecords(items) }
  ];
  try {
    const reply = await aiRequestStream(messages, { maxTokens: 3000, temperature: 0.45 }, onDelta);
    if (run !== historyRunId) return;
    cancelHistoryFrame();
    const text = typeof reply === 'string' && reply.trim() ? historyShownText(reply.trim()) : streamKeeperShownText(streamed);
    setHistoryReport(text);
  } catch (error) {
    if (run !== historyRunId) return;
    cancelHistoryFrame();
    const reason = friendlyAIError(error);
    const partial = streamKeeperShownText(streamed);
    if (partial.trim()) setHistoryReport(partial + '\n\n（云端 AI 中途断开：' + reason + '）');
    else setHistoryReport('本地摘要（云端 AI 未返回正文：' + reason + '）\n\n' + local);
    toast('AI 未返回正文，先用本地摘要。', 'bell', 'alert');
  } finally {
    if (run === historyRunId) setHistoryBusy(false);
  }
}

function clearHistoryReport() {
  historyRunId += 1;
  cancelHistoryFrame();
  setHistoryReport(HISTORY_REPORT_EMPTY);
  setHistoryBusy(false, false);
}

function bindHistory() {
  const on = (id, type, fn) => {
    const el = historyEl(id);
    if (el) el.addEventListener(type, fn);
  };
  on('historyCloseBtn', 'click', () => toggleHistoryPanel(false));
  on('historySearchBtn', 'click', () => renderHistory());
  on('historyStart', 'change', () => renderHistory());
  on('historyEnd', 'change', () => renderHistory());
  on('historySearch', 'input', () => renderHistory());
  on('historyGenerateBtn', 'click', () => generateHistoryReport());
  on('historyClearBtn', 'click', () => clearHistoryReport());
  const quick = historyEl('historyQuick');
  if (quick) {
    quick.addEventListener('click', (event) => {
      const button = event.target.closest('[data-history-days]');
      if (button) setHistoryRange(Number(button.getAttribute('data-history-days')));
    });
  }
  fillHistoryDates();
}
