// Dragging the pet's window, docking it at a monitor edge, restoring its place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPet, reloadPet, doc, positions, storedPlace, settle, dragBy } from './pet-helpers.mjs';

// A 2560 x 1440 monitor at scale 1.5: the pet window is 330 x 390 physical pixels.
const HIDPI = {
  size: { width: 330, height: 390 },
  monitor: { name: 'DP-1', position: { x: 0, y: 0 }, size: { width: 2560, height: 1440 }, scaleFactor: 1.5 },
  scale: 1.5,
};

const hover = (h, type) => h.page.evaluate((t) => {
  document.getElementById('petZone').dispatchEvent(new PointerEvent(t));
}, type).then(() => settle(h));

const commandNames = (h) => h.invocations.map((i) => i.command);

test('scale 1.5 on 2560 x 1440: a drop 40 px from the left docks and peeks with a 117 px strip', async (t) => {
  const h = await openPet(t, { bridge: true, state: doc(), window: { ...HIDPI, position: { x: 46, y: 1100 } } });
  assert.deepEqual(positions(h), [], 'no stored place: the host placement stays');
  await dragBy(h, -4, 0); // 4 CSS px = 6 physical px
  assert.deepEqual(positions(h), [{ x: 40, y: 1100 }, { x: 0, y: 966 }, { x: -213, y: 966 }]);
  assert.deepEqual(await storedPlace(h), { edge: 'left', x: -213, y: 966 });
  assert.deepEqual(commandNames(h), [], 'a drag never opens the panel');

  // Hovering slides it fully out and back; each move is remembered.
  await hover(h, 'pointerenter');
  assert.deepEqual(h.window.position, { x: 0, y: 966 });
  assert.deepEqual(await storedPlace(h), { edge: 'left', x: 0, y: 966 });
  await hover(h, 'pointerenter');
  assert.equal(positions(h).length, 4, 'entering again while fully shown does nothing');
  await hover(h, 'pointerleave');
  assert.deepEqual(h.window.position, { x: -213, y: 966 });

  // A click on the docked pet toggles the panel and leaves the dock as it is.
  await hover(h, 'pointerenter');
  await h.page.mouse.click(110, 120);
  await settle(h);
  assert.deepEqual(commandNames(h), ['toggle_main_window']);
  assert.deepEqual(await storedPlace(h), { edge: 'left', x: 0, y: 966 });
});

test('the snap distance decides the edge, left winning when both are near', async (t) => {
  const narrow = { name: 'tiny', position: { x: 0, y: 0 }, size: { width: 360, height: 800 }, scaleFactor: 1 };
  const cases = [
    // [window, drop x (physical), expected edge, expected final x]
    [HIDPI, 51, 'left', -213],
    [HIDPI, 52, '', 52],
    [HIDPI, 2179, 'right', 2443],
    [HIDPI, 2178, '', 2178],
    [{ size: { width: 330, height: 390 }, monitor: narrow, scale: 1 }, 10, 'left', -252],
    [{ monitor: { ...HIDPI.monitor, position: { x: -2560, y: 0 } }, size: HIDPI.size, scale: 1.5 }, -2509, 'left', -2773],
  ];
  const h = await openPet(t, { bridge: true });
  for (const [win, dropX, edge, finalX] of cases) {
    // Pressed 6 physical px left of the drop place and moved there.
    await reloadPet(h, { place: null, window: { ...win, position: { x: dropX - 6, y: 300 } } });
    await dragBy(h, 6 / win.scale, 0);
    const label = `${win.monitor.name} drop at ${dropX}`;
    assert.deepEqual(positions(h)[0], { x: dropX, y: 300 }, label);
    assert.equal(h.window.position.x, finalX, label);
    assert.deepEqual(await storedPlace(h), { edge, x: finalX, y: 300 }, label);
  }
});

