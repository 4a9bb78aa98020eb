// The weather chip: when it asks which service, what it keeps when they fail, the words of the
// weather codes and the status line's ages. The services are answered by the fake bridge (the
// desktop path) or by routes on the page (the browser path); nothing leaves the machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openMain, MORNING } from './main-helpers.mjs';
import { reject } from './harness.mjs';

const MIN = 60000;
const GEO = ['https://ipapi.co/?lang=zh-CN', 'https://ipwho.is/json/', 'https://ipinfo.io/json'];
const forecastUrl = (lat, lon) => `https://api.open-meteo.com/v1/forecast?latitude=${lat}&longitude=${lon}&current=temperature_2m,weather_code&timezone=auto`;

function stateWith(profile) {
  return { version: 2, profile: { city: '杭州', weather: '22° 晴', weatherLat: null, weatherLon: null, weatherUpdated: 0, ...profile } };
}

// Opens the main page with a fake host whose http_get_json answers from `answers` (url -> value
// or reject); unknown addresses are refused. The settings line is added for the status texts.
async function weatherPage(t, profile, answers) {
  const h = await openMain(t, {
    bridge: true,
    state: stateWith(profile),
    commands: { http_get_json: ({ url }) => (url in answers ? answers[url] : reject('网络不可达：no route')) },
  });
  await h.page.evaluate(() => {
    const line = document.createElement('p');
    line.id = 'weatherAutoStatus';
    document.body.append(line);
  });
  return h;
}

const asked = (h) => h.invocations.filter((i) => i.command === 'http_get_json').map((i) => i.args.url);
const status = (page) => page.textContent('#weatherAutoStatus');
const chip = (page) => page.evaluate(() => [...document.querySelectorAll('#weatherChip span')].map((s) => s.textContent));

test('a 10-minute-old look-up makes no request; at 40 minutes only the forecast is asked', async (t) => {
  const fresh = await weatherPage(t, { weatherLat: 30.1, weatherLon: 120.2, weatherUpdated: MORNING - 10 * MIN }, {});
  await fresh.page.clock.runFor(1000);
  assert.deepEqual(asked(fresh), []);
  assert.equal(await status(fresh.page), '杭州 · 22° 晴 · 10 分钟前更新');
  assert.equal(await fresh.page.$eval('#weatherAutoStatus', (e) => e.classList.contains('is-ok')), true);

  const old = await weatherPage(t, { city: '苏州', weatherLat: 31.3, weatherLon: 120.6, weatherUpdated: MORNING - 40 * MIN },
    { [forecastUrl(31.3, 120.6)]: { current: { temperature_2m: 21.5, weather_code: 2 } } });
  await old.page.clock.runFor(1000);
  await old.waitFor(() => asked(old).length === 1);
  await old.page.waitForFunction(() => S.profile.weather === '22° 多云');
  assert.deepEqual(asked(old), [forecastUrl(31.3, 120.6)]);
  assert.deepEqual(await chip(old.page), ['苏州', '·', '22° 多云']);
  assert.equal(await status(old.page), '苏州 · 22° 多云 · 刚刚更新');
  const stored = await old.page.evaluate(() => JSON.parse(localStorage.getItem('mirvo.state.v1')).profile);
  assert.ok(stored.weatherUpdated >= MORNING + 700 && stored.weatherUpdated <= MORNING + 1000, String(stored.weatherUpdated - MORNING));
});

test('a click locates again; failing services fall through to the next and to the stored place', async (t) => {
  const h = await weatherPage(t, { city: '杭州', weatherLat: 30, weatherLon: 120, weatherUpdated: MORNING - MIN }, {
    [GEO[0]]: { success: false, latitude: 1, longitude: 2 },
    [GEO[1]]: reject('HTTP 500: busy'),
    [GEO[2]]: { loc: '39.9,116.4', city: ' 北京 ', region: '北京市' },
    [forecastUrl(39.9, 116.4)]: { current: { temperature_2m: -0.5, weather_code: 96 } },
  });
  await h.page.click('#weatherChip');
  await h.page.waitForFunction(() => S.profile.weather === '0° 雷雨');
  assert.deepEqual(asked(h), [...GEO, forecastUrl(39.9, 116.4)]);
  assert.deepEqual(await chip(h.page), ['北京', '·', '0° 雷雨']);
  assert.deepEqual(await h.page.evaluate(() => [S.profile.weatherLat, S.profile.weatherLon]), [39.9, 116.4]);

  // All three fail now: the forecast is asked at the stored place.
  const all = await weatherPage(t, { city: '杭州', weatherLat: 30, weatherLon: 120, weatherUpdated: 0 }, {
    [forecastUrl(30, 120)]: { current: { temperature_2m: 3, weather_code: 50 } },
  });
  await all.page.evaluate(() => refreshWeather(true));
  assert.deepEqual(asked(all), [...GEO, forecastUrl(30, 120)]);
  assert.equal(await all.page.evaluate(() => S.profile.weather), '3° 阴');
});

test('nothing located and nothing stored: the chip keeps its values and the status says so', async (t) => {
  const h = await weatherPage(t, {}, { [GEO[0]]: { success: true, latitude: 'x' }, [GEO[1]]: '{"latitude":31}', [GEO[2]]: { loc: '31,' } });
  await h.page.evaluate(() => refreshWeather());
  assert.deepEqual(asked(h), GEO, 'a document that is a JSON text is not read as a place');
  assert.deepEqual(await chip(h.page), ['杭州', '·', '22° 晴']);
  assert.equal(await status(h.page), '暂时没有获取到，先显示上次的城市与天气。');
  assert.equal(await h.page.evaluate(() => [weatherFetching, S.profile.weatherUpdated].join()), 'false,0');
});

