// Dictation into the chat input with the web view's speech recognition, the hide phrase, and
// the voice card of the settings sheet: its test run, the microphone check of the local mode,
// the typed fallback and the mode note.

const VOICE_HIDE_PHRASE = /(?:关闭|收起|隐藏)(?:棠屿|毛球|主应用|窗口)/;
const VOICE_CAPTURE_MS = 420;
const MICROPHONE_CHECK_MS = 2000;
// What the web view can record: WebKitGTK records only audio/mp4.
const MICROPHONE_MIME_TYPES = ['audio/mp4', 'audio/webm;codecs=opus', 'audio/webm', 'audio/ogg'];

let voiceRecognition = null;
let voiceListening = false;
let voiceFinalText = '';
let voiceCaptureTimer = null;
let microphoneTestBusy = false;

function speechRecognitionClass() {
  return window.SpeechRecognition || window.webkitSpeechRecognition || null;
}

function voiceMode() {
  const voice = S && S.settings ? S.settings.voice : null;
  return voice && voice.asr === 'local' ? 'local' : 'cloud';
}

function setVoiceTestResult(text) {
  const line = pageEl('voiceTestResult');
  if (line) line.textContent = text;
}

function showVoiceFallback(focus = false) {
  const box = pageEl('voiceTestFallback');
  if (box) box.hidden = false;
  const input = pageEl('voiceTestInput');
  if (focus && input) input.focus();
}

function setVoiceCapturing(on) {
  const button = pageEl('voiceBtn');
  if (button) button.classList.toggle('is-capturing', on);
}

