// The companion tabs in the real program: a launcher entry starts a local
// program through the host, and the weather chip shows the city that a
// loopback geolocation service answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { waitFor, switchToLabel, waitForOwnPaint } from './harness.mjs';
import { startPanel, openPanel, windowShot, clickElement, settleScreen, passWelcome } from './panel-helpers.mjs';

test('a launcher entry starts a local program through the host', async (t) => {
  const { desktop, session, main } = await startPanel(t);
  // The welcome would lie over the cards.
  await passWelcome(session);
  // The program records that it ran and with which arguments.
  const marker = path.join(desktop.tmp, 'ran.txt');
  const program = path.join(desktop.tmp, 'recorder');
  fs.writeFileSync(program, `#!/bin/sh\nprintf 'ran %s\\n' "$#" >> '${marker}'\n`, { mode: 0o755 });

  await session.exec(`
    S.apps = [normalizeApp({ id: 'app_rec', name: '记录器', type: 'app', target: arguments[0] })].concat(S.apps);
    saveState();
    setPanelTab('apps');`, [program]);
  await clickElement(desktop, session, main.id, '[data-app-id="app_rec"]');
  await waitFor(() => fs.existsSync(marker), { what: 'the program to run' });
  assert.equal(fs.readFileSync(marker, 'utf8'), 'ran 0\n', 'started once, without arguments');
  await waitFor(() => session.exec(`return /正在打开 记录器…/.test(document.getElementById('toastStack').textContent)`),
    { what: 'the opening toast' });

  // A program that is not there: the host's refusal reaches the page as an alert toast.
  await session.exec(`S.apps[0].target = arguments[0] + '.missing.exe'; renderApps();`, [program]);
  await clickElement(desktop, session, main.id, '[data-app-id="app_rec"]');
  await waitFor(() => session.exec(`return /找不到应用：/.test(document.getElementById('toastStack').textContent)`),
    { what: 'the refusal toast' });
  // The pointer leaves the card so that its tooltip does not cover the shot,
  // and the welcome bubble is gone.
  await desktop.pointerTo(0, 0);
  await passWelcome(session);
  await settleScreen(desktop, session, main.id);
  await windowShot(desktop, main.id, 'tabs-apps');
});

// A loopback stand-in for the geolocation and forecast services; it records the paths asked.
async function startServices(t) {
  const asked = [];
  const answers = {
    '/geo1/?lang=zh-CN': { success: true, latitude: 31.23, longitude: 121.47, city: '上海', region: '上海市' },
    '/forecast/v1/forecast?latitude=31.23&longitude=121.47&current=temperature_2m,weather_code&timezone=auto':
      { current: { temperature_2m: 8.6, weather_code: 3 } },
  };
  const server = http.createServer((req, res) => {
    asked.push(req.url);
    const body = answers[req.url];
    res.writeHead(body ? 200 : 404, { 'content-type': 'application/json' });
    res.end(body ? JSON.stringify(body) : '{}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  return { origin: `http://127.0.0.1:${server.address().port}`, asked };
}

test('the weather chip shows the city of a loopback geolocation service', async (t) => {
  const services = await startServices(t);
  const program = await startPanel(t, { open: false });
  const { desktop, session } = program;
  // The pet page shares the main page's storage: the services' test origin goes
  // there before the main page starts (and asks 700 ms later).
  await switchToLabel(session, 'pet');
  assert.equal(await session.exec('return navigator.webdriver'), true, 'the page knows it is driven');
  await session.exec(`localStorage.setItem('mirvo.test.serviceOrigin', arguments[0]);`, [services.origin]);
  const main = await openPanel(program);
  await waitFor(() => session.exec(`return document.querySelector('#weatherChip .weather-city')?.textContent === '上海'`),
    { what: 'the located city on the chip' });
  assert.deepEqual(await session.exec(`return [...document.querySelectorAll('#weatherChip span')].map((s) => s.textContent)`),
    ['上海', '·', '9° 多云']);
  assert.deepEqual(services.asked, ['/geo1/?lang=zh-CN',
    '/forecast/v1/forecast?latitude=31.23&longitude=121.47&current=temperature_2m,weather_code&timezone=auto']);
  const profile = await session.exec(`return JSON.parse(localStorage.getItem('mirvo.state.v1')).profile`);
  assert.deepEqual([profile.city, profile.weather, profile.weatherLat, profile.weatherLon], ['上海', '9° 多云', 31.23, 121.47]);
  await passWelcome(session);
  await waitForOwnPaint(desktop, main.id);
  await settleScreen(desktop, session, main.id);
  await windowShot(desktop, main.id, 'tabs-weather-chip');
});
