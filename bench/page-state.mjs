// Page benchmark of the state document in headless Chromium: the cost of a save
// (with the text a broadcast sends), of loading, and of applying a snapshot, for
// a new document and for a document after a year of use, beside a bare
// JSON/localStorage baseline of the same text. Prints a table; asserts nothing.
//
//   node bench/page-state.mjs [rounds]      (default 41 rounds per figure; medians)
globalThis.MIRVO_BENCH = true; // the harness then registers no node:test hooks
const { openPlain, shutdown } = await import('../tests/web/harness.mjs');

const ROUNDS = Math.max(5, Number(process.argv[2]) || 41);
const QUOTA = 5 * 1024 * 1024;

const h = await openPlain('index.html');
try {
  const results = await h.page.evaluate((rounds) => {
    const DAY = 86400000;
    const now = Date.now();
    const median = (list) => { const s = [...list].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    // The page clock is coarse (0.1 ms): short calls are timed in batches of at least ~5 ms.
    const time = (fn) => {
      const t0 = performance.now(); fn(-1);
      const batch = Math.max(1, Math.ceil(5 / Math.max(performance.now() - t0, 0.01)));
      const out = [];
      for (let i = 0; i < rounds; i += 1) {
        const start = performance.now();
        for (let j = 0; j < batch; j += 1) fn(i * batch + j);
        out.push((performance.now() - start) / batch);
      }
      return median(out);
    };

    // A year of use: a mood entry a day with 48 samples, full lists of every kind.
    function yearOfUse() {
      const doc = migrateState(createDefaultState());
      for (let d = 0; d < 365; d += 1) {
        const day = dateKey(addDays(new Date(now), -d));
        doc.moodSeries[day] = {
          score: 40 + (d % 50), done: d % 5, total: 5, focus: 25 * (d % 4), care: d % 6, notes: d % 3,
          samples: Array.from({ length: 48 }, (_, i) => ({ t: now - d * DAY + i * 1800000, score: 30 + ((d + i) % 60) })),
        };
      }
      doc.notes = Array.from({ length: 300 }, (_, i) => ({
        id: uid('note'), text: `第${i}条便签：${'记下今天想推进的一件小事，'.repeat(1 + (i % 6))}`, tag: ['工作', '生活', '灵感'][i % 3],
        pinned: i % 17 === 0, createdAt: now - i * DAY, updatedAt: now - i * DAY / 2,
      }));
      doc.chats = Array.from({ length: 80 }, (_, i) => ({
        role: i % 2 ? 'pet' : 'user', text: `${i % 2 ? '好呀，' : '我想'}${'慢慢把事情理清楚。'.repeat(1 + (i % 8))}`, ts: now - (80 - i) * 60000,
      }));
      doc.todos = Array.from({ length: 200 }, (_, i) => ({
        id: uid('todo'), text: `小事 ${i}：整理一下`, source: '自己', sourceKey: null, date: dateKey(addDays(new Date(now), -Math.floor(i / 3))),
        time: i % 2 ? '' : '09:30', done: i % 3 !== 0, doneAt: i % 3 ? now - i * DAY : null, createdAt: now - i * DAY,
      }));
      doc.events = Array.from({ length: 100 }, (_, i) => ({
        id: uid('event'), title: `安排 ${i}`, date: dateKey(addDays(new Date(now), i - 50)), time: '15:00', source: '本地', lead: 10,
        done: i < 50, remindedAt: null, snoozeUntil: 0, createdAt: now - i * DAY,
      }));
      return doc;
    }

    function measure(doc) {
      const text = JSON.stringify(doc);
      const row = {};
      S = doc;
      // saveState, then the broadcast's own work: read the stored text, build the payload the bridge carries.
      row.save = time((i) => { S.meta.welcomeDate = String(i); saveState(); JSON.stringify({ json: localStorage.getItem(STORAGE_KEY), source: WINDOW_ID }); });
      clearTimeout(broadcastTimer);
      localStorage.setItem(STORAGE_KEY, text);
      row.load = time(() => loadState());
      row.snapshot = time(() => { applyingExternalState = false; applyStateSnapshot(text, 'bench'); });
      row.baseSave = time((i) => {
        doc.meta.welcomeDate = `b${i}`; // storage skips a write of the same text
        localStorage.setItem(STORAGE_KEY, JSON.stringify(doc));
        JSON.stringify({ json: localStorage.getItem(STORAGE_KEY), source: 'x' });
      });
      row.baseLoad = time(() => JSON.parse(localStorage.getItem(STORAGE_KEY)));
      row.bytes = new TextEncoder().encode(text).length;
      return row;
    }

    const seed = measure(migrateState(createDefaultState()));
    const year = measure(yearOfUse());
    return { seed, year };
  }, ROUNDS);

  const ms = (v) => `${v.toFixed(3)} ms`;
  const rows = [
    ['saveState + broadcast payload', 'save', 'baseSave'],
    ['loadState (parse, merge, migrate)', 'load', 'baseLoad'],
    ['applyStateSnapshot (incl. re-render)', 'snapshot', 'baseLoad'],
  ];
  const table = rows.map(([name, key, base]) => ({
    operation: name,
    'new document': ms(results.seed[key]),
    'year of use': ms(results.year[key]),
    'baseline (bare JSON + storage, year)': ms(results.year[base]),
  }));
  table.push({
    operation: 'stored size (UTF-8)',
    'new document': `${results.seed.bytes} B`,
    'year of use': `${results.year.bytes} B`,
    'baseline (bare JSON + storage, year)': `${((results.year.bytes / QUOTA) * 100).toFixed(1)} % of 5 MB`,
  });
  console.log(`medians of ${ROUNDS} rounds in headless Chromium`);
  console.table(table);
} finally {
  await h.close().catch((e) => console.error(String(e)));
  await shutdown();
}