function setVoiceListeningLook(on) {
  const form = pageEl('chatForm');
  const button = pageEl('voiceBtn');
  const hint = pageEl('voiceHint');
  if (form) form.classList.toggle('is-listening', on);
  if (button) {
    button.classList.toggle('is-listening', on);
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  if (hint) hint.hidden = !on;
  if (!on) {
    setVoiceCapturing(false);
    clearTimeout(voiceCaptureTimer);
    voiceCaptureTimer = null;
  }
}

function pulseVoiceCapture() {
  setVoiceCapturing(true);
  clearTimeout(voiceCaptureTimer);
  voiceCaptureTimer = setTimeout(() => {
    voiceCaptureTimer = null;
    setVoiceCapturing(false);
  }, VOICE_CAPTURE_MS);
}

function openLocalVoiceDialog() {
  openMiniDialog({
    kicker: 'VOICE · 本地识别',
    title: '本地 Whisper 运行时还没有装好。',
    desc: '录音链路可以先测。真正离线识别需要在后续版本里内置 Whisper 模型。',
    bodyHTML: '<p>点“按下说一句”会检查麦克风并录一小段音频，不会上传。想马上把话变成文字，可以先切回“系统语音 · 免 Key”。</p>'
  });
}

/** Starts dictation (or the settings test when `forTest`); while a run listens, stops it. */
function startVoice(forTest = false) {
  if (voiceMode() === 'local') {
    if (forTest) testMicrophone();
    else openLocalVoiceDialog();
    return;
  }
  if (voiceListening) {
    stopVoice();
    return;
  }
  const Recognition = speechRecognitionClass();
  if (!Recognition) {
    if (forTest) {
      setVoiceTestResult('当前 WebView 不支持系统语音识别。可以点开下方文本框，用一句话测试识别后的流程。');
      showVoiceFallback(true);
    } else {
      toast('当前环境不支持系统语音识别，可以先用键盘输入。', 'bell', 'alert');
    }
    return;
  }
  voiceFinalText = '';
  voiceListening = true;
  if (forTest) setVoiceTestResult('我在听，慢慢说…');
  else setVoiceListeningLook(true);
  const startFailed = (error) => {
    voiceListening = false;
    setVoiceListeningLook(false);
    if (forTest) {
      setVoiceTestResult('启动失败：' + (error && error.message ? error.message : aiText(error)));
      showVoiceFallback();
    } else {
      toast('语音启动失败。', 'bell', 'alert');
    }
  };
  let recognition;
  try {
    recognition = new Recognition();
    recognition.lang = 'zh-CN';
    recognition.interimResults = true;
    recognition.continuous = !forTest;
  } catch (error) {
    startFailed(error);
    return;
  }
  voiceRecognition = recognition;
  // A recogniser that a later run replaced may still report; it changes nothing any more.
  const current = () => voiceRecognition === recognition;
  recognition.onstart = () => {
    if (!current()) return;
    voiceListening = true;
    if (!forTest) setVoiceListeningLook(true);
  };
  recognition.onspeechstart = () => {
    if (current() && !forTest) setVoiceCapturing(true);
  };
  recognition.onspeechend = () => {
    if (current() && !forTest) setVoiceCapturing(false);
  };
  recognition.onresult = (event) => {
    if (!current()) return;
    let interim = '';
    const results = event && event.results ? event.results : [];
    for (let i = event && event.resultIndex ? event.resultIndex : 0; i < results.length; i += 1) {
      const result = results[i];
      const transcript = result && result[0] ? aiText(result[0].transcript) : '';
      if (result && result.isFinal) voiceFinalText += transcript;
      else interim += transcript;
    }
    const visible = (voiceFinalText + interim).trim();
    if (forTest) {
      setVoiceTestResult(visible || '我在听…');
      return;
    }
    pulseVoiceCapture();
    const input = pageEl('chatInput');
    if (input) {
      input.value = visible;
      runPart('resizeChatInput', resizeChatInput);
      input.focus();
    }
  };
  recognition.onerror = (event) => {
    if (!current()) return;
    voiceListening = false;
    setVoiceListeningLook(false);
    const code = event && event.error ? String(event.error) : '';
    const message = code === 'not-allowed' ? '麦克风权限被拒绝，请在系统或浏览器设置里允许。' : '语音识别出错：' + (code || '未知错误');
    if (forTest) {
      setVoiceTestResult(message + ' 也可以在下方文本框里手写测试。');
      showVoiceFallback();
    } else {
      toast(message, 'bell', 'alert');
    }
  };
  recognition.onend = () => {
    if (!current()) return;
    voiceListening = false;
    setVoiceListeningLook(false);
    const heard = voiceFinalText.trim();
    if (forTest) {
      setVoiceTestResult(heard ? '识别到：' + heard : '没有听清，可以再试一次。');
      return;
    }
    if (VOICE_HIDE_PHRASE.test(heard)) {
      hideMainToPet();
    } else {
      const input = pageEl('chatInput');
      if (input) input.focus();
    }
  };
  try {
    recognition.start();
  } catch (error) {
    startFailed(error);
  }
}

/** Ends listening; the recogniser's end then handles what was heard so far. */
function stopVoice() {
  voiceListening = false;
  setVoiceListeningLook(false);
  if (!voiceRecognition) return;
  try {
    voiceRecognition.stop();
  } catch (error) {
    // an ended recogniser has nothing to stop
  }
}

function stopMediaTracks(stream) {
  if (!stream || typeof stream.getTracks !== 'function') return;
  for (const track of stream.getTracks()) {
    try { track.stop(); } catch (error) { /* already stopped */ }
  }
}

function microphoneRecorderOptions() {
  if (typeof MediaRecorder.isTypeSupported !== 'function') return {};
  const type = MICROPHONE_MIME_TYPES.find((t) => MediaRecorder.isTypeSupported(t));
  return type ? { mimeType: type } : {};
}

// Records two seconds and reports whether anything came; the recording is dropped.
async function recordMicrophoneSample(stream) {
  const chunks = [];
  const recorder = new MediaRecorder(stream, microphoneRecorderOptions());
  let stoppedNow = null;
  const stopped = new Promise((resolve) => { stoppedNow = resolve; });
  recorder.addEventListener('dataavailable', (event) => {
    if (event.data && event.data.size > 0) chunks.push(event.data);
  });
  recorder.addEventListener('stop', () => stoppedNow());
  recorder.start();
  setVoiceTestResult('正在录 2 秒，听一句就好…');
  await delay(MICROPHONE_CHECK_MS);
  if (recorder.state === 'recording') recorder.stop();
  else if (recorder.state === 'inactive') stoppedNow();
  await stopped;
  return chunks.reduce((sum, chunk) => sum + chunk.size, 0);
}

/** The local mode's check: microphone access and a short recording that stays here. */
async function testMicrophone() {
  if (microphoneTestBusy) return;
  const media = navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function') {
    setVoiceTestResult('当前环境没有麦克风接口；可以先用下方文本框测试识别后的流程。');
    showVoiceFallback();
    return;
  }
  microphoneTestBusy = true;
  setVoiceTestResult('正在请求麦克风…');
  let stream = null;
  try {
    stream = await media.getUserMedia({ audio: true });
    if (typeof MediaRecorder === 'undefined') {
      const track = stream.getAudioTracks()[0];
      const label = track && track.label ? track.label : '默认麦克风';
      stopMediaTracks(stream);
      setVoiceTestResult('麦克风可用：' + label + '。本地 Whisper 运行时未内置，文字识别需要后续接入。');
      return;
    }
    const size = await recordMicrophoneSample(stream);
    setVoiceTestResult(size > 0
      ? '麦克风正常，录到 2 秒音频且只留在本机。本地 Whisper 运行时未内置，文字识别需要后续接入；可以切回系统语音。'
      : '麦克风打开了，但没有录到声音。检查系统输入设备后再试。');
    showVoiceFallback();
  } catch (error) {
    const name = error && error.name;
    setVoiceTestResult(name === 'NotAllowedError' || name === 'SecurityError'
      ? '麦克风权限被拒绝。请在系统设置里允许棠屿使用麦克风，再试一次。'
      : '麦克风测试失败：' + ((error && error.message) || (error ? String(error) : '') || '未知错误'));
    showVoiceFallback();
  } finally {
    stopMediaTracks(stream);
    microphoneTestBusy = false;
  }
}

