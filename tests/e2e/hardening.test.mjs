// The real program under hostile or busy conditions: a page's window.close(),
// first opens of the settings window at once, window commands while network
// calls and a save dialog wait on two workers, open_target with files that
// the kernel refuses to run, and a page message nested far too deep.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { waitFor, switchToLabel, PET_TITLE, MAIN_TITLE, SETTINGS_TITLE } from './harness.mjs';
import { startPanel } from './panel-helpers.mjs';
import { run, invoke } from './host-rest-helpers.mjs';

const visible = async (desktop, name) => (await desktop.windows({ names: [name] })).length;
const existing = async (desktop, name) => (await desktop.windows({ visible: false, names: [name] })).length;

test('a page\'s window.close() hides its window by the window\'s own rule and never destroys it', async (t) => {
  const { desktop, session } = await startPanel(t);

  await switchToLabel(session, 'pet');
  await session.exec('window.close(); return null;');
  await desktop.waitForNoWindow(PET_TITLE);

  // The main window hides to the pet, which comes back.
  await switchToLabel(session, 'main');
  await session.exec('window.close(); return null;');
  await desktop.waitForNoWindow(MAIN_TITLE);
  await desktop.waitForWindow(PET_TITLE);

  // Both windows still exist, their pages with them.
  assert.equal(await existing(desktop, MAIN_TITLE), 1, 'the main window still exists');
  await switchToLabel(session, 'main');
  await switchToLabel(session, 'pet');
  assert.deepEqual(await invoke(session, 'show_main_window'), { value: null });
  await desktop.waitForWindow(MAIN_TITLE);
});

test('two first opens of the settings window at once share one window', async (t) => {
  const { desktop, session } = await startPanel(t);
  const answers = await run(session, `(b) => Promise.allSettled([
    b.invoke('open_settings_window', { tab: 'pet' }),
    b.invoke('open_settings_window', { tab: 'calendar', focus: 'feishu' }),
  ]).then((all) => all.map((r) => r.status === 'fulfilled' ? { ok: r.value } : { err: r.reason }))`);
  assert.deepEqual(answers, { value: [{ ok: null }, { ok: null }] });
  await desktop.waitForWindow(SETTINGS_TITLE);
  assert.equal(await existing(desktop, SETTINGS_TITLE), 1, 'one settings window');
});

test('window commands answer at once while network calls and a save dialog wait on two workers', async (t) => {
  // A service that takes connections and never answers.
  const held = [];
  const server = net.createServer((socket) => { held.push(socket); socket.on('error', () => {}); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => { for (const s of held) s.destroy(); server.close(); });
  const url = `http://127.0.0.1:${server.address().port}/forecast`;

  const { desktop, session } = await startPanel(t, { open: false, env: { MIRVO_TEST_WORKER_THREADS: '2' } });
  await switchToLabel(session, 'pet');
  const programWindows = async () => (await desktop.run('xdotool', ['search', '--onlyvisible', '--class', 'mirvo'])
    .catch(() => '')).split('\n').filter(Boolean).length;
  // The main window exists before anything waits, so what is timed below
  // is the commands themselves and not a page load on a busy machine.
  assert.deepEqual(await invoke(session, 'show_main_window'), { value: null });
  await desktop.waitForWindow(MAIN_TITLE);
  const before = await programWindows();

  await run(session, `(b, url) => {
    window.__waiting = [];
    for (let i = 0; i < 8; i += 1) window.__waiting.push(b.invoke('http_get_json', { url }).catch((e) => e));
    window.__waiting.push(b.invoke('save_backup', { fileName: 'a.json', contents: '{}' }).catch((e) => e));
    return null;
  }`, [url]);
  await waitFor(() => held.length === 8, { what: 'eight requests to reach the silent service' });
  await waitFor(async () => (await programWindows()) > before, { what: 'the save dialog' });

  // A starved pool answers only when the network calls time out (20 s).
  const started = Date.now();
  assert.deepEqual(await invoke(session, 'toggle_main_window'), { value: false });
  assert.deepEqual(await invoke(session, 'toggle_main_window'), { value: true });
  assert.deepEqual(await invoke(session, 'show_main_window'), { value: null });
  assert.ok(Date.now() - started < 15000, `window commands took ${Date.now() - started} ms`);
  await desktop.waitForWindow(MAIN_TITLE);
});

test('open_target never runs a file through a shell: an executable text opens in its viewer, a fake program is refused', async (t) => {
  const { desktop, session } = await startPanel(t);
  const dir = path.join(desktop.tmp, 'apps');
  fs.mkdirSync(dir);
  const marker = (name) => path.join(dir, `${name}.ran`);
  const script = (name) => `touch "${marker(name)}"\n`;
  // A viewer for text of our own: it copies the file it is given.
  const opened = path.join(dir, 'opened');
  fs.mkdirSync(path.join(desktop.dirs.data, 'applications'), { recursive: true });
  fs.writeFileSync(path.join(desktop.dirs.data, 'applications', 'mirvo-test-text.desktop'),
    `[Desktop Entry]\nType=Application\nName=Text\nMimeType=text/plain;\nExec=/bin/cp %f ${opened}\n`);
  fs.writeFileSync(path.join(desktop.dirs.config, 'mimeapps.list'),
    '[Default Applications]\ntext/plain=mirvo-test-text.desktop\n');
  // As a drive that marks every file executable shows them.
  const notes = path.join(dir, 'notes.txt');
  fs.writeFileSync(notes, script('notes'), { mode: 0o755 });
  const exe = path.join(dir, 'Tool.EXE');
  fs.writeFileSync(exe, script('exe'), { mode: 0o755 });
  const program = path.join(dir, 'real-program');
  fs.writeFileSync(program, `#!/bin/sh\n${script('program')}`, { mode: 0o755 });

  assert.deepEqual(await invoke(session, 'open_target', { target: exe, kind: 'app' }),
    { error: '无法启动应用：这个文件不是这台电脑能直接运行的程序', type: 'string' });
  assert.deepEqual(await invoke(session, 'open_target', { target: notes, kind: 'app' }), { value: null });
  await waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8') === script('notes'),
    { what: 'the executable text to open in its viewer' });
  assert.deepEqual(await invoke(session, 'open_target', { target: program, kind: 'app' }), { value: null });
  await waitFor(() => fs.existsSync(marker('program')), { what: 'the real program to run' });
  assert.equal(fs.existsSync(marker('notes')), false, 'notes.txt ran nothing');
  assert.equal(fs.existsSync(marker('exe')), false, 'Tool.EXE ran nothing');
});

test('a page message nested 100,000 deep is refused with a clear text and the host goes on answering', async (t) => {
  const { session } = await startPanel(t, { open: false });
  await switchToLabel(session, 'pet');
  const answer = await run(session, `() => {
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    const text = '{"kind":"emit","event":"page://deep","payload":' + deep + '}';
    return window.webkit.messageHandlers.mirvo.postMessage(text)
      .then(() => 'answered', (e) => 'refused: ' + (e && e.message));
  }`);
  assert.deepEqual(answer, {
    value: 'refused: Malformed bridge message: lists and objects nest deeper than 1000 levels',
  });
  assert.deepEqual(await invoke(session, 'hide_sticky_window'), { value: null });
});
