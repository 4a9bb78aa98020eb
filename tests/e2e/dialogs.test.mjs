// The program's own dialogs in the real program: a page's confirm, alert and prompt come up
// as a window of the program titled "棠屿" over the page's window (not WebKit's dialog drawn
// inside the view), answered by a person's keys and clicks; the answer always reaches the
// page, also when the window under the dialog is hidden; the backup's save dialog has its title.
//
// WebDriver's alert commands answer only WebKit's own dialog, so under automation the program
// keeps WebKit's unless MIRVO_SCRIPT_DIALOGS=host asks for its own, as here. While the dialog
// is up the page's script waits in confirm(), so nothing runs in the page until it is
// answered: the dialog is found, looked at and answered through X alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startDesktop, waitFor, waitForOwnPaint, switchToLabel, pictureStats, PET_TITLE, SETTINGS_TITLE,
} from './harness.mjs';
import {
  startPanel, driveProgram, inPage, clickElement, openSettingsFromTray, showSettingsTab, passWelcome, settleScreen,
  waitForUsable,
} from './panel-helpers.mjs';

const DIALOG_TITLE = '棠屿';
const NOTE_TEXT = '对话框测试的便签';
const dialogs = (desktop) => desktop.windows({ names: [DIALOG_TITLE] });

async function startWithNote(t) {
  const started = await startPanel(t, { env: { MIRVO_SCRIPT_DIALOGS: 'host' } });
  const { desktop, session, main } = started;
  await passWelcome(session);
  await inPage(session, `async () => {
    const now = Date.now();
    S.notes = [{ id: 'note-dialog', text: arguments[0], tag: '工作', pinned: false, createdAt: now, updatedAt: now }];
    saveState();
    setPanelTab('notes');
    renderNotes();
    return true;
  }`, [NOTE_TEXT]);
  // The page stands still while it waits for an answer: the picture under the dialog is the
  // one it had, so the notes tab is settled first.
  await waitFor(() => session.exec(`return activePanelTab === 'notes'`), { what: 'the notes tab' });
  await settleScreen(desktop, session, main.id);
  return started;
}

// Keys (or 'type:text') to the dialog, which has the focus, through XTEST as a person's typing.
async function pressKeys(desktop, id, keys) {
  await waitFor(async () => (await desktop.activeWindow()) === id, { what: 'the dialog to have the focus' });
  for (const key of keys) {
    if (key.startsWith('type:')) {
      await desktop.run('xdotool', ['type', '--delay', '30', key.slice(5)]);
    } else {
      await desktop.run('xdotool', ['key', '--clearmodifiers', key]);
    }
  }
}

const noteKept = (session) => session.exec(`return S.notes.some((n) => n.id === 'note-dialog')
  && document.querySelector('[data-note-delete="note-dialog"]') !== null`);

// Clicks the note's delete button and waits for the program's dialog to take the focus.
async function askToDelete(desktop, session, main) {
  assert.deepEqual(await dialogs(desktop), []);
  await clickElement(desktop, session, main.id, '[data-note-delete="note-dialog"]');
  const [dialog] = await waitFor(async () => {
    const up = await dialogs(desktop);
    return up.length && (await desktop.activeWindow()) === up[0].id && up;
  }, { what: 'the confirmation dialog to come up with the focus' });
  await waitForOwnPaint(desktop, dialog.id);
  return dialog;
}

test('a delete asks in a dialog of the program over its window: Escape and cancel keep the note, confirm removes it', async (t) => {
  const { desktop, session, main } = await startWithNote(t);

  const dialog = await askToDelete(desktop, session, main);
  await desktop.screenshot('dialogs-confirm-delete');
  // Its own window, owned by the panel, and nothing of WebKit's drawn in the page.
  assert.equal(await desktop.transientFor(dialog.id), Number(main.id));
  const text = await desktop.run('xprop', ['-id', dialog.id, '_NET_WM_STATE', '_NET_WM_WINDOW_TYPE']);
  assert.match(text, /_NET_WM_WINDOW_TYPE_DIALOG/);
  assert.match(text, /_NET_WM_STATE_MODAL/);
  const box = await desktop.geometry(dialog.id);
  const panel = await desktop.geometry(main.id);
  assert.ok(box.width > 200 && box.height > 80, JSON.stringify(box));
  assert.ok(Math.abs((box.x + box.width / 2) - (panel.x + panel.width / 2)) < 40, 'centred on the panel');

  // Escape cancels: the page's confirm() answers false, the note stays.
  await pressKeys(desktop, dialog.id, ['Escape']);
  await desktop.waitForNoWindow(DIALOG_TITLE);
  assert.equal(await noteKept(session), true);

  // The cancel button, clicked as a person does (the left one of the two).
  const again = await askToDelete(desktop, session, main);
  const g = await desktop.geometry(again.id);
  // GTK's message dialog lays its buttons side by side across the bottom row: the cancel
  // button is the left half.
  await desktop.click(again.id, Math.round(g.width / 4), g.height - 16);
  await desktop.waitForNoWindow(DIALOG_TITLE);
  assert.equal(await noteKept(session), true);

  // Return takes the default, the confirm button: the note goes.
  const third = await askToDelete(desktop, session, main);
  await pressKeys(desktop, third.id, ['Return']);
  await desktop.waitForNoWindow(DIALOG_TITLE);
  await waitFor(async () => (await noteKept(session)) === false, { what: 'the note to be deleted' });
  assert.equal(await session.exec(`return JSON.parse(localStorage.getItem('mirvo.state.v1')).notes.length`), 0);
});

