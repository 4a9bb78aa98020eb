// Every HTML page of the page table loads with the host's CSP, as a plain
// browser page and with the desktop bridge, without a console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, htmlPages, serverOrigin, buildCspLine, scriptHashSource, CONFIG } from './harness.mjs';

test('the loopback server answers like the host: MIME types, CSP on HTML, 404 elsewhere', async () => {
  const origin = await serverOrigin();
  const html = await fetch(`${origin}/index.html`);
  assert.equal(html.status, 200);
  assert.match(html.headers.get('content-type'), /^text\/html/);
  assert.equal(html.headers.get('content-security-policy'), buildCspLine());
  const js = await fetch(`${origin}/app.js`);
  assert.match(js.headers.get('content-type'), /^text\/javascript/);
  assert.equal(js.headers.get('content-security-policy'), null);
  for (const p of ['/', '/app/10-utils.js', '/../config/mirvo.json', '/nope.html']) {
    assert.equal((await fetch(`${origin}${p}`)).status, 404, p);
  }
});

test('the CSP line lists the directives in order with the three script hashes', () => {
  const line = buildCspLine();
  const parts = line.split('; ');
  assert.deepEqual(parts.map((d) => d.split(' ')[0]), CONFIG.csp.map(([n]) => n));
  const hashes = ['/app.js', '/sticky.js', '/pet.js'].map(scriptHashSource);
  assert.equal(parts[1], `script-src 'self' ${hashes.join(' ')}`);
  for (const h of hashes) assert.match(h, /^'sha256-[A-Za-z0-9+/]{43}='$/);
  assert.equal(parts[2], "style-src 'self' 'unsafe-inline'");
});

for (const pagePath of htmlPages()) {
  for (const bridge of [false, true]) {
    test(`${pagePath} loads ${bridge ? 'with the bridge' : 'as a plain page'} without console errors`, async (t) => {
      const h = await openPage(pagePath, { bridge, test: t });
      await h.page.waitForLoadState('load');
      assert.equal(await h.page.evaluate(() => typeof window.__MIRVO_BRIDGE__), bridge ? 'object' : 'undefined');
    });
  }
}