test('a press that moves 3 physical px is a click, 4 px is a drag', async (t) => {
  const cases = [
    // [scale, CSS move, is a drag]
    [1, [3, 0], false],
    [1, [2, 2], false],
    [1, [0, 4], true],
    [1, [3, 3], true],
    [1.5, [2, 0], false],
    [1.5, [3, 0], true],
  ];
  const h = await openPet(t, { bridge: true, commands: { toggle_main_window: true } });
  for (const [scale, [dx, dy], isDrag] of cases) {
    await reloadPet(h, {
      place: null,
      window: { position: { x: 600, y: 400 }, scale, monitor: { name: 'm', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: scale } },
    });
    await dragBy(h, dx, dy);
    const label = `scale ${scale} move ${dx},${dy}`;
    assert.deepEqual(commandNames(h), isDrag ? [] : ['toggle_main_window'], label);
    if (isDrag) {
      const to = { x: Math.round(600 + dx * scale), y: Math.round(400 + dy * scale) };
      assert.deepEqual(positions(h), [to], label);
      assert.deepEqual(await storedPlace(h), { edge: '', ...to }, label);
    } else {
      assert.deepEqual(positions(h), [], label);
      assert.equal(await storedPlace(h), null, label);
    }
    assert.equal(await h.page.locator('#petShell.is-dragging').count(), 0);
  }
});

test('restoring a stored place clamps it onto the monitor', async (t) => {
  const cases = [
    // [record, expected position, docked edge]
    [{ edge: '', x: -5000, y: 99999 }, { x: -160, y: 772 }, ''],
    [{ edge: '', x: 5000, y: -40 }, { x: 1860, y: 0 }, ''],
    [{ edge: '', x: 300.4, y: 200.6 }, { x: 300, y: 201 }, ''],
    [{ edge: 'top', x: 300, y: 200 }, { x: 300, y: 200 }, ''],
    [{ edge: 'right', x: 5, y: 300 }, { x: 1700, y: 300 }, 'right'],
    [{ edge: 'left', x: 900, y: -50 }, { x: 0, y: 0 }, 'left'],
  ];
  const h = await openPet(t, { bridge: true });
  for (const [place, expected, edge] of cases) {
    await reloadPet(h, { place });
    const label = JSON.stringify(place);
    assert.deepEqual(positions(h), [expected], label);
    // A restored dock starts fully shown and withdraws when the pointer leaves.
    await hover(h, 'pointerleave');
    const peekX = { left: -142, right: 1842 }[edge];
    assert.deepEqual(positions(h).length, edge ? 2 : 1, label);
    if (edge) assert.deepEqual(positions(h)[1], { x: peekX, y: expected.y }, label);
  }
});

test('a place record of any other shape is ignored without an error', async (t) => {
  const records = ['not json', '{"x":"5","y":1}', '[1,2]', '42', 'null', '"left"', '{"x":1}', '{"edge":"left"}', '{"x":null,"y":3}'];
  const h = await openPet(t, { bridge: true });
  for (const place of records) {
    await reloadPet(h, { place });
    assert.deepEqual(positions(h), [], place);
    assert.deepEqual(h.window.position, { x: 1658, y: 728 }, place);
  }
});

test('the host undock hook frees a docked pet and leaves a free one alone', async (t) => {
  const h = await openPet(t, { bridge: true, window: { position: { x: 1900, y: 600 } } });
  await h.page.evaluate(() => window.__MIRVO_PET_UNDOCK__());
  await settle(h);
  assert.deepEqual(positions(h), []);
  assert.equal(await storedPlace(h), null, 'the hook on a free pet stores nothing');

  await dragBy(h, 0, 4); // dropped at the right edge: docks and peeks
  assert.deepEqual(h.window.position, { x: 1842, y: 604 });
  await h.page.evaluate(() => window.__MIRVO_PET_UNDOCK__());
  await settle(h);
  assert.deepEqual(h.window.position, { x: 1700, y: 604 });
  assert.deepEqual(await storedPlace(h), { edge: '', x: 1700, y: 604 });
  const moves = positions(h).length;
  await hover(h, 'pointerleave');
  await hover(h, 'pointerenter');
  assert.equal(positions(h).length, moves, 'a freed pet no longer peeks');
});

test('a rewrite keeps the other fields of the record', async (t) => {
  const h = await openPet(t, { bridge: true, place: { edge: '', x: 500, y: 400, pinned: 'yes' } });
  assert.deepEqual(h.window.position, { x: 500, y: 400 });
  await dragBy(h, 10, 0);
  assert.deepEqual(await storedPlace(h), { edge: '', x: 510, y: 400, pinned: 'yes' });
});