test('the answer reaches the page when the window manager closes the dialog or the window under it is hidden', async (t) => {
  const { desktop, session, main, pet, tray } = await startWithNote(t);

  // Closed by the window manager (the title bar's close): cancelled.
  const dialog = await askToDelete(desktop, session, main);
  await desktop.closeWindow(dialog.id);
  await desktop.waitForNoWindow(DIALOG_TITLE);
  assert.equal(await noteKept(session), true);

  // The pet asks; the tray hides the pet while the question is up: the dialog goes with it
  // and the page is answered (cancel), so its script runs on.
  await switchToLabel(session, 'pet');
  await session.exec(`window.__answer = undefined;
    setTimeout(() => { window.__answer = { value: confirm('还在吗？') }; }, 0);`);
  const [asked] = await waitFor(async () => {
    const up = await dialogs(desktop);
    return up.length && up;
  }, { what: 'the pet\'s question' });
  assert.equal(await desktop.transientFor(asked.id), Number(pet.id));
  await tray.click('隐藏桌宠');
  await desktop.waitForNoWindow(DIALOG_TITLE);
  assert.deepEqual(await waitFor(() => session.exec('return window.__answer'), { what: 'the answer' }), { value: false });
  assert.equal((await desktop.windows({ visible: false, names: [DIALOG_TITLE] })).length, 0, 'no dialog left behind');
});

test('alert and prompt: one button for an alert; a prompt answers the typed text, or null when cancelled', async (t) => {
  const { desktop, session, main } = await startWithNote(t);
  // Each asks from a timer, so that the script run by WebDriver returns before the page waits.
  const ask = (call) => session.exec(`window.__answer = undefined;
    setTimeout(() => { window.__answer = { value: ${call} }; }, 0);`);
  const up = () => waitFor(async () => {
    const [found] = await dialogs(desktop);
    return found && (await desktop.activeWindow()) === found.id && found;
  }, { what: 'the dialog' });
  const answer = () => waitFor(() => session.exec('return window.__answer'), { what: 'the answer' });

  const cases = [
    { call: `alert('<b>只是</b>告诉你一声')`, keys: ['Return'], want: null, shot: 'dialogs-alert' },
    { call: `prompt('起个名字', '小棠')`, keys: ['ctrl+a', 'type:阿屿', 'Return'], want: '阿屿', shot: 'dialogs-prompt' },
    { call: `prompt('起个名字', '小棠')`, keys: ['Escape'], want: null },
    { call: `confirm('<i>markup</i> stays text')`, keys: ['Return'], want: true, shot: 'dialogs-confirm-text' },
  ];
  for (const c of cases) {
    await ask(c.call);
    const dialog = await up();
    assert.equal(await desktop.transientFor(dialog.id), Number(main.id));
    await waitForOwnPaint(desktop, dialog.id);
    if (c.shot) await desktop.screenshot(c.shot, await desktop.geometry(dialog.id));
    await pressKeys(desktop, dialog.id, c.keys);
    await desktop.waitForNoWindow(DIALOG_TITLE);
    assert.deepEqual((await answer()).value ?? null, c.want, c.call);
  }
});

test('the backup export opens its save dialog titled "导出备份"', async (t) => {
  const { desktop, session, tray } = await startPanel(t, { env: { MIRVO_SCRIPT_DIALOGS: 'host' } });
  const settings = await openSettingsFromTray(desktop, session, tray);
  await showSettingsTab(desktop, session, settings.id, 'data');
  await clickElement(desktop, session, settings.id, '#exportBtn');
  const [saveDialog] = await desktop.waitForWindow('导出备份', { timeout: 60000 }).then((w) => [w]);
  assert.equal(await desktop.transientFor(saveDialog.id), Number(settings.id));
  await waitFor(async () => (await desktop.activeWindow()) === saveDialog.id, { what: 'the save dialog to take the focus' });
  await pressKeys(desktop, saveDialog.id, ['Escape']);
  await desktop.waitForNoWindow('导出备份');
  // Cancelled: no saved toast, no error.
  assert.equal(await session.exec(`return document.querySelectorAll('#toastStack .toast.is-alert').length`), 0);
});