/** The typed fallback of the test: runs what follows recognition, sends nothing. */
function applyVoiceTestText(text) {
  const value = aiText(text).trim();
  const input = pageEl('voiceTestInput');
  if (!value) {
    if (input) input.focus();
    return;
  }
  setVoiceTestResult('识别后的流程正常：' + value);
  if (input) input.value = '';
  toast('语音测试完成，文字没有自动发送。', 'mic', 'success');
}

function updateVoiceNote() {
  const note = pageEl('voiceModeNote');
  if (!note) return;
  if (voiceMode() === 'local') {
    note.textContent = '本地 Whisper · 需运行时：当前安装包没有内置 Whisper，也没有随包下载模型。要先安装 whisper.cpp 或 faster-whisper，并准备中文模型，才能真正离线识别；“按下说一句”目前只测试麦克风和录音链路。';
    return;
  }
  note.textContent = '系统语音 · 免 Key：使用系统 / WebView 提供的语音识别，不经过棠屿服务器，也不需要填写 Key；离线、内网或系统未启用语音服务时可能不可用。开启语音后，桌宠隐藏时会用唤醒词在后台等待（会占用麦克风）；主窗口打开时自动停止。'
    + (speechRecognitionClass() ? '' : ' 当前环境没有暴露语音识别，可用下方向文本框回退测试。');
}

function toggleDictation() {
  if (voiceListening) stopVoice();
  else startVoice(false);
}

function bindVoice() {
  const button = pageEl('voiceBtn');
  const form = pageEl('chatForm');
  if (button) {
    button.addEventListener('click', () => {
      if (!settingsMode) toggleDictation();
    });
    button.addEventListener('pointerenter', () => { if (form) form.classList.add('mic-hover'); });
    button.addEventListener('pointerleave', () => { if (form) form.classList.remove('mic-hover'); });
  }
  document.addEventListener('keydown', (event) => {
    if (!event.altKey || event.ctrlKey || event.metaKey || (event.code !== 'Space' && event.key !== ' ')) return;
    if (settingsMode || event.repeat || activePanelTab !== 'chat') return;
    event.preventDefault();
    toggleDictation();
  });
  const test = pageEl('voiceTestBtn');
  if (test) test.addEventListener('click', () => startVoice(true));
  const apply = pageEl('voiceTestApplyBtn');
  const input = pageEl('voiceTestInput');
  if (apply) apply.addEventListener('click', () => applyVoiceTestText(input ? input.value : ''));
}
