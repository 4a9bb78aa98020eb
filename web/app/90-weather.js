// The header's weather chip: the city found by IP geolocation and the current weather from a
// forecast service, fetched through the desktop host (or the browser's fetch in a plain
// browser), and the status line of the settings sheet.

const WEATHER_FRESH_MS = 1800000;
const DEFAULT_CITY = '杭州';
const DEFAULT_WEATHER = '22° 晴';
// The public services the chip asks, tried in this order for the place.
const GEO_SERVICE_1 = 'https://ipapi.co';
const GEO_SERVICE_2 = 'https://ipwho.is';
const GEO_SERVICE_3 = 'https://ipinfo.io';
const FORECAST_SERVICE = 'https://api.open-meteo.com';
// End-to-end tests put a loopback origin here; it is read only while the page is driven by
// WebDriver automation (which the program allows only when started for tests) and only when
// it names a loopback address, so no ordinary run can be pointed anywhere else.
const TEST_SERVICES_KEY = 'mirvo.test.serviceOrigin';

let weatherFetching = false;

function testServiceOrigin() {
  try {
    if (!(typeof navigator !== 'undefined' && navigator.webdriver === true)) return '';
    const origin = String(localStorage.getItem(TEST_SERVICES_KEY) || '');
    return /^http:\/\/(127\.0\.0\.1|localhost):\d{1,5}$/.test(origin) ? origin : '';
  } catch (error) {
    return '';
  }
}

/** The address of one service request; under a test origin each service gets its own prefix. */
function weatherServiceUrl(base, name, pathAndQuery) {
  const origin = testServiceOrigin();
  return origin ? origin + '/' + name + pathAndQuery : base + pathAndQuery;
}

async function getJson(url) {
  if (isDesktopRuntime()) {
    // The host hands over the parsed document. A document that is itself a JSON string stays
    // that string: parsing it again would read its content as a second document.
    return invokeHost('http_get_json', { url });
  }
  const response = await fetch(url, { cache: 'no-store' });
  const text = await response.text();
  if (!response.ok) throw new Error('HTTP ' + response.status + '：' + text.slice(0, 180));
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new Error('返回内容不是有效 JSON。');
  }
}

