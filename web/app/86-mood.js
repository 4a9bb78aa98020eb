// The mood tab: a light day score from what was done today, its curve over the day or per
// day, the greeting of the time of day, the day's metrics, two short notes, the zodiac line
// and one suggestion. Days without a record stay blank and never pull an average down.

const MOOD_BASE = 35;
const MOOD_MIN = 20;
const MOOD_MAX = 98;
const MOOD_SAMPLE_GAP_MS = 240000;
const MOOD_SAMPLES_KEPT = 48;
const MOOD_STREAK_DAYS = 60;
const MOOD_CHART_POINTS = 16;

const ZODIAC = {
  白羊座: { traits: '直接、热烈', lines: ['今天适合先迈出很小的一步。', '把冲劲留给最重要的一件事。', '不必赢过谁，先照顾好自己。'] },
  金牛座: { traits: '稳定、踏实', lines: ['慢一点，反而更稳。', '给自己准备一顿认真的饭。', '今天适合把一件旧事收尾。'] },
  双子座: { traits: '轻快、好奇', lines: ['一个念头，先记下来再说。', '今天适合和很久没联系的人说句话。', '别急着同时打开太多窗口。'] },
  巨蟹座: { traits: '柔软、念旧', lines: ['允许自己需要一点安慰。', '今天适合把房间收拾出一块空白。', '你已经在很努力地照顾大家了。'] },
  狮子座: { traits: '明亮、慷慨', lines: ['今天的光不必照给所有人。', '做一件让自己骄傲的小事。', '被看见很好，被自己看见更重要。'] },
  处女座: { traits: '细致、清醒', lines: ['完成比完美更值得庆祝。', '今天可以少检查一遍。', '把标准放低一点，呼吸会顺很多。'] },
  天秤座: { traits: '温和、权衡', lines: ['不用每次都做最周全的选择。', '今天可以先选让你舒服的那个。', '把“都可以”换成一句真实的想要。'] },
  天蝎座: { traits: '专注、深刻', lines: ['今天适合沉进一件真正在意的事。', '不必把所有情绪都解释清楚。', '留一点秘密给自己。'] },
  射手座: { traits: '自由、坦率', lines: ['今天适合走一条没走过的路。', '把远方的计划缩小成今天的一步。', '说真话，也给自己留余地。'] },
  摩羯座: { traits: '可靠、克制', lines: ['今天的进度已经够好了。', '把休息也写进计划里。', '你不必一直做那个最稳的人。'] },
  水瓶座: { traits: '独立、清醒', lines: ['你的节奏不需要被解释。', '今天适合想一个不一样的办法。', '离人群远一点，也是一种充电。'] },
  双鱼座: { traits: '敏感、浪漫', lines: ['今天适合听一首旧歌。', '把梦记下来，不用马上实现。', '柔软不是弱点，是你的触角。'] },
};

const MOOD_BOOSTS = [
  '今天可以：把最吵的窗口关掉，只留一个。',
  '今天可以：在喝水的时候，真的停一下。',
  '今天可以：把“应该”换成“我想要”。',
  '今天可以：给自己留十分钟，不产出任何东西。',
  '今天可以：先做那件最小的、最容易开始的事。',
  '今天可以：对镜子里的自己说一句“辛苦了”。',
  '今天可以：把手机放远一点，听一会儿房间的声音。',
  '今天可以：允许今天只完成一半。',
  '今天可以：把一件拖了很久的小事，拆成两分钟。',
  '今天可以：走到窗边，看看今天的天色。',
];

const MOOD_RANGES = {
  today: { chart: '今天的情绪曲线', average: '今天' },
  thisWeek: { chart: '本周的情绪曲线', average: '本周均值' },
  lastWeek: { chart: '上周的情绪曲线', average: '上周均值' },
  thisMonth: { chart: '本月的情绪曲线', average: '本月均值' },
};

// The chart's frame in view units: 320 x 112, plot area 304 x 80 from (8, 8).
const CHART = { width: 320, height: 112, left: 8, top: 8, plotW: 304, plotH: 80, bottom: 88, axisY: 107 };
const TODAY_AXIS_HOURS = [6, 10, 14, 18, 22];

let moodRange = 'today';

function moodSeries() {
  if (!S) return {};
  if (!S.moodSeries || typeof S.moodSeries !== 'object' || Array.isArray(S.moodSeries)) S.moodSeries = {};
  return S.moodSeries;
}

function moodEntryOf(key) {
  const series = moodSeries();
  if (!Object.prototype.hasOwnProperty.call(series, key)) return null;
  const entry = series[key];
  return entry && typeof entry === 'object' ? entry : null;
}

function ensureMoodEntry(key = todayKey()) {
  const existing = moodEntryOf(key);
  if (existing) return existing;
  const entry = { score: MOOD_BASE, done: 0, total: 0, focus: 0, care: 0, notes: 0, samples: [] };
  moodSeries()[key] = entry;
  return entry;
}

