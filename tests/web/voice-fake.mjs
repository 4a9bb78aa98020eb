// A fake speech recogniser for the voice tests (Chromium offers none to a headless page).
// Installed as an init script: every recogniser the page creates is kept in
// window.__recognizers; a test drives one with rec.fire(type, event) and reads
// started / stopped / aborted and the settings the page gave it.
// window.__recognizerStartThrows = 'text' makes the next start() throw.
export function installFakeRecognizer() {
  window.__recognizers = [];
  window.__recognizerStartThrows = '';
  class FakeSpeechRecognition {
    constructor() {
      this.lang = '';
      this.continuous = false;
      this.interimResults = false;
      this.started = false;
      this.stopped = false;
      this.aborted = false;
      window.__recognizers.push(this);
    }
    start() {
      if (window.__recognizerStartThrows) {
        const text = window.__recognizerStartThrows;
        window.__recognizerStartThrows = '';
        throw new Error(text);
      }
      this.started = true;
    }
    stop() { this.stopped = true; }
    abort() { this.aborted = true; }
    fire(type, event = {}) {
      const handler = this['on' + type];
      if (typeof handler === 'function') handler.call(this, event);
    }
  }
  window.SpeechRecognition = FakeSpeechRecognition;
  window.webkitSpeechRecognition = undefined;
  // A result event: [[transcript, isFinal], ...] from resultIndex on.
  window.__speech = (pairs, resultIndex = 0) => ({
    resultIndex,
    results: pairs.map(([transcript, isFinal]) => Object.assign([{ transcript }], { isFinal: !!isFinal })),
  });
}

/** Init script: a web view without any speech recogniser (as WebKitGTK here). */
export function removeRecognizer() {
  window.SpeechRecognition = undefined;
  window.webkitSpeechRecognition = undefined;
}

/** The last recogniser the page made, as plain data. */
export const lastRecognizer = (page) => page.evaluate(() => {
  const r = window.__recognizers.at(-1);
  return r ? { lang: r.lang, continuous: r.continuous, interimResults: r.interimResults, started: r.started, stopped: r.stopped, aborted: r.aborted, count: window.__recognizers.length } : null;
});

/** Fires an event on recogniser `index` (default the last). */
export const fire = (page, type, event = {}, index = -1) => page.evaluate(([t, e, i]) => {
  window.__recognizers.at(i).fire(t, e && e.speech ? window.__speech(e.speech, e.resultIndex) : e);
}, [type, event, index]);
