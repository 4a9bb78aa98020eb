// The static product page: no script, its sections and links, reduced motion honoured,
// and how it looks wide and narrow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { openPlain, WEB } from './harness.mjs';
import { screenshotPath } from './main-helpers.mjs';

const SETUP = './Mirvo_0.9.2_x64-setup.exe';

test('the page has no script and no outside address', () => {
  const html = readFileSync(path.join(WEB, 'site', 'index.html'), 'utf8');
  const css = readFileSync(path.join(WEB, 'site', 'site.css'), 'utf8');
  assert.doesNotMatch(html, /<script|\son[a-z]+=|javascript:/i);
  assert.doesNotMatch(html + css, /(?:src|href)=["']?(?:https?:)?\/\/|url\(\s*["']?(?:https?:)?\/\//i);
  assert.match(html, /<link rel="stylesheet" href="\.\/site\.css">/);
});

test('sections, navigation, questions and every download link', async (t) => {
  const h = await openPlain('site/index.html', { test: t, viewport: { width: 1280, height: 860 } });
  const { page } = h;
  assert.equal(await page.title(), '棠屿 Mirvo · 把今天放小一点');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.deepEqual(await page.$$eval('main section[id]', (els) => els.map((e) => e.id)), ['about', 'features', 'day', 'privacy', 'install', 'ai', 'faq']);
  assert.deepEqual(await page.$$eval('nav[aria-label="官网导航"] a', (els) => els.map((a) => [a.textContent, a.getAttribute('href')])),
    [['陪伴', '#about'], ['功能', '#features'], ['安装指引', '#install'], ['常见问题', '#faq']]);
  const downloads = await page.$$eval('a', (els) => els.filter((a) => a.textContent.includes('下载安装包'))
    .map((a) => [a.getAttribute('href'), a.hasAttribute('download')]));
  assert.ok(downloads.length >= 4);
  for (const d of downloads) assert.deepEqual(d, [SETUP, true]);
  assert.equal(await page.$$eval('.feature-card', (els) => els.length), 6);
  assert.equal(await page.$$eval('.faq-list details', (els) => els.length), 8);
  assert.deepEqual(await page.$$eval('.faq-list details', (els) => els.map((d) => d.open)), [true, false, false, false, false, false, false, false]);
  assert.equal(await page.$eval('.site-grain', (g) => getComputedStyle(g).pointerEvents), 'none');
  assert.ok((await page.evaluate(() => document.getAnimations().length)) >= 3, 'the mock-up and the cards float');
  await page.screenshot({ path: screenshotPath('site-wide.png'), animations: 'disabled' });
  await page.screenshot({ path: screenshotPath('site-wide-full.png'), fullPage: true, animations: 'disabled' });
});

test('with reduced motion nothing moves and scrolling is not smoothed; narrow screens stack', async (t) => {
  const h = await openPlain('site/index.html', { test: t, viewport: { width: 420, height: 860 } });
  const { page } = h;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length), 0);
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).scrollBehavior), 'auto');
  assert.equal(await page.isVisible('.site-nav'), false, 'no navigation links on a narrow screen');
  const widths = await page.$$eval('.feature-card', (els) => new Set(els.map((e) => Math.round(e.getBoundingClientRect().left))).size);
  assert.equal(widths, 1, 'one column');
  await page.screenshot({ path: screenshotPath('site-narrow-full.png'), fullPage: true });
});
