// Fixtures for the now and mood tab tests: a small state document without the seed records,
// and short ways to read what the page shows.
import { MORNING } from './main-helpers.mjs';

export const HOUR = 3600000;
export const MINUTE = 60000;

/** A document with empty lists, created at MORNING (so no care reminder is due at start). */
export function baseState(extra = {}) {
  const { settings = {}, meta = {}, ...rest } = extra;
  return {
    version: 2,
    profile: { name: '小满', theme: 'cream', zodiac: '天秤座' },
    settings: { appearance: { sound: true }, ...settings },
    focus: { minutes: 30, running: false, endsAt: null, startedAt: null, totalMs: 0 },
    todos: [],
    events: [],
    notes: [],
    chats: [],
    moodSeries: {},
    stats: { focusSessions: 0, focusMinutes: 0, todosDone: 0, careDone: 0 },
    meta: { createdAt: MORNING, ...meta },
    ...rest,
  };
}

export function todo(id, text, date, fields = {}) {
  return { id, text, source: '自己', sourceKey: null, date, time: '', done: false, doneAt: null, createdAt: MORNING - HOUR, ...fields };
}

/** The bubble as the user sees it: null when hidden. */
export function bubble(page) {
  return page.evaluate(() => {
    const el = document.getElementById('petBubble');
    if (!el.classList.contains('is-visible')) return null;
    const text = (sel) => (el.querySelector(sel) ? el.querySelector(sel).textContent : '');
    return {
      kicker: text('.bubble-kicker'),
      title: text('.bubble-title'),
      text: el.querySelector('.bubble-text').innerText,
      care: el.classList.contains('is-care'),
      actions: [...el.querySelectorAll('[data-bubble-action]')].map((b) => [b.textContent, b.dataset.bubbleAction, b.dataset.bubbleValue]),
    };
  });
}

export function toasts(page) {
  return page.evaluate(() => [...document.querySelectorAll('#toastStack .toast span')].map((s) => s.textContent));
}

export const text = (page, selector) => page.evaluate((sel) => document.querySelector(sel).textContent, selector);