// The program started from a folder that is not the person's (a checkout, a launcher's own
// folder): the export's dialog opens in the documents folder the desktop names in its
// user-dirs.dirs, or in the home folder when it names none, and Enter as it opens saves there.
for (const { named, folder } of [
  { named: true, folder: (home) => path.join(home, '文档') },
  { named: false, folder: (home) => home },
]) {
  test(`accepting the export's save dialog as it opens saves into ${named ? 'the documents folder' : 'the home folder'}, not the program's working folder`, async (t) => {
    const desktop = await startDesktop(t);
    const wanted = folder(desktop.home);
    if (named) {
      fs.mkdirSync(wanted);
      fs.writeFileSync(path.join(desktop.dirs.config, 'user-dirs.dirs'), 'XDG_DOCUMENTS_DIR="$HOME/文档"\n');
    }
    const startedIn = path.join(desktop.tmp, 'started-here');
    fs.mkdirSync(startedIn);
    const driver = await desktop.webdriver({ cwd: startedIn });
    const { session, tray } = await driveProgram(t, desktop, driver);
    const settings = await openSettingsFromTray(desktop, session, tray);
    await showSettingsTab(desktop, session, settings.id, 'data');
    await clickElement(desktop, session, settings.id, '#exportBtn');
    const saveDialog = await desktop.waitForWindow('导出备份', { timeout: 60000 });
    await waitForOwnPaint(desktop, saveDialog.id);
    if (named) await desktop.screenshot('dialogs-export-opens-in-documents', await desktop.geometry(saveDialog.id));
    await pressKeys(desktop, saveDialog.id, ['Return']);
    await desktop.waitForNoWindow('导出备份');

    const backups = (dir) => fs.readdirSync(dir).filter((name) => /^mirvo-backup-.*\.json$/.test(name));
    await waitFor(() => backups(wanted).length + backups(startedIn).length > 0, { what: 'the backup to be saved' });
    assert.deepEqual(backups(startedIn), [], 'nothing saved where the program was started');
    const [saved] = backups(wanted);
    assert.ok(saved, `saved in ${wanted}`);
    const text = await waitFor(() => {
      const contents = fs.readFileSync(path.join(wanted, saved), 'utf8');
      return contents.endsWith('}') && contents;
    }, { what: 'the whole backup' });
    assert.equal(typeof JSON.parse(text).meta.exportVersion, 'number');
  });
}

// Where to click an element of the page so that the click reaches it, in the window's client
// coordinates: its middle, checked to be its own.
async function visiblePoint(session, selector) {
  await waitForUsable(session, selector, { hit: true });
  const at = await session.exec(`
    const el = document.querySelector(arguments[0]);
    const b = el.getBoundingClientRect();
    const x = b.left + b.width / 2, y = b.top + b.height / 2;
    const hit = document.elementFromPoint(x, y);
    return hit && (hit === el || el.contains(hit))
      ? { x: Math.round(x * devicePixelRatio), y: Math.round(y * devicePixelRatio) } : null;`, [selector]);
  assert.ok(at, `${selector} shows in its window`);
  return at;
}

// Does `act` (real input through X) again while no window `title` comes up: input that came
// before the page could take it opened nothing (and more of it while the chooser is up
// reaches neither the page nor WebKit, which opens one chooser at a time).
async function actUntilWindow(desktop, act, title) {
  return waitFor(async () => {
    await act();
    return waitFor(async () => (await desktop.windows({ names: [title] }))[0],
      { timeout: 15000, what: `the window "${title}"` }).catch(() => null);
  }, { what: `the window "${title}" after a click` });
}

