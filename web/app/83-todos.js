// The day's small things on the now tab: the list with its fold and counter, the add form,
// and the day planner that derives a few small things from today's schedule and notes.

const TODO_TEXT_MAX = 60;
const NOTE_RECENT_MS = 48 * 3600000;
const PLANNER_NOTE_COUNT = 2;
const PLANNER_NOTE_CHARS = 18;

/** Writes a text into an element only when it differs, so a repeated redraw leaves the page alone. */
function setTextIfChanged(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

function todoList() {
  return S && Array.isArray(S.todos) ? S.todos : [];
}

function todayTodos() {
  const today = todayKey();
  return todoList().filter((t) => t && t.date === today);
}

function allTodayDone() {
  const list = todayTodos();
  return list.length > 0 && list.every((t) => t.done);
}

// The steps every change of the list shares: store, redraw the now tab, rescore the day.
function afterTodosChanged() {
  saveState();
  renderNow();
  refreshMood();
}

function refreshMood() {
  runPart('updateMoodToday', updateMoodToday);
  runPart('renderMood', renderMood);
}

/** Adds a small thing at the front of the list; null when the text is blank or the sourceKey is used. */
function addTodo(text, date = todayKey(), source = '自己', sourceKey = null, time = '', options = {}) {
  const clean = cutText(String(text === undefined || text === null ? '' : text).trim(), TODO_TEXT_MAX);
  if (!clean || !S) return null;
  const key = sourceKey === undefined || sourceKey === null || sourceKey === '' ? null : String(sourceKey);
  if (key && todoList().some((t) => t && t.sourceKey === key)) return null;
  const opts = options && typeof options === 'object' ? options : {};
  const record = {
    id: uid('todo'),
    text: clean,
    source: source === undefined || source === null ? '自己' : String(source),
    sourceKey: key,
    date: date ? String(date) : todayKey(),
    time: time ? String(time) : '',
    done: false,
    doneAt: null,
    createdAt: nowMs(),
  };
  if (!Array.isArray(S.todos)) S.todos = [];
  S.todos.unshift(record);
  if (!opts.defer) afterTodosChanged();
  if (!opts.silent) {
    playTone('blip');
    toast('收好了。');
  }
  return record;
}

function toggleTodo(id) {
  const todo = findRecord(todoList(), id);
  if (!todo) return;
  todo.done = !todo.done;
  todo.doneAt = todo.done ? nowMs() : null;
  if (!S.stats || typeof S.stats !== 'object') S.stats = {};
  const count = Number(S.stats.todosDone) || 0;
  if (todo.done) {
    S.stats.todosDone = count + 1;
    setTransientMood('happy', 1600);
    playTone('success');
    spawnHearts(3);
  } else {
    S.stats.todosDone = Math.max(0, count - 1);
  }
  afterTodosChanged();
  if (todo.done && allTodayDone()) {
    showBubble({
      kicker: 'A SMALL FINISH · 今天',
      title: '今天的小事都完成了。',
      text: '不用立刻找下一件事。先让这份完成感，停留一会儿。',
      autoHide: 8000,
      actions: [{ label: '好', action: 'dismiss', primary: true }],
    });
  }
}

function deleteTodo(id) {
  const todo = findRecord(todoList(), id);
  if (!todo) return;
  if (!window.confirm('把「' + todo.text + '」拿掉？')) return;
  S.todos = todoList().filter((t) => t !== todo);
  afterTodosChanged();
  toast('已经拿掉了。');
}

function todoRowMarkup(todo) {
  const meta = [];
  if (todo.source) meta.push('<span class="todo-tag">' + escapeHTML(todo.source) + '</span>');
  if (todo.time) meta.push('<span class="todo-time">' + escapeHTML(todo.time) + '</span>');
  if (todo.done && todo.doneAt) meta.push('<span class="todo-done-at">完成于 ' + escapeHTML(formatTimeAgo(todo.doneAt)) + '</span>');
  return '<li class="todo-row' + (todo.done ? ' is-done' : '') + '" data-todo-id="' + escapeAttr(todo.id) + '">'
    + '<button type="button" class="todo-tick" data-todo-toggle aria-label="' + (todo.done ? '标记为未完成' : '标记为完成') + '">'
    + (todo.done ? SVG('check') : '') + '</button>'
    + '<div class="todo-main"><div class="todo-text">' + escapeHTML(todo.text) + '</div>'
    + (meta.length ? '<div class="todo-meta">' + meta.join('') + '</div>' : '') + '</div>'
    + '<button type="button" class="todo-delete" data-todo-delete aria-label="拿掉这件小事" title="拿掉这件小事">' + SVG('x') + '</button>'
    + '</li>';
}

function setMarkupIfChanged(el, html) {
  if (el && el.innerHTML !== html) el.innerHTML = html;
}

function renderTodos() {
  const today = todayTodos();
  const open = today.filter((t) => !t.done);
  const done = today.filter((t) => t.done);
  setTextIfChanged(dom.todoCounter, done.length + ' / ' + today.length);
  let openHTML;
  if (open.length) {
    openHTML = open.map(todoRowMarkup).join('');
  } else if (today.length) {
    openHTML = '<li class="todo-empty"><b>今天的小事都完成了。</b><br>剩下的时间，留一点给自己。</li>';
  } else {
    openHTML = '<li class="todo-empty"><b>今天还没有小事。</b><br>点右上角的 +，加一件很小的。</li>';
  }
  setMarkupIfChanged(dom.todoList, openHTML);
  if (dom.todoDoneFold) dom.todoDoneFold.hidden = done.length === 0;
  setTextIfChanged(dom.todoDoneCount, String(done.length));
  setMarkupIfChanged(dom.todoDoneList, done.length
    ? done.map(todoRowMarkup).join('')
    : '<li class="todo-fold-empty">还没有完成的小事。</li>');
}

function showTodoForm(show) {
  if (!dom.todoForm) return;
  dom.todoForm.hidden = !show;
  if (dom.addTodoBtn) dom.addTodoBtn.setAttribute('aria-expanded', show ? 'true' : 'false');
  if (show && dom.todoInput) dom.todoInput.focus();
}

function submitTodoForm(event) {
  if (event) event.preventDefault();
  const input = dom.todoInput;
  const text = input ? input.value.trim() : '';
  if (!text) {
    toast('写一件很小的事。', 'bell', 'alert');
    return;
  }
  addTodo(text);
  if (input) input.value = '';
  showTodoForm(false);
}

function handleTodoListClick(event) {
  const target = event.target && event.target.closest ? event.target : null;
  const row = target ? target.closest('[data-todo-id]') : null;
  if (!row) return;
  const id = row.getAttribute('data-todo-id');
  if (target.closest('[data-todo-toggle]')) toggleTodo(id);
  else if (target.closest('[data-todo-delete]')) deleteTodo(id);
}

// ------------------------------------------------------------ planner

function planToday() {
  if (!S) return [];
  const used = new Set(todoList().map((t) => t && t.sourceKey).filter(Boolean));
  const today = todayKey();
  const plan = [];
  const take = (text, source, sourceKey, time) => {
    used.add(sourceKey);
    plan.push({ text, source, sourceKey, date: today, time });
  };

  const events = (Array.isArray(S.events) ? S.events : [])
    .filter((e) => e && e.date === today && !e.done)
    .map((e, index) => ({ e, index, start: eventStart(e) || 0 }))
    .sort((a, b) => a.start - b.start || a.index - b.index);
  for (const { e } of events) {
    const key = 'event:' + e.id;
    if (!used.has(key)) take('为「' + e.title + '」留 10 分钟准备', '日程', key, e.time ? String(e.time) : '');
  }

  const now = nowMs();
  const notes = (Array.isArray(S.notes) ? S.notes : [])
    .filter((n) => n && now - Number(n.updatedAt) < NOTE_RECENT_MS)
    .slice(0, PLANNER_NOTE_COUNT);
  for (const note of notes) {
    const key = 'note:' + note.id;
    if (used.has(key)) continue;
    const short = cutText(String(note.text === undefined || note.text === null ? '' : note.text).replace(/\s+/g, ' '), PLANNER_NOTE_CHARS);
    take('把便签里的「' + short + '」推进一小步', '便签', key, '');
  }

  if (!plan.length && !used.has('tidy:' + today)) take('给自己留 10 分钟空白', '毛球', 'tidy:' + today, '');

  const added = plan.filter((p) => addTodo(p.text, p.date, p.source, p.sourceKey, p.time, { silent: true, defer: true }));
  if (added.length) {
    afterTodosChanged();
    toast('帮你理出了 ' + added.length + ' 件小事。', 'sparkles');
  }
  return added;
}

function handleTidy() {
  const added = planToday();
  if (added.length) {
    showBubble({
      kicker: 'TINY PLAN · 理一理',
      title: '我替你拆小了。',
      text: added.map((p) => '· ' + p.text).join('\n'),
      autoHide: 12000,
      actions: [
        { label: '看到了', action: 'dismiss', primary: true },
        { label: '开始专注', action: 'focus-start', value: S && S.focus ? S.focus.minutes : 30 },
      ],
    });
    return;
  }
  showBubble({
    kicker: 'TINY PLAN · 理一理',
    title: '今天已经很清楚了。',
    text: '没有需要额外拆出来的事。先按现在的节奏走就好。',
    autoHide: 7000,
    actions: [],
  });
}

function bindTodos() {
  if (dom.addTodoBtn) dom.addTodoBtn.addEventListener('click', () => showTodoForm(!!(dom.todoForm && dom.todoForm.hidden)));
  if (dom.todoForm) dom.todoForm.addEventListener('submit', submitTodoForm);
  if (dom.todoList) dom.todoList.addEventListener('click', handleTodoListClick);
  if (dom.todoDoneList) dom.todoDoneList.addEventListener('click', handleTodoListClick);
  if (dom.tidyBtn) dom.tidyBtn.addEventListener('click', () => handleTidy());
  if (dom.historyToggleBtn) {
    dom.historyToggleBtn.addEventListener('click', () => {
      runPart('toggleHistoryPanel', toggleHistoryPanel);
    });
  }
}
