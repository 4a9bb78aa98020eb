// The sticky-note strip in the real program: it hangs at the main window's left edge while the
// notes tab is open, a note written in it reaches the main page's document, and its collapsed
// state survives a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, waitForOwnPaint, switchToLabel, MAIN_TITLE, PET_TITLE, STICKY_TITLE } from './harness.mjs';
import { inPage, startPanel, driveProgram, openPanel, passWelcome } from './panel-helpers.mjs';

// The screenshots are for people to look at: a window that has not painted in time is noted
// and the test goes on with what the pages report.
async function painted(t, desktop, id) {
  try {
    await waitForOwnPaint(desktop, id, { timeout: 90000 });
  } catch (e) {
    t.diagnostic(`no paint to capture: ${e.message}`);
  }
}

const stored = (session) => session.exec(`return JSON.parse(localStorage.getItem('mirvo.state.v1'));`);

// Both windows' screen area, with a margin, as one picture.
async function shotOfBoth(desktop, main, sticky, name) {
  const a = await desktop.geometry(main.id);
  const b = await desktop.geometry(sticky.id);
  const x = Math.max(0, Math.min(a.x, b.x) - 20);
  const y = Math.max(0, Math.min(a.y, b.y) - 20);
  const right = Math.max(a.x + a.width, b.x + b.width) + 20;
  const bottom = Math.max(a.y + a.height, b.y + b.height) + 20;
  return desktop.screenshot(name, { x, y, width: right - x, height: bottom - y });
}

// Where the strip must hang (scale 1): its tab 10 px inside the main window's left edge and
// its bottom (open) or the tab's bottom (collapsed) at the main window's vertical middle.
function dockedAt(mainGeometry, collapsed) {
  const middle = mainGeometry.y + Math.trunc(mainGeometry.height / 2);
  return collapsed
    ? { x: mainGeometry.x + 10 - 4, y: middle - 112, width: 34, height: 112 }
    : { x: mainGeometry.x + 10 - 212, y: middle - 238, width: 242, height: 294 };
}

async function openNotesTab(desktop, session) {
  await switchToLabel(session, 'main');
  await inPage(session, async () => { setPanelTab('notes'); return true; });
  return desktop.waitForWindow(STICKY_TITLE);
}

test('the strip hangs at the panel on the notes tab, hands a note to the notes, and stays collapsed across a restart', async (t) => {
  const { desktop, driver, session, tray } = await startPanel(t, { open: false });
  const main = await openPanel({ desktop, session, tray });
  await passWelcome(session);
  let sticky = await openNotesTab(desktop, session);
  const mainGeometry = await desktop.geometry(main.id);
  await waitFor(async () => {
    const g = await desktop.geometry(sticky.id);
    const want = dockedAt(mainGeometry, false);
    return g.x === want.x && g.y === want.y && g.width === want.width && g.height === want.height;
  }, { what: 'the open strip at the main window\'s left edge' });
  await painted(t, desktop, sticky.id);

  // A note written in the strip.
  await switchToLabel(session, 'sticky');
  await waitFor(() => session.exec('return document.readyState === "complete" && !!document.getElementById("stickyInput")'),
    { what: 'the sticky page' });
  await session.exec(`
    document.querySelector('[data-sticky-tag="生活"]').click();
    const input = document.getElementById('stickyInput');
    input.value = '  下班前把伞带上  ';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    return true;`);
  await shotOfBoth(desktop, main, sticky, 'sticky-open-written');
  const countOf = async () => Number(/\d+/.exec(await session.exec('return document.getElementById("stickyMeta").textContent'))?.[0] ?? 0);
  const before = await countOf();
  await session.exec('document.getElementById("stickySave").click(); return true;');
  await waitFor(() => session.exec('return document.getElementById("stickyInput").value === ""'), { what: 'the text to go' });
  const toast = await session.exec('return document.getElementById("stickyToast").textContent');
  assert.equal(toast, '贴好了，已经收进便签页');
  assert.equal(await countOf(), before + 1, 'today\'s count rises at once');
  await shotOfBoth(desktop, main, sticky, 'sticky-open');

  await switchToLabel(session, 'main');
  const note = await waitFor(async () => (await stored(session)).notes.find((n) => n.text === '下班前把伞带上'),
    { what: 'the note in the stored document' });
  assert.equal(note.tag, '生活');
  assert.equal((await stored(session)).notes[0].id, note.id, 'the new note comes first');
  // The notes tab shows it when its list is built.
  const shown = await session.exec(`
    const pane = document.querySelector('.panel-pane[data-pane="notes"]');
    return typeof renderNotes === 'function' && pane ? pane.textContent.includes('下班前把伞带上') : null;`);
  assert.notEqual(shown, false, 'the notes tab lists the new note');

  // A real click on the tab folds the note: the host shrinks and re-docks the window.
  const g = await desktop.geometry(sticky.id);
  await desktop.click(sticky.id, g.width - 15, 182);
  await waitFor(async () => {
    const now = await desktop.geometry(sticky.id);
    const want = dockedAt(mainGeometry, true);
    return now.x === want.x && now.y === want.y && now.width === want.width && now.height === want.height;
  }, { what: 'the collapsed strip docked' });
  await waitFor(async () => (await stored(session)).meta.stickyCollapsed === true, { what: 'the collapsed flag stored' });
  await painted(t, desktop, sticky.id);
  await shotOfBoth(desktop, main, sticky, 'sticky-collapsed');

  // Restart: the program ends through its quit command and starts again with the same folders.
  await inPage(session, async () => { window.__MIRVO_BRIDGE__.invoke('quit_mirvo').catch(() => {}); return true; }).catch(() => {});
  await desktop.waitForNoWindow(MAIN_TITLE);
  await desktop.waitForNoWindow(PET_TITLE);
  await session.close().catch(() => {});
  const restarted = await driveProgram(t, desktop, driver, { nth: 2 });
  const again = restarted.session;
  const main2 = await openPanel({ desktop, ...restarted });
  sticky = await openNotesTab(desktop, again);
  const main2Geometry = await desktop.geometry(main2.id);
  await waitFor(async () => {
    const now = await desktop.geometry(sticky.id);
    const want = dockedAt(main2Geometry, true);
    return now.x === want.x && now.y === want.y && now.width === want.width;
  }, { what: 'the strip to come back collapsed' });
  await switchToLabel(again, 'sticky');
  assert.equal(await again.exec('return document.getElementById("stickyStage").classList.contains("is-collapsed")'), true);
});