function moodIsActive(entry) {
  if (!entry) return false;
  const positive = (v) => Number(v) > 0;
  return positive(entry.done) || positive(entry.focus) || positive(entry.care) || positive(entry.notes)
    || (Array.isArray(entry.samples) && entry.samples.length > 0);
}

function entryScore(entry) {
  const score = Number(entry && entry.score);
  return Number.isFinite(score) ? score : MOOD_BASE;
}

function getGreeting(date = nowDate()) {
  const d = date instanceof Date ? date : new Date(date);
  const hour = d.getHours();
  const period = hour < 12 ? 'morning' : hour < 18 ? 'afternoon' : 'evening';
  const mood = S && S.settings && S.settings.mood && typeof S.settings.mood === 'object' ? S.settings.mood : {};
  const template = mood[period] ? String(mood[period]) : defaultMoodGreetings()[period];
  const name = S && S.profile && S.profile.name ? String(S.profile.name) : '你';
  return template.split('{name}').join(name);
}

function moodStreak() {
  const now = nowDate();
  let days = 0;
  while (days < MOOD_STREAK_DAYS && moodEntryOf(dateKey(addDays(now, -days)))) days += 1;
  return days;
}

// Date keys of `count` calendar days ending with `last`.
function dayKeysBack(last, count) {
  const keys = [];
  for (let i = count - 1; i >= 0; i -= 1) keys.push(dateKey(addDays(last, -i)));
  return keys;
}

function averageOfDays(keys) {
  const scores = keys.map(moodEntryOf).filter(moodIsActive).map(entryScore);
  if (!scores.length) return null;
  return Math.round(scores.reduce((a, b) => a + b, 0) / scores.length);
}

function moodAverage(days = 7) {
  return averageOfDays(dayKeysBack(nowDate(), Math.max(1, Number(days) || 7)));
}

function noteDayKey(note) {
  const ms = Number(note.updatedAt) || Number(note.createdAt) || nowMs();
  return dateKey(new Date(ms));
}

function updateMoodToday() {
  if (!S) return null;
  const entry = ensureMoodEntry();
  const today = todayKey();
  const list = todayTodos();
  const done = list.filter((t) => t.done).length;
  const total = list.length;
  const focus = Number(entry.focus) || 0;
  const care = Number(entry.care) || 0;
  const notes = (Array.isArray(S.notes) ? S.notes : []).filter((n) => n && noteDayKey(n) === today).length;
  entry.done = done;
  entry.total = total;
  entry.focus = focus;
  entry.care = care;
  entry.notes = notes;
  const completion = total ? Math.round(done / total * 30) : 0;
  const focusPoints = Math.min(20, Math.round(focus / 10 * 3));
  const carePoints = Math.min(15, care * 2);
  const notePoints = Math.min(10, notes * 2);
  const streakPoints = Math.min(10, Math.max(0, moodStreak() - 1));
  const score = clamp(Math.round(MOOD_BASE + completion + focusPoints + carePoints + notePoints + streakPoints), MOOD_MIN, MOOD_MAX);
  entry.score = score;
  if (!Array.isArray(entry.samples)) entry.samples = [];
  const now = nowMs();
  const last = entry.samples[entry.samples.length - 1];
  // A sample taken before the clock was set back counts as taken now, so sampling goes on.
  if (last && typeof last === 'object' && Number(last.t) > now) last.t = now;
  if (!last || now - Number(last.t) > MOOD_SAMPLE_GAP_MS || last.score !== score) {
    entry.samples.push({ t: now, score });
    if (entry.samples.length > MOOD_SAMPLES_KEPT) entry.samples = entry.samples.slice(-MOOD_SAMPLES_KEPT);
  }
  saveState();
  return entry;
}

// ------------------------------------------------------------ chart

function chartY(score) {
  return CHART.top + CHART.plotH - (clamp(score, MOOD_MIN, MOOD_MAX) - MOOD_MIN) / (MOOD_MAX - MOOD_MIN) * CHART.plotH;
}

const fix1 = (n) => Number(n).toFixed(1);

// Days of a range other than "today", as date keys in order.
function moodRangeDays(range) {
  const now = nowDate();
  if (range === 'thisWeek' || range === 'lastWeek') {
    const monday = addDays(startOfWeekMonday(now), range === 'lastWeek' ? -7 : 0);
    return dayKeysBack(addDays(monday, 6), 7);
  }
  const first = new Date(now.getFullYear(), now.getMonth(), 1);
  const days = new Date(now.getFullYear(), now.getMonth() + 1, 0).getDate();
  return dayKeysBack(addDays(first, days - 1), days);
}

