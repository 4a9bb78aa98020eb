// The notes, schedule, apps and look-back views in the four themes: nothing spills out of the
// panel sideways, and a screenshot of each is saved for a person to look at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openQuiet, screenshotPath, MORNING } from './main-helpers.mjs';

const THEMES = ['cream', 'mint', 'peach', 'night'];

// CSS animations run on real time, not on the fake clock: the finite ones are finished at once.
const settle = (page) => page.evaluate(() => document.getAnimations()
  .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity)
  .forEach((a) => a.finish()));

// A few records of each kind so that every view has something to show.
function fill() {
  const today = todayKey();
  S.notes[0].pinned = true;
  S.notes.push({ id: 'note_life', text: '周末去菜市场，买一把新鲜的香菜。', tag: '生活', pinned: false, createdAt: nowMs() - 9e6, updatedAt: nowMs() - 9e6 });
  S.events.push({ id: 'event_demo_feishu', title: '飞书 · 产品周会', date: today, time: '10:30', source: '飞书', lead: 10, done: true, remindedAt: null, snoozeUntil: 0, createdAt: 1, demo: true });
  S.settings.calendar.accounts.feishu.connected = true;
  S.apps.unshift({ id: 'app_local', name: '记事本', type: 'app', target: '/usr/bin/gedit', icon: '记', note: '' });
}

test('the tabs look finished in every theme', async (t) => {
  const { page } = await openQuiet(t);
  await page.evaluate(fill);
  for (const theme of THEMES) {
    await page.evaluate((name) => { S.profile.theme = name; applyTheme(); }, theme);
    for (const tab of ['notes', 'schedule', 'apps', 'now']) {
      await page.evaluate((key) => {
        setPanelTab(key);
        if (key === 'notes') openNoteComposer();
        if (key === 'schedule') { scheduleOpenGroups.add('feishu'); renderSchedule(); document.getElementById('eventComposer').hidden = false; }
        if (key === 'now') { toggleHistoryPanel(true); generateHistoryReport(); }
      }, tab);
      await page.clock.runFor(400);
      const pane = `.panel-pane[data-pane="${tab}"]`;
      const spill = await page.$eval(pane, (el) => el.scrollWidth - el.clientWidth);
      assert.ok(spill <= 0, `${theme} ${tab} spills ${spill}px sideways`);
      if (tab === 'now') await page.$eval('#historyPanel', (el) => el.scrollIntoView());
      await settle(page);
      await page.screenshot({ path: screenshotPath(`tabs-${tab}-${theme}.png`) });
    }
  }
});

test('the calendar and apps settings panels in the light and dark themes', async (t) => {
  const { page } = await openQuiet(t);
  await page.evaluate(fill);
  for (const theme of ['cream', 'night']) {
    for (const panel of ['calendar', 'apps']) {
      await page.evaluate(([name, key]) => {
        S.profile.theme = name;
        applyTheme();
        document.getElementById('settingsModal').hidden = false;
        document.querySelectorAll('.settings-panel').forEach((p) => { p.hidden = p.dataset.settingsPanel !== key; });
        document.querySelector('[data-provider-setting="feishu"]').open = true;
        updateProviderStatus();
        renderAppsSettings();
        if (key === 'apps') editApp('app_local');
      }, [theme, panel]);
      await settle(page);
      await page.screenshot({ path: screenshotPath(`tabs-settings-${panel}-${theme}.png`), fullPage: true });
    }
  }
  assert.ok(MORNING);
});
