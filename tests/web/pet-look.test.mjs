// How the mascot looks: palettes, mood poses, switches. Saves a screenshot of
// every theme and mood under tests/web/screenshots/ for a person to look at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { ROOT } from './harness.mjs';
import { openPet, doc, settle } from './pet-helpers.mjs';

const SHOTS = path.join(ROOT, 'tests', 'web', 'screenshots');
const NOON = '2026-03-02T12:00:00+08:00';

const PALETTES = {
  cream: ['#fbf0da', '#39352b', 'rgba(244, 205, 145, .52)'],
  mint: ['#eaf3e4', '#314036', 'rgba(164, 202, 158, .52)'],
  peach: ['#fbe8df', '#3f342d', 'rgba(243, 176, 145, .5)'],
  night: ['#e8e8f1', '#33364b', 'rgba(150, 158, 204, .48)'],
};
const MOODS = ['idle', 'focus', 'happy', 'sleepy', 'rest'];

async function show(h, state) {
  await h.emitHost('mirvo:state', { json: JSON.stringify(state), source: 'win_look' });
  await settle(h);
}

// Which parts of the face show, and what animates.
function looks(h) {
  return h.page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const shown = (s) => getComputedStyle(q(s)).display !== 'none';
    const anim = (s) => getComputedStyle(q(s)).animationName;
    return {
      mouth: shown('.pet-mouth'),
      yawn: shown('.pet-yawn'),
      laugh: shown('.pet-laugh'),
      zzz: anim('.pet-zzz span'),
      avatar: anim('.pet-avatar'),
      body: anim('.pet-body'),
      eye: anim('.pet-eye'),
    };
  });
}

test('every theme and mood is drawn (screenshots saved)', async (t) => {
  mkdirSync(SHOTS, { recursive: true });
  const h = await openPet(t, { bridge: true, clock: NOON });
  await h.waitForListener('mirvo:state');
  for (const [theme, [base, pupil, glow]] of Object.entries(PALETTES)) {
    for (const mood of MOODS) {
      await show(h, doc({ profile: { theme }, meta: { moodOverride: mood } }));
      const vars = await h.page.evaluate(() => {
        const cs = getComputedStyle(document.body);
        return ['--pet-base', '--pet-pupil', '--pet-glow'].map((v) => cs.getPropertyValue(v).trim());
      });
      assert.deepEqual(vars, [base, pupil, glow], `${theme} palette`);
      await h.page.mouse.move(400, 400); // off the page: no greeting pose
      await h.page.screenshot({ path: path.join(SHOTS, `pet-${theme}-${mood}.png`), animations: 'disabled' });
    }
  }
  // An unknown theme draws in cream rather than in no colour at all.
  await show(h, doc({ profile: { theme: 'neon' } }));
  assert.equal(await h.page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--pet-base').trim()), '#fbf0da');
  // The night theme darkens the menu.
  await show(h, doc({ profile: { theme: 'night' } }));
  await h.page.mouse.click(30, 30, { button: 'right' });
  assert.equal(await h.page.evaluate(() => getComputedStyle(document.getElementById('petContextMenu')).backgroundColor), 'rgba(33, 42, 36, 0.98)');
  await h.page.screenshot({ path: path.join(SHOTS, 'pet-night-menu.png'), animations: 'disabled' });
});

test('mood poses: which mouth shows, what moves', async (t) => {
  const h = await openPet(t, { bridge: true, clock: NOON });
  await h.waitForListener('mirvo:state');
  const cases = {
    idle: { mouth: true, yawn: false, laugh: false, zzz: 'none', avatar: 'pet-float', body: 'pet-breathe', eye: 'pet-blink' },
    care: { mouth: true, yawn: false, laugh: false, zzz: 'none', avatar: 'pet-float', body: 'pet-breathe', eye: 'pet-blink' },
    focus: { mouth: true, yawn: false, laugh: false, zzz: 'none', avatar: 'pet-float', body: 'pet-breathe', eye: 'pet-blink' },
    happy: { mouth: false, yawn: false, laugh: true, zzz: 'none', avatar: 'pet-hop', body: 'pet-breathe', eye: 'none' },
    sleepy: { mouth: false, yawn: true, laugh: false, zzz: 'none', avatar: 'pet-float', body: 'pet-breathe', eye: 'none' },
    rest: { mouth: false, yawn: false, laugh: false, zzz: 'pet-zzz', avatar: 'pet-float', body: 'none', eye: 'none' },
  };
  for (const [mood, expected] of Object.entries(cases)) {
    await show(h, doc({ meta: { moodOverride: mood } }));
    assert.deepEqual(await looks(h), expected, mood);
  }
  // Idle animations off: the mascot stands still but still blinks and snores.
  await show(h, doc({ meta: { moodOverride: 'rest' }, settings: { appearance: { idleAnimations: false } } }));
  assert.deepEqual(await looks(h), { ...cases.rest, avatar: 'none' });
  await show(h, doc({ meta: { moodOverride: 'focus' }, settings: { appearance: { idleAnimations: false } } }));
  const still = await h.page.evaluate(() => ['.pet-avatar', '.pet-body', '.pet-sprout', '.pet-aura', '.pet-shadow', '.pet-eye']
    .map((s) => getComputedStyle(document.querySelector(s)).animationName));
  assert.deepEqual(still, ['none', 'none', 'none', 'none', 'none', 'pet-blink']);
});

test('pointer over the pet: it grows a little, pauses its float and shows the hint', async (t) => {
  const h = await openPet(t, { bridge: true, clock: NOON, state: doc({ profile: { petSize: 1.1 } }) });
  const read = () => h.page.evaluate(() => {
    const a = getComputedStyle(document.getElementById('petAvatar'));
    return { scale: a.scale, play: a.animationPlayState, badge: getComputedStyle(document.getElementById('petBadge')).transitionDuration };
  });
  await h.page.mouse.move(400, 400);
  // The stored size eases in from 1 after the load.
  await h.page.waitForFunction(() => getComputedStyle(document.getElementById('petAvatar')).scale === '1.1');
  assert.deepEqual(await read(), { scale: '1.1', play: 'running', badge: '0.25s' });
  await h.page.mouse.move(110, 120);
  await h.page.waitForFunction(() => Math.abs(Number(getComputedStyle(document.getElementById('petAvatar')).scale) - 1.1 * 1.035) < 1e-4);
  assert.equal((await read()).play, 'paused');
  await h.page.waitForFunction(() => getComputedStyle(document.getElementById('petBadge')).opacity === '1');
  assert.equal(await h.page.locator('#petBadge').textContent(), '轻点打开 · 拖到边上藏起来');
});

test('fonts: a CJK face that exists on Linux comes before the generic family', async (t) => {
  const h = await openPet(t, { bridge: false });
  const family = await h.page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(family, /"Noto Sans CJK SC", sans-serif$/);
  await h.page.mouse.click(60, 40, { button: 'right' });
  const menuFont = await h.page.evaluate(() => getComputedStyle(document.querySelector('[data-pet-action="open"]')).fontFamily);
  assert.equal(menuFont, family);
});