/** Points ({x, v} with v null for a blank day) and axis labels of the chosen range. */
function moodChartPoints(range, entry) {
  if (range === 'today') {
    const now = nowMs();
    const six = nowDate();
    six.setHours(6, 0, 0, 0);
    const startMs = Math.min(six.getTime(), now - 30 * 60000);
    const endMs = Math.max(now, startMs + 60 * 60000);
    const span = Math.max(1, endMs - startMs);
    const xOf = (t) => CHART.left + CHART.plotW * (clamp(t, startMs, endMs) - startMs) / span;
    const samples = (Array.isArray(entry.samples) ? entry.samples : [])
      .filter((s) => s && typeof s.score === 'number' && Number.isFinite(s.score))
      .slice(-MOOD_CHART_POINTS);
    const points = samples.length
      ? samples.map((s) => ({ x: xOf(Number(s.t)), v: s.score }))
      : [{ x: xOf(now), v: entryScore(entry) }];
    const labels = [];
    for (const hour of TODAY_AXIS_HOURS) {
      const at = nowDate();
      at.setHours(hour, 0, 0, 0);
      const x = CHART.left + CHART.plotW * (at.getTime() - startMs) / span;
      if (x >= 7 && x <= 313) labels.push({ x, text: hour + ':00' });
    }
    return { points, labels };
  }
  const days = moodRangeDays(range);
  const step = CHART.plotW / Math.max(1, days.length - 1);
  const points = days.map((key, i) => {
    const day = moodEntryOf(key);
    return { x: CHART.left + step * i, v: moodIsActive(day) ? entryScore(day) : null };
  });
  const marks = days.length <= 7 ? [0, 2, 4, 6] : [0, 7, 14, 21, 28];
  const labels = marks.filter((i) => i < days.length).map((i) => {
    const d = parseDateKey(days[i]);
    return { x: CHART.left + step * i, text: (d.getMonth() + 1) + '/' + d.getDate() };
  });
  return { points, labels, days };
}

// Runs of consecutive points with a value; a blank point ends a run.
function moodRuns(points) {
  const runs = [];
  let run = [];
  for (const p of points) {
    if (p.v === null) {
      if (run.length) runs.push(run);
      run = [];
    } else {
      run.push({ x: p.x, y: chartY(p.v) });
    }
  }
  if (run.length) runs.push(run);
  return runs;
}

function moodChartSVG(runs, labels, label) {
  const parts = ['<svg class="mood-chart-svg" viewBox="0 0 320 112" role="img" aria-label="' + escapeAttr(label) + '">',
    '<defs><linearGradient id="moodGradient" x1="0" y1="0" x2="0" y2="1">'
    + '<stop offset="0" stop-color="rgba(125,152,129,.34)"/><stop offset="1" stop-color="rgba(125,152,129,0)"/>'
    + '</linearGradient></defs>'];
  for (const score of [40, 60, 80]) {
    const y = fix1(chartY(score));
    parts.push('<line class="chart-grid" x1="8" y1="' + y + '" x2="312" y2="' + y + '"/>');
  }
  for (const run of runs) {
    if (run.length < 2) continue;
    const line = run.map((p, i) => (i ? 'L' : 'M') + fix1(p.x) + ' ' + fix1(p.y)).join(' ');
    const first = run[0];
    const last = run[run.length - 1];
    parts.push('<path class="chart-area" fill="url(#moodGradient)" d="' + line + ' L' + fix1(last.x) + ' ' + CHART.bottom
      + ' L' + fix1(first.x) + ' ' + CHART.bottom + ' Z"/>');
    parts.push('<path class="chart-line" d="' + line + '"/>');
  }
  const dots = runs.flat();
  dots.forEach((p, i) => {
    const lastDot = i === dots.length - 1;
    parts.push('<circle class="' + (lastDot ? 'chart-today' : 'chart-dot') + '" cx="' + fix1(p.x) + '" cy="' + fix1(p.y)
      + '" r="' + (lastDot ? '3.2' : '2.2') + '"/>');
  });
  for (const l of labels) {
    parts.push('<text class="chart-axis" x="' + fix1(l.x) + '" y="' + CHART.axisY + '" text-anchor="middle">' + escapeHTML(l.text) + '</text>');
  }
  parts.push('</svg>');
  return parts.join('');
}

function renderMoodChart(entry) {
  const today = entry || ensureMoodEntry();
  const range = Object.prototype.hasOwnProperty.call(MOOD_RANGES, moodRange) ? moodRange : 'today';
  const meta = MOOD_RANGES[range];
  const { points, labels, days } = moodChartPoints(range, today);
  let score;
  if (range === 'today') {
    score = String(entryScore(today));
  } else {
    const avg = averageOfDays(days);
    score = avg === null ? '—' : String(avg);
  }
  setTextIfChanged(dom.moodScore, score);
  setTextIfChanged(dom.moodScoreLabel, meta.average);
  const runs = moodRuns(points);
  const html = runs.length
    ? moodChartSVG(runs, labels, meta.chart)
    : '<p class="mood-chart-empty">这段时间还没有记录。留白也算一种记录，等第一件小事发生，线会慢慢长出来。</p>';
  setMarkupIfChanged(dom.moodChart, html);
}