// WebKit's automation answers a page's file chooser itself (no chooser shows under WebDriver),
// so the program runs on its own here, as a person starts it, and is driven through X alone.
// Where the settings page shows what is clicked, and how many Tab keys lead from the pet's
// name field to its image input (whose label lies below the fold), is found first in a
// WebDriver session of the same program on the same desktop, which then quits.
test('the settings page\'s file inputs open choosers titled as their labels, over the settings window', async (t) => {
  const desktop = await startDesktop(t);
  const driver = await desktop.webdriver();
  const first = await driveProgram(t, desktop, driver);
  let settings = await openSettingsFromTray(desktop, first.session, first.tray);
  const petName = await visiblePoint(first.session, '[data-path="profile.petName"]');
  await desktop.click(settings.id, petName.x, petName.y);
  let tabs = 0;
  while (await first.session.exec('return document.activeElement.id') !== 'petImageInput') {
    assert.ok(tabs < 40, 'Tab reaches the image input');
    await first.session.exec('window.__focusedBefore = document.activeElement;');
    await desktop.run('xdotool', ['key', '--clearmodifiers', 'Tab']);
    tabs += 1;
    // The key has reached the page once the focus has moved on.
    await waitFor(() => first.session.exec('return document.activeElement !== window.__focusedBefore;'),
      { what: 'the focus to move' });
  }
  const dataTab = await visiblePoint(first.session, '[data-settings-tab="data"]');
  await showSettingsTab(desktop, first.session, settings.id, 'data');
  const importBackup = await visiblePoint(first.session, 'label[for="importInput"]');
  await first.tray.click('退出棠屿');
  await desktop.waitForNoWindow(PET_TITLE);
  await first.session.close().catch(() => {});
  await waitFor(() => !desktop.processes().some((p) => /^(mirvo$|WebKit(?!WebDriver))/.test(p.name)),
    { what: 'the program and its web processes to end' });

  desktop.launch();
  const tray = await desktop.tray({ nth: 2 });
  await desktop.waitForWindow(PET_TITLE);
  await tray.click('设置\u2026');
  settings = await desktop.waitForWindow(SETTINGS_TITLE);
  await waitForOwnPaint(desktop, settings.id);

  // The pet's own image, from the keyboard: "上传形象", owned by the settings window and
  // modal to it.
  const chooseImage = async () => {
    await desktop.click(settings.id, petName.x, petName.y);
    await desktop.run('xdotool', ['key', '--clearmodifiers', ...Array(tabs).fill('Tab'), 'space']);
  };
  const imageChooser = await actUntilWindow(desktop, chooseImage, '上传形象');
  assert.equal(await desktop.transientFor(imageChooser.id), Number(settings.id));
  assert.match(await desktop.run('xprop', ['-id', imageChooser.id, '_NET_WM_STATE']), /_NET_WM_STATE_MODAL/);
  assert.deepEqual(await desktop.windows({ names: ['Select File', 'Select Files'] }), []);
  await waitForOwnPaint(desktop, imageChooser.id);
  await desktop.screenshot('dialogs-chooser-pet-image', await desktop.geometry(imageChooser.id));
  // Cancelled, the page has its answer: WebKit opens the next chooser only once the last
  // one was answered.
  await pressKeys(desktop, imageChooser.id, ['Escape']);
  await desktop.waitForNoWindow('上传形象');
  const again = await actUntilWindow(desktop, chooseImage, '上传形象');
  await pressKeys(desktop, again.id, ['Escape']);
  await desktop.waitForNoWindow('上传形象');

  // The backup, by a click on its label: "导入备份", offering JSON files only; the chosen file
  // reaches the page, which asks (in the program's own dialog) before it replaces anything.
  const folder = path.join(desktop.home, 'backups');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'not a backup\n');
  fs.writeFileSync(path.join(folder, 'backup.json'), JSON.stringify({ app: 'Mirvo', notes: [] }));
  const chooseBackup = async () => {
    await desktop.click(settings.id, dataTab.x, dataTab.y);
    await desktop.click(settings.id, importBackup.x, importBackup.y);
  };
  const backupChooser = await actUntilWindow(desktop, chooseBackup, '导入备份');
  assert.equal(await desktop.transientFor(backupChooser.id), Number(settings.id));
  // Typed into, the chooser's location completes to the backup alone: the text file beside it
  // is not offered.
  const listed = await pictureStats(desktop, backupChooser.id);
  await pressKeys(desktop, backupChooser.id, ['ctrl+l', `type:${folder}`, 'Return']);
  await waitFor(async () => (await pictureStats(desktop, backupChooser.id)).deviation !== listed.deviation,
    { what: 'the chooser to complete the folder' });
  await desktop.screenshot('dialogs-chooser-import-backup', await desktop.geometry(backupChooser.id));
  await pressKeys(desktop, backupChooser.id, ['ctrl+l', `type:${path.join(folder, 'backup.json')}`, 'Return']);
  await desktop.waitForNoWindow('导入备份');
  const [question] = await waitFor(async () => {
    const up = await dialogs(desktop);
    return up.length && up;
  }, { what: 'the page to ask before importing the chosen backup' });
  assert.equal(await desktop.transientFor(question.id), Number(settings.id));
  await pressKeys(desktop, question.id, ['Escape']);
  await desktop.waitForNoWindow(DIALOG_TITLE);
});