test('bad monitor answers: the pet stays reachable and nothing throws', async (t) => {
  const cases = [
    // [window options, failing operations]
    [{ monitor: { ...HIDPI.monitor, scaleFactor: 0 } }, []],
    [{ monitor: { ...HIDPI.monitor, scaleFactor: NaN } }, []],
    [{ monitor: { ...HIDPI.monitor, scaleFactor: 'big' } }, []],
    [{ monitor: null }, []],
    [{ monitor: { name: 'odd', position: { x: 'a' }, size: { width: 2560 } } }, []],
    [{ monitor: { ...HIDPI.monitor, size: { width: 0, height: 0 } } }, []],
    [{}, ['currentMonitor']],
  ];
  const plain = await openPet(t, { bridge: true });
  const failing = await openPet(t, { bridge: true, failOps: ['currentMonitor'] });
  for (const [win, failOps] of cases) {
    const h = failOps.length ? failing : plain;
    await reloadPet(h, { place: { edge: '', x: -5000, y: 99999 }, window: { position: { x: 100, y: 300 }, ...win } });
    const label = JSON.stringify(win) + failOps;
    const screen = await h.page.evaluate(() => ({ x: screen.availLeft, y: screen.availTop, w: screen.availWidth, h: screen.availHeight }));
    const fallback = !win.monitor || typeof win.monitor.position?.x !== 'number' || win.monitor.size.width === 0 || failOps.length;
    const b = fallback ? screen : { x: 0, y: 0, w: 2560, h: 1440 };
    // Restored on the monitor (or the screen when there is none): 60 px kept, above the 48 px margin.
    assert.deepEqual(positions(h), [{ x: b.x - 220 + 60, y: Math.max(b.y, b.y + b.h - 260 - 48) }], label);
    // Dropped near the left edge it peeks with a 78 px strip: a bad scale counts as 1.
    h.window.position = { x: b.x + 16, y: b.y };
    await dragBy(h, 4, 0);
    assert.deepEqual(h.window.position, { x: b.x - 220 + 78, y: b.y }, label);
    assert.deepEqual(await storedPlace(h), { edge: 'left', x: b.x - 142, y: b.y }, label);
  }
});

test('a window scale factor that is not a number counts as 1 while dragging', async (t) => {
  const h = await openPet(t, { bridge: true });
  for (const scale of [NaN, 0, null, 'x']) {
    await reloadPet(h, { place: null, window: { position: { x: 600, y: 400 }, scale } });
    await dragBy(h, 5, 0);
    assert.deepEqual(positions(h), [{ x: 605, y: 400 }], String(scale));
  }
});

test('failed window queries end the move quietly', async (t) => {
  const h = await openPet(t, {
    bridge: true, failOps: ['outerPosition', 'outerSize'], commands: { toggle_main_window: true },
    place: { edge: 'left', x: 0, y: 0 },
  });
  assert.deepEqual(positions(h), [], 'no size: no restore');
  await dragBy(h, 30, 0);
  assert.deepEqual(positions(h), [], 'no position at the press: the window is not moved');
  await h.page.evaluate(() => window.__MIRVO_PET_UNDOCK__());
  await hover(h, 'pointerenter');
  assert.deepEqual(commandNames(h), []);
  assert.deepEqual(await storedPlace(h), { edge: 'left', x: 0, y: 0 });
});

test('in a plain browser a drag only changes the cursor and pauses the mascot', async (t) => {
  const h = await openPet(t, { bridge: false });
  await dragBy(h, 40, 20, { release: false });
  const during = await h.page.evaluate(() => {
    const shell = document.getElementById('petShell');
    const avatar = document.getElementById('petAvatar');
    return {
      dragging: shell.classList.contains('is-dragging'),
      cursor: getComputedStyle(shell).cursor,
      play: getComputedStyle(avatar).animationPlayState,
    };
  });
  assert.deepEqual(during, { dragging: true, cursor: 'grabbing', play: 'paused' });
  await h.page.mouse.up();
  await settle(h);
  assert.equal(await h.page.locator('#petShell.is-dragging').count(), 0);
  assert.equal(await storedPlace(h), null);
  assert.equal(await h.page.locator('#petStateLabel').textContent(), '在呢', 'a drag is not a click');
});