// ------------------------------------------------------------ tab

function moodLineFor(score) {
  if (score >= 82) return '今天的状态在发光。记得把这份从容留一点给明天。';
  if (score >= 70) return '最近的状态在慢慢回暖，按自己的节奏走就好。';
  if (score >= 55) return '有起伏是很正常的。先照顾一下自己，再处理下一件事。';
  return '今天可能有点紧。不用把所有事都做完，先喘口气。';
}

function moodWorkNote(entry) {
  const list = todayTodos();
  const done = list.filter((t) => t.done).length;
  const open = list.length - done;
  const focus = Number(entry.focus) || 0;
  const care = Number(entry.care) || 0;
  const notes = Number(entry.notes) || 0;
  if (!list.length && !focus && !care && !notes) return '今天还没有记录。等第一件小事或第一段专注发生，曲线会慢慢长出来。';
  return '今天有 ' + list.length + ' 件小事被记下。'
    + (done ? '你为 ' + done + ' 件小事画上了句号。' : '今天还没有勾掉小事，留白也没关系。')
    + (open ? '还有 ' + open + ' 件可以慢慢来。' : '今天记录的小事都照顾到了。')
    + ' 专注 ' + focus + ' 分钟，身体照顾 ' + care + ' 次，写下 ' + notes + ' 条便签。';
}

function moodFeelNote(avg) {
  const keys = dayKeysBack(nowDate(), 7);
  const active = keys.filter((k) => moodIsActive(moodEntryOf(k))).length;
  const blank = keys.length - active;
  const head = avg === null
    ? '这几天的记录还不多。留白也是一种记录，不用急着把曲线填满。'
    : '近七天平均 ' + avg + ' 分，来自 ' + active + ' 个有记录的日子。';
  return head + (blank > 0
    ? ' 另外 ' + blank + ' 天没有记录，已经按留白跳过，不会拉低平均分。'
    : ' 周末和节假日如果没有打开棠屿，也会这样留白。');
}

function moodDayIndex() {
  return Math.floor(nowMs() / 86400000);
}

function renderMood() {
  if (!S) return;
  const entry = ensureMoodEntry();
  const score = entryScore(entry);
  const avg = moodAverage(7);
  setTextIfChanged(dom.moodGreeting, getGreeting());
  setTextIfChanged(dom.moodLine, moodLineFor(score));
  renderMoodChart(entry);
  setTextIfChanged(dom.moodMetricDone, (Number(entry.done) || 0) + ' / ' + (Number(entry.total) || 0));
  setTextIfChanged(dom.moodMetricFocus, String(Number(entry.focus) || 0));
  setTextIfChanged(dom.moodMetricCare, String(Number(entry.care) || 0));
  setTextIfChanged(dom.moodMetricStreak, moodStreak() + ' 天');
  setTextIfChanged(dom.moodWorkNote, moodWorkNote(entry));
  setTextIfChanged(dom.moodFeelNote, moodFeelNote(avg));
  const stored = S.profile && S.profile.zodiac ? String(S.profile.zodiac) : '';
  const sign = stored || '天秤座';
  const row = Object.prototype.hasOwnProperty.call(ZODIAC, sign) ? ZODIAC[sign] : ZODIAC['天秤座'];
  const day = moodDayIndex();
  setTextIfChanged(dom.moodZodiacSign, sign);
  setTextIfChanged(dom.moodZodiacTraits, row.traits);
  setTextIfChanged(dom.moodZodiacLine, row.lines[((day % 3) + 3) % 3]);
  setTextIfChanged(dom.moodBoost, MOOD_BOOSTS[Math.abs(day + Math.round(score)) % 10]);
}

function setMoodRange(value) {
  moodRange = value && Object.prototype.hasOwnProperty.call(MOOD_RANGES, value) ? value : 'today';
  document.querySelectorAll('[data-mood-range]').forEach((tab) => {
    const on = tab.getAttribute('data-mood-range') === moodRange;
    tab.classList.toggle('is-active', on);
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
  });
  renderMood();
}

function bindMood() {
  document.querySelectorAll('[data-mood-range]').forEach((tab) => {
    tab.addEventListener('click', () => setMoodRange(tab.getAttribute('data-mood-range')));
  });
  if (dom.moodSettingsLink) {
    dom.moodSettingsLink.addEventListener('click', (event) => {
      event.preventDefault();
      runPart('openSettings', openSettings, 'mood');
    });
  }
}