function weatherWord(code) {
  const n = typeof code === 'number' ? code : (code === null || code === undefined || code === '' ? NaN : Number(code));
  if (!Number.isFinite(n)) return '晴';
  if (n === 0) return '晴';
  if (n <= 3) return '多云';
  if (n === 45 || n === 48) return '有雾';
  if (n >= 51 && n <= 57) return '毛毛雨';
  if (n >= 61 && n <= 67) return '下雨';
  if (n >= 71 && n <= 77) return '下雪';
  if (n >= 80 && n <= 82) return '阵雨';
  if (n >= 85 && n <= 86) return '阵雪';
  if (n >= 95) return '雷雨';
  return '阴';
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const placeText = (v) => (typeof v === 'string' ? v.trim() : '');

// Each reader turns one service's answer into { lat, lon, city, region } or null.
const GEO_READERS = [
  {
    url: () => weatherServiceUrl(GEO_SERVICE_1, 'geo1', '/?lang=zh-CN'),
    read: (d) => (d && d.success !== false && isNum(d.latitude)
      ? { lat: d.latitude, lon: d.longitude, city: placeText(d.city), region: placeText(d.region) } : null)
  },
  {
    url: () => weatherServiceUrl(GEO_SERVICE_2, 'geo2', '/json/'),
    read: (d) => (d && isNum(d.latitude)
      ? { lat: d.latitude, lon: d.longitude, city: placeText(d.city), region: placeText(d.region) } : null)
  },
  {
    url: () => weatherServiceUrl(GEO_SERVICE_3, 'geo3', '/json'),
    read: (d) => {
      if (!d || typeof d.loc !== 'string') return null;
      const parts = d.loc.split(',');
      const lat = parts.length === 2 && parts[0].trim() !== '' ? Number(parts[0]) : NaN;
      const lon = parts.length === 2 && parts[1].trim() !== '' ? Number(parts[1]) : NaN;
      return Number.isFinite(lat) && Number.isFinite(lon)
        ? { lat, lon, city: placeText(d.city), region: placeText(d.region) } : null;
    }
  }
];

async function locateByIp() {
  for (const service of GEO_READERS) {
    let place = null;
    try {
      const data = await getJson(service.url());
      place = service.read(data && typeof data === 'object' ? data : null);
    } catch (error) {
      console.warn('Mirvo: a geolocation service failed', error);
      continue;
    }
    if (place) return place;
  }
  return null;
}

// The profile of the current document. A look-up waits up to minutes for its services, and
// meanwhile the document may be replaced (the panel shown, another window's save): what it
// found goes into the document that is current when it arrives, never into the one it started
// with.
function weatherProfile() {
  return S && S.profile && typeof S.profile === 'object' ? S.profile : null;
}

async function refreshWeather(force = false) {
  if (weatherFetching || settingsMode || !weatherProfile()) return;
  const profile = weatherProfile();
  const updated = Number(profile.weatherUpdated) || 0;
  const fresh = updated > 0 && nowMs() - updated < WEATHER_FRESH_MS;
  if (!force && fresh && isNum(profile.weatherLat) && isNum(profile.weatherLon)) {
    updateWeatherStatus();
    return;
  }
  weatherFetching = true;
  updateWeatherStatus('正在识别城市与天气…');
  try {
    let lat = isNum(profile.weatherLat) ? profile.weatherLat : null;
    let lon = isNum(profile.weatherLon) ? profile.weatherLon : null;
    let city = placeText(profile.city);
    if (force || lat === null || lon === null || !city) {
      const place = await locateByIp();
      if (place) {
        lat = place.lat;
        lon = place.lon;
        city = place.city || place.region || city || DEFAULT_CITY;
        const now = weatherProfile();
        if (now) {
          now.weatherLat = lat;
          now.weatherLon = lon;
          now.city = city;
        }
      }
    }
    if (!isNum(lat) || !isNum(lon)) throw new Error('no coordinates');
    const query = '/v1/forecast?latitude=' + encodeURIComponent(String(lat)) + '&longitude=' + encodeURIComponent(String(lon))
      + '&current=temperature_2m,weather_code&timezone=auto';
    const data = await getJson(weatherServiceUrl(FORECAST_SERVICE, 'forecast', query));
    const current = data && typeof data === 'object' && data.current && typeof data.current === 'object' ? data.current : {};
    if (!isNum(current.temperature_2m)) throw new Error('no temperature in the forecast');
    const target = weatherProfile();
    if (!target) throw new Error('no document to store the weather in');
    target.weatherLat = lat;
    target.weatherLon = lon;
    target.city = city || placeText(target.city) || DEFAULT_CITY;
    target.weather = Math.round(current.temperature_2m) + '° ' + weatherWord(current.weather_code);
    target.weatherUpdated = nowMs();
    saveState();
    updateInfoStrip();
  } catch (error) {
    console.warn('Mirvo: weather look-up failed', error);
    updateWeatherStatus('暂时没有获取到，先显示上次的城市与天气。');
  } finally {
    weatherFetching = false;
  }
}

function chipWeatherText() {
  const weather = S && S.profile && S.profile.weather ? String(S.profile.weather) : DEFAULT_WEATHER;
  return weather.replace(/^·\s*/, '') || DEFAULT_WEATHER;
}

function chipCityText() {
  return S && S.profile && S.profile.city ? String(S.profile.city) : DEFAULT_CITY;
}

function updateInfoStrip() {
  const chip = document.getElementById('weatherChip');
  if (chip) {
    const city = chipCityText();
    const weather = chipWeatherText();
    const current = chip.querySelector('.weather-city');
    // Rewritten only when the text changes, so the 30-second tick leaves a resting page alone.
    if (!current || current.textContent !== city || chip.querySelector('.weather-now').textContent !== weather) {
      chip.textContent = '';
      const citySpan = document.createElement('span');
      citySpan.className = 'weather-city';
      citySpan.textContent = city;
      const dot = document.createElement('span');
      dot.className = 'weather-dot';
      dot.textContent = '·';
      const nowSpan = document.createElement('span');
      nowSpan.className = 'weather-now';
      nowSpan.textContent = weather;
      chip.append(citySpan, dot, nowSpan);
    }
    writeAttr(chip, 'title', '点击刷新城市与天气');
    writeAttr(chip, 'aria-label', '刷新城市与天气');
  }
  updateWeatherStatus();
}

function weatherAgeText() {
  const updated = Number(S && S.profile ? S.profile.weatherUpdated : 0) || 0;
  if (!updated) return ' · 自动识别';
  const minutes = Math.max(0, Math.round((nowMs() - updated) / 60000));
  if (minutes < 1) return ' · 刚刚更新';
  if (minutes < 60) return ' · ' + minutes + ' 分钟前更新';
  return ' · ' + Math.floor(minutes / 60) + ' 小时前更新';
}

function updateWeatherStatus(extra = '') {
  const line = document.getElementById('weatherAutoStatus');
  if (!line) return;
  const updated = Number(S && S.profile ? S.profile.weatherUpdated : 0) || 0;
  const text = extra ? String(extra) : chipCityText() + ' · ' + chipWeatherText() + weatherAgeText();
  if (line.textContent !== text) line.textContent = text;
  line.classList.toggle('is-ok', updated > 0);
  line.classList.toggle('is-muted', updated <= 0);
}

function tickClock() {
  redrawForNewDay();
  updateInfoStrip();
  // The quiet-hours texts of the now tab redraw themselves where they are shown.
  runPart('updateQuietIndicators', updateQuietIndicators);
}

function bindWeather() {
  const chip = document.getElementById('weatherChip');
  if (chip) chip.addEventListener('click', () => refreshWeather(true));
  const again = document.getElementById('refreshWeatherBtn');
  if (again) again.addEventListener('click', () => refreshWeather(true));
  updateInfoStrip();
}