test('weather words, rounding and status ages', async (t) => {
  const h = await weatherPage(t, {}, {});
  const words = await h.page.evaluate(() => [undefined, null, 'x', 0, 1, 2, 3, -4, 45, 48, 50, 51, 57, 61, 67, 71, 77, 80, 82, 85, 86, 90, 95, 96].map(weatherWord));
  assert.deepEqual(words, ['晴', '晴', '晴', '晴', '多云', '多云', '多云', '多云', '有雾', '有雾', '阴', '毛毛雨', '毛毛雨', '下雨', '下雨', '下雪', '下雪', '阵雨', '阵雨', '阵雪', '阵雪', '阴', '雷雨', '雷雨']);
  const ages = await h.page.evaluate((now) => [0.4, 59, 60, 150, -5].map((m) => {
    S.profile.weatherUpdated = now - m * 60000;
    updateWeatherStatus();
    return document.getElementById('weatherAutoStatus').textContent.split(' · ').at(-1);
  }), MORNING);
  assert.deepEqual(ages, ['刚刚更新', '59 分钟前更新', '1 小时前更新', '2 小时前更新', '刚刚更新']);
  await h.page.evaluate(() => { S.profile.weatherUpdated = 0; S.profile.city = ''; S.profile.weather = ''; updateInfoStrip(); });
  assert.deepEqual(await chip(h.page), ['杭州', '·', '22° 晴']);
  assert.equal(await h.page.$eval('#weatherAutoStatus', (e) => e.classList.contains('is-muted')), true);
  assert.equal(await status(h.page), '杭州 · 22° 晴 · 自动识别');
  assert.equal(await h.page.getAttribute('#weatherChip', 'title'), '点击刷新城市与天气');
});

test('in a browser a 500 answer skips the service with its status and body', async (t) => {
  const h = await openMain(t, { bridge: false, state: stateWith({}), expectErrors: [/status of 500/] });
  const body = 'e'.repeat(300);
  await h.page.route('https://ipapi.co/**', (r) => r.fulfill({ status: 500, body }));
  await h.page.route('https://ipwho.is/**', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"latitude":30.25,"longitude":120.17,"city":"","region":"浙江"}' }));
  await h.page.route('https://api.open-meteo.com/**', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"current":{"temperature_2m":18.49,"weather_code":61}}' }));
  const warnings = [];
  h.page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
  await h.page.evaluate(() => refreshWeather(true));
  assert.deepEqual(await h.page.evaluate(() => [S.profile.city, S.profile.weather]), ['浙江', '18° 下雨']);
  assert.ok(warnings.some((w) => w.includes('HTTP 500：' + 'e'.repeat(180)) && !w.includes('e'.repeat(181))), warnings.join('\n'));
});

// An answer the test lets through when it wants (the fake host awaits it).
function heldAnswer(value) {
  let open;
  const gate = new Promise((resolve) => { open = () => resolve(value); });
  return { gate, open };
}

test('a document replaced while the services are asked still receives the place and the weather', async (t) => {
  const place = heldAnswer({ success: true, latitude: 31.2, longitude: 121.5, city: '上海' });
  const forecast = heldAnswer({ current: { temperature_2m: 9.6, weather_code: 61 } });
  const h = await weatherPage(t, { city: '杭州', weatherLat: 30, weatherLon: 120, weatherUpdated: MORNING - MIN },
    { [GEO[0]]: place.gate, [forecastUrl(31.2, 121.5)]: forecast.gate });
  // Another window stores a document of its own: this page's document is replaced by it.
  let other = null;
  const replaceFromOtherWindow = async (noteId) => {
    await h.page.clock.runFor(100);
    other ??= await h.page.evaluate(() => JSON.parse(localStorage.getItem('mirvo.state.v1')));
    other.notes = [{ id: noteId, text: noteId, tag: '工作', pinned: false, createdAt: MORNING, updatedAt: MORNING }, ...(other.notes || [])];
    await h.emitHost('mirvo:state', { json: JSON.stringify(other), source: 'win_other' });
    assert.ok(await h.page.evaluate((id) => S.notes[0].id === id, noteId), 'the document was replaced');
  };
  await h.page.evaluate(() => { window.__lookup = refreshWeather(true); });
  await h.waitFor(() => asked(h).includes(GEO[0]));
  await replaceFromOtherWindow('note_while_locating');
  place.open();
  await h.waitFor(() => asked(h).includes(forecastUrl(31.2, 121.5)));
  await replaceFromOtherWindow('note_while_forecasting');
  forecast.open();
  await h.page.evaluate(() => window.__lookup);
  const inMemory = await h.page.evaluate(() => ({ ...S.profile, notes: S.notes.slice(0, 2).map((n) => n.id) }));
  const stored = await h.page.evaluate(() => JSON.parse(localStorage.getItem('mirvo.state.v1')));
  for (const profile of [inMemory, stored.profile]) {
    assert.deepEqual([profile.city, profile.weather, profile.weatherLat, profile.weatherLon], ['上海', '10° 下雨', 31.2, 121.5]);
    assert.ok(profile.weatherUpdated > MORNING);
  }
  assert.deepEqual(stored.notes.slice(0, 2).map((n) => n.id), ['note_while_forecasting', 'note_while_locating'],
    'what the other window stored is kept');
  assert.deepEqual(await chip(h.page), ['上海', '·', '10° 下雨']);
});
