// The technician's viewer: opens a session for a support code through the
// CRM's technician API, connects to the agent by WebRTC, shows the remote
// screen (JPEG pictures over "screen" or the H.264 track) and sends the
// technician's pointer, keys, text and clipboard. window.viewer is the hook
// that tests and the latency harness read.
import { FrameAssembler, kCodecJPEG } from './screen.js';
import { readStamp, stampOf, stampRows } from './stamp.js';
import { LatencyWindow } from './latency.js';
import { FilePanel, kAgentMessageBytes } from './files.js';

// Limits of the agent's control channel; longer texts would be cut there.
const kMaxTypeBytes = 2000;
const kMaxClipBytes = 1000000;
const kMaxWheel = 2400;
// Wheel amounts are sent in the agent's notches of 120.
const kWheelPerPixel = 1.2;
const kWheelPerLine = 40;
const kWheelPerPage = 120 * 3;
const kKeptClips = 10;
const kStatsEveryMs = 1000;
const kVlogEveryMs = 10000;
// A stamp further off than this is another clock's, not a latency.
const kMaxPlausibleLatencyMs = 60000;
const kMaxLatencyLog = 100000;
const kRecvTimeoutSeconds = 25;
const kCloseAfterByeMs = 500;
const kWaitForByeMs = 30000;

// DOM buttons are 0 left, 1 middle, 2 right; the agent counts 0 left, 1 right, 2 middle.
const kAgentButton = { 0: 0, 1: 2, 2: 1 };

const kPresets = {
  balanced: { fps: 15, quality: 65, scale: 0.8 },
  sharp: { fps: 15, quality: 85, scale: 1, maxKbps: 8000 },
  smooth: { fps: 30, quality: 60, scale: 0.8, maxKbps: 6000 },
  low: { fps: 8, quality: 45, scale: 0.5, maxKbps: 1000 },
};

const params = new URLSearchParams(location.search);
// 'auto': the agent's own choice, until the technician picks a preset.
let lastPreset = 'auto';

const viewer = {
  sessionId: '',
  state: 'idle',
  pc: null,
  ctl: null,
  mv: null,
  screen: null,
  files: null,    // the file panel (files.js)
  messages: [],   // control messages received, decoded
  record: null,   // the CRM's latest session record
  // Tests may rewrite the offer before it is sent (for example its fingerprint).
  mungeOffer: null,
  // Tests may announce another fingerprint than the page's own.
  announceFingerprint: '',
  ctlOpened: false,
  // Tests may give the peer connection a configuration (TURN servers, say).
  rtcConfig: null,
  // Offer no video: the agent then streams JPEG over "screen" (also ?video=0).
  noVideo: params.get('video') === '0',
  live: '',       // "jpeg" or "h264", from the agent's codec message
  encoder: '',
  monitors: [],
  mon: 0,
  painted: 0,     // pictures shown
  lastFrame: null, // { id, codec, width, height }
  clips: [],      // the agent's clipboard texts, newest first
  diag: null,
  stats: null,    // the agent's latest statistics
  route: '',      // "host/host", "relay/host", ...
  rttMs: null,
  latency: { p50: null, p95: null, n: 0 },
  // Every stamped picture since the last clearLatency(), for the latency
  // harness: total ms and where the time went.
  latencyLog: [],
  clearLatency: () => { viewer.latencyLog = []; },
  dropped: 0,     // unfinished JPEG frames given up
  send,
  sendClipboard,
  typeText,
  setQuality,
  chooseMonitor,
  requestDiag: () => send({ t: 'diag' }),
};
window.viewer = viewer;

const $ = id => document.getElementById(id);
const surface = $('surface');
const canvas = $('canvas');
const video = $('screen');
const paint2d = canvas.getContext('2d', { alpha: false });
// A small canvas for reading the stamp band of each picture.
const band = document.createElement('canvas');
const band2d = band.getContext('2d', { willReadFrequently: true });

if (viewer.noVideo) $('video').checked = false;

// ---- state, log, messages to the technician ----

// The badge's colour for each state the session can be in.
const stateKinds = [
  [/^connected$/, 'ok'],
  [/^(offering|waiting|connecting|interrupted)/, 'busy'],
];

// What the technician reads when a session ends, by the agent's end reason:
// the badge's short word, the sentence, and whether it went wrong.
const kEndReasons = {
  'viewer-ended': ['ended', 'You ended the session.'],
  'user-ended': ['ended', 'The user ended the session.'],
  'agent-ended': ['ended', 'The agent on the user\u2019s computer stopped.'],
  'crm-ended': ['ended', 'The session was ended at the CRM.'],
  'idle': ['ended', 'The session ended after a long time without any input.'],
  'max': ['ended', 'The session reached its maximum length.'],
  'denied': ['declined', 'The user declined the session.'],
  'no-answer': ['no answer', 'The user did not answer.'],
  'connection-lost': ['lost', 'The connection to the computer was lost.', true],
  'no-connection': ['failed', 'The connection to the computer could not be set up.', true],
  'failed-to-start': ['failed', 'The session could not be started on the user\u2019s computer.', true],
};

function endText(reason) {
  if (kEndReasons[reason]) return kEndReasons[reason];
  // Any other reason is the CRM's own.
  if (viewer.endAsked) return ['ended', 'You ended the session at the CRM.'];
  return ['ended', reason ? `The session was ended at the CRM (${reason}).` : 'The session ended.'];
}

const isOver = () => /^(ended|failed|error)/.test(viewer.state);

function showBadge(text, kind) {
  const el = $('state');
  el.textContent = text;
  el.dataset.kind = kind;
}

function enableTools(on) {
  for (const id of ['monitor', 'quality', 'cad', 'paste', 'diag-button', 'type-text', 'type-send']) $(id).disabled = !on;
}

// The states of a session on its way: "offering", "waiting for the agent",
// "connecting", "connected" and "interrupted" (the connection dropped and
// may come back).
function setState(text) {
  const before = viewer.state;
  viewer.state = text;
  showBadge(text, (stateKinds.find(([re]) => re.test(text)) || [null, 'idle'])[1]);
  const live = text === 'connected';
  enableTools(live);
  surface.classList.toggle('live', live || (text === 'interrupted' && viewer.lastFrame !== null));
  surface.classList.toggle('stale', text === 'interrupted');
  $('open').hidden = !!viewer.pc;
  if (text === 'interrupted') {
    overlay('Connection interrupted \u2014 waiting for it to come back\u2026', true);
    $('stats').textContent = 'Connection interrupted';
  } else if (!live && viewer.pc) {
    overlay(text === 'waiting for the agent' ? 'Waiting for the user to accept\u2026' : 'Connecting\u2026', true);
  } else overlay('');
  if (live) {
    $('files-section').hidden = false;
    surface.focus();
    if (before !== 'interrupted') $('stats').textContent = 'Connected \u00b7 waiting for the first picture';
  }
}

// The session is over, or never started: state is what viewer.state keeps
// ("ended: <reason>", "failed: <what>", "error"), badge the badge's word,
// message the sentence that stays in the connect card until the next attempt.
function endSession(state, badge, message, bad = false) {
  if (isOver()) return;  // the first reason heard is the one shown
  viewer.state = state;
  showBadge(badge, bad ? 'bad' : 'ended');
  enableTools(false);
  surface.classList.remove('live', 'stale');
  $('open').hidden = false;
  const note = $('outcome');
  note.textContent = message;
  note.dataset.kind = bad ? 'bad' : 'info';
  note.hidden = false;
  log('session over: ' + state);
  finish(message);
}

function endWithReason(reason) {
  const [badge, message, bad] = endText(reason);
  endSession('ended: ' + reason, badge, message, bad);
}

function overlay(text, center = false) {
  const el = $('overlay');
  el.textContent = text;
  el.classList.toggle('center', center);
  el.hidden = !text;
}

function log(text) {
  const line = document.createElement('div');
  line.textContent = new Date().toISOString().slice(11, 19) + ' ' + text;
  const box = $('log');
  box.appendChild(line);
  while (box.childElementCount > 500) box.firstChild.remove();
  box.scrollTop = box.scrollHeight;
}

let toastTimer = 0;
function toast(text) {
  $('toast').textContent = text;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { $('toast').textContent = ''; }, 6000);
}

let lastVlog = 0;
// Tells the agent's log about a problem here, at most once per 10 s.
function vlog(text) {
  const now = Date.now();
  if (now - lastVlog < kVlogEveryMs) return;
  lastVlog = now;
  send({ t: 'vlog', text });
}

// ---- sending ----

function send(msg) {
  const ch = viewer.ctl;
  if (!ch || ch.readyState !== 'open') return false;
  try {
    ch.send(JSON.stringify(msg));
  } catch {
    return false;  // larger than the agent takes, or the channel just closed
  }
  return true;
}

// text in pieces of at most max bytes of UTF-8, cut between characters.
function splitUTF8(text, max) {
  const pieces = [];
  let piece = '', size = 0;
  for (const ch of text) {  // whole code points: a surrogate pair stays together
    const c = ch.codePointAt(0);
    // A lone surrogate goes as U+FFFD, 3 bytes.
    const n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (size + n > max) {
      pieces.push(piece);
      piece = '';
      size = 0;
    }
    piece += ch;
    size += n;
  }
  if (piece) pieces.push(piece);
  return pieces;
}

// The longest prefix of text that fits in max bytes of UTF-8, whole characters only.
function cutUTF8(text, max) {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= max) return text;
  let end = max;
  while (end > 0 && (bytes[end] & 0xc0) === 0x80) end--;
  return new TextDecoder().decode(bytes.subarray(0, end));
}

// The agent types at most kMaxTypeBytes of one message, so a longer text goes
// as several, in order.
function typeText(text) {
  if (!text) return false;
  for (const piece of splitUTF8(text, kMaxTypeBytes)) {
    if (!send({ t: 'type', text: piece })) return false;
  }
  return true;
}

// A text longer than one message may carry is cut to fit, escapes counted.
function sendClipboard(text) {
  const max = kAgentMessageBytes;
  const size = s => new TextEncoder().encode(s).length;
  let cut = cutUTF8(text, kMaxClipBytes);
  for (let msg = JSON.stringify({ t: 'clip', text: cut }); size(msg) > max && cut; msg = JSON.stringify({ t: 'clip', text: cut })) {
    cut = cutUTF8(cut, Math.min(size(cut) - 1, Math.floor(size(cut) * max / size(msg))));
  }
  return send({ t: 'clip', text: cut });
}

function setQuality(q) {
  const msg = { t: 'q', fps: q.fps, quality: q.quality, scale: q.scale };
  if (q.maxKbps > 0) msg.maxKbps = q.maxKbps;
  return send(msg);
}

// The quality that the menu shows; none while the agent chooses.
function chosenQuality() {
  if (lastPreset === 'auto') return null;
  if (lastPreset !== 'custom') return kPresets[lastPreset];
  return {
    fps: Number($('q-fps').value), quality: Number($('q-quality').value),
    scale: Number($('q-scale').value), maxKbps: Number($('q-max').value),
  };
}

function chooseMonitor(i) {
  return send({ t: 'mon', i });
}

// ---- the picture ----

let picture = { width: 0, height: 0 };

// Sizes the surface to the largest box of the picture's aspect that fits the stage.
function fit() {
  const { width, height } = picture;
  if (!width || !height) return;
  const stage = $('stage');
  const pad = 16;
  const s = Math.min((stage.clientWidth - pad) / width, (stage.clientHeight - pad) / height);
  if (!(s > 0)) return;
  surface.style.width = Math.floor(width * s) + 'px';
  surface.style.height = Math.floor(height * s) + 'px';
}
new ResizeObserver(fit).observe($('stage'));

function setPicture(width, height) {
  if (width === picture.width && height === picture.height) return;
  picture = { width, height };
  fit();
}

function showLive(codec) {
  const h264 = codec === 'h264';
  canvas.toggleAttribute('data-hidden', h264);
  video.toggleAttribute('data-hidden', !h264);
  if (h264 && video.videoWidth) setPicture(video.videoWidth, video.videoHeight);
  else if (!h264 && canvas.width > 16) setPicture(canvas.width, canvas.height);
}

const latency = new LatencyWindow();
let paintTimes = [];  // when pictures were shown, for the frame rate

// Reads the capture time from the top band of src (a picture w wide) and
// records how long before shownAt (a Date.now() value; now when not known)
// that was; phases(stamp, shownAt), when given, splits that time into the
// picture's steps on its way through the page.
function measure(src, w, h, phases = null, shownAt = null) {
  const rows = Math.min(h, stampRows(w));
  if (band.width !== w || band.height !== rows) {
    band.width = w;
    band.height = rows;
  }
  band2d.drawImage(src, 0, 0, w, rows, 0, 0, w, rows);
  const stamp = readStamp(band2d.getImageData(0, 0, w, rows).data, w, rows);
  if (stamp === null) return;
  const now = shownAt ?? Date.now();
  const ms = Math.round((stampOf(now) - stamp) * 10) / 10;
  if (ms < 0 || ms > kMaxPlausibleLatencyMs) return;
  latency.add(now, ms);
  viewer.latency = latency.summary(now);
  if (viewer.latencyLog.length >= kMaxLatencyLog) return;
  viewer.latencyLog.push({ ms, ...(phases ? phases(stamp, now) : {}) });
}

// A JPEG picture's steps, from its times (Date.now() values): capture to the
// first chunk (capture, encoding, the agent's queue and the network), the
// remaining chunks, waiting for the decoder, decoding, drawing.
const jpegPhases = times => (stamp, now) => ({
  arrive: stampOf(times.firstAt) - stamp,
  transfer: times.completeAt - times.firstAt,
  wait: times.decodeAt - times.completeAt,
  decode: times.decodedAt - times.decodeAt,
  paint: now - times.decodedAt,
});

// A video frame's steps, from what the browser tells of it: capture to its
// last packet (capture, conversion, encoding, packetising and pacing, the
// network), the jitter buffer, decoding, and composition until it is shown.
const videoPhases = meta => (stamp, shown) => {
  if (!meta.receiveTime || !meta.presentationTime) return {};
  const received = performance.timeOrigin + meta.receiveTime;
  const presented = performance.timeOrigin + meta.presentationTime;
  const decode = (meta.processingDuration || 0) * 1000;
  return { arrive: stampOf(received) - stamp, buffer: presented - received - decode, decode, paint: shown - presented };
};

function painted(frame) {
  // The codec message can miss the start of a session; the pictures tell.
  if (!viewer.live) {
    viewer.live = frame.codec;
    showLive(frame.codec);
  }
  viewer.painted++;
  viewer.lastFrame = frame;
  paintTimes.push(performance.now());
  if (!surface.classList.contains('live') && viewer.state === 'connected') surface.classList.add('live');
}

let assembler = new FrameAssembler();
let screenBytes = 0;
let nextJPEG = null;
let decoding = false;

function onScreenChunk(e) {
  screenBytes += e.data.byteLength;
  const frame = assembler.push(e.data);
  viewer.dropped = assembler.dropped;
  if (!frame || frame.codec !== kCodecJPEG) return;
  frame.completeAt = Date.now();
  // Only the newest waiting picture is worth decoding.
  nextJPEG = frame;
  if (!decoding) decodeJPEGs();
}

async function decodeJPEGs() {
  decoding = true;
  while (nextJPEG) {
    const f = nextJPEG;
    nextJPEG = null;
    let bmp;
    const times = { firstAt: f.firstAt, completeAt: f.completeAt, decodeAt: Date.now(), decodedAt: 0 };
    try {
      bmp = await createImageBitmap(new Blob([f.data], { type: 'image/jpeg' }));
      times.decodedAt = Date.now();
    } catch (err) {
      log(`frame ${f.id}: cannot decode (${err.message})`);
      vlog('jpeg decode failed: ' + err.message);
      continue;
    }
    if (canvas.width !== bmp.width || canvas.height !== bmp.height) {
      canvas.width = bmp.width;
      canvas.height = bmp.height;
    }
    paint2d.drawImage(bmp, 0, 0);
    measure(bmp, bmp.width, bmp.height, jpegPhases(times));
    bmp.close();
    if (viewer.live !== 'h264') setPicture(canvas.width, canvas.height);
    painted({ id: f.id, codec: 'jpeg', width: canvas.width, height: canvas.height });
  }
  decoding = false;
}

function onVideoFrame(_now, meta) {
  if (viewer.live === 'h264' && meta.width) {
    setPicture(meta.width, meta.height);
    // Shown when the browser expects the frame on the screen, not after the
    // stamp has been read back from it.
    const shownAt = meta.expectedDisplayTime ? performance.timeOrigin + meta.expectedDisplayTime : null;
    measure(video, meta.width, meta.height, videoPhases(meta), shownAt);
    painted({ id: meta.presentedFrames, codec: 'h264', width: meta.width, height: meta.height });
  }
  video.requestVideoFrameCallback(onVideoFrame);
}
video.requestVideoFrameCallback(onVideoFrame);

// ---- input from the technician ----

let pendingMove = null;
let lastMove = null;
let moveScheduled = false;

function pointerAt(e) {
  const r = surface.getBoundingClientRect();
  const clamp = v => Math.min(1, Math.max(0, v));
  return { x: clamp((e.clientX - r.left) / r.width), y: clamp((e.clientY - r.top) / r.height) };
}

function flushMove() {
  moveScheduled = false;
  const at = pendingMove;
  pendingMove = null;
  if (!at) return;
  lastMove = at;
  if (viewer.mv && viewer.mv.readyState === 'open') viewer.mv.send(JSON.stringify(at));
}

surface.addEventListener('pointermove', e => {
  if (viewer.state !== 'connected') return;
  pendingMove = pointerAt(e);
  if (!moveScheduled) {
    moveScheduled = true;
    requestAnimationFrame(flushMove);
  }
});

surface.addEventListener('pointerdown', e => {
  if (viewer.state !== 'connected' || !(e.button in kAgentButton)) return;
  e.preventDefault();
  surface.focus();
  surface.setPointerCapture(e.pointerId);
  // The press lands where the pointer is now, not where the last frame left it.
  pendingMove = pointerAt(e);
  flushMove();
  send({ t: 'mb', b: kAgentButton[e.button], down: true });
});

surface.addEventListener('pointerup', e => {
  if (viewer.state !== 'connected' || !(e.button in kAgentButton)) return;
  e.preventDefault();
  pendingMove = pointerAt(e);
  flushMove();
  send({ t: 'mb', b: kAgentButton[e.button], down: false });
});

surface.addEventListener('contextmenu', e => e.preventDefault());
surface.addEventListener('auxclick', e => e.preventDefault());

let wheel = { dx: 0, dy: 0, scheduled: false };
surface.addEventListener('wheel', e => {
  e.preventDefault();
  if (viewer.state !== 'connected') return;
  const per = e.deltaMode === 1 ? kWheelPerLine : e.deltaMode === 2 ? kWheelPerPage : kWheelPerPixel;
  // The agent's positive amounts scroll up and left, the page's down and right.
  wheel.dx -= e.deltaX * per;
  wheel.dy -= e.deltaY * per;
  if (wheel.scheduled) return;
  wheel.scheduled = true;
  requestAnimationFrame(() => {
    const clamp = v => Math.max(-kMaxWheel, Math.min(kMaxWheel, Math.trunc(v)));
    const dx = clamp(wheel.dx), dy = clamp(wheel.dy);
    wheel = { dx: wheel.dx - dx, dy: wheel.dy - dy, scheduled: false };
    if (dx || dy) send({ t: 'wh', dx, dy });
  });
}, { passive: false });

const held = new Set();

surface.addEventListener('keydown', e => {
  if (viewer.state !== 'connected' || !e.code) return;
  // Everything goes to the remote computer; the browser acts on none of it
  // (it still keeps a few, like Ctrl+W, unless the page is full screen).
  e.preventDefault();
  held.add(e.code);
  send({ t: 'k', code: e.code, down: true });
});

surface.addEventListener('keyup', e => {
  if (viewer.state !== 'connected' || !e.code) return;
  e.preventDefault();
  // A release of a key pressed elsewhere (Enter in the text box) is not the remote's.
  if (!held.delete(e.code)) return;
  send({ t: 'k', code: e.code, down: false });
});

// A key held while the page loses focus would stay down on the remote side.
function releaseKeys() {
  for (const code of held) send({ t: 'k', code, down: false });
  held.clear();
}
surface.addEventListener('blur', releaseKeys);
window.addEventListener('blur', releaseKeys);

// ---- control messages ----

function monitorLabel(m) {
  return `${m.name || 'Screen ' + (m.i + 1)} \u00b7 ${m.w}\u00d7${m.h}${m.primary ? ' \u00b7 primary' : ''}`;
}

function showMonitors(monitors, mon) {
  viewer.monitors = monitors || [];
  viewer.mon = mon;
  const sel = $('monitor');
  sel.replaceChildren(...viewer.monitors.map(m => new Option(monitorLabel(m), String(m.i), false, m.i === mon)));
  if (!viewer.monitors.length) sel.replaceChildren(new Option('Screen'));
}

function showClip(text) {
  viewer.clips.unshift({ text, at: new Date() });
  viewer.clips.length = Math.min(viewer.clips.length, kKeptClips);
  $('clip-empty').hidden = true;
  $('clips').replaceChildren(...viewer.clips.map(c => {
    const li = document.createElement('li');
    const body = document.createElement('div');
    body.className = 'text';
    body.textContent = c.text;
    const meta = document.createElement('div');
    meta.className = 'meta';
    const when = document.createElement('span');
    when.textContent = c.at.toLocaleTimeString();
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.className = 'copy';
    copy.textContent = 'Copy';
    copy.title = 'Copy to your clipboard';
    copy.addEventListener('click', () => copyText(c.text));
    meta.append(when, copy);
    li.append(body, meta);
    return li;
  }));
}

const kInsecureClipboard = 'The browser allows clipboard access only on a secure (https) page';

function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(
      () => toast('Copied to your clipboard'), err => toast('Could not copy: ' + err.message));
    return;
  }
  // Plain http: the old way still copies from a click, through a selection.
  const box = document.createElement('textarea');
  box.value = text;
  box.setAttribute('readonly', '');
  box.style.cssText = 'position:fixed;top:0;left:0;opacity:0';
  document.body.appendChild(box);
  box.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {}
  box.remove();
  toast(ok ? 'Copied to your clipboard' : kInsecureClipboard);
}

const diagLabels = {
  time: 'Taken', agentVersion: 'Agent', os: 'System', consoleSession: 'Console session',
  helperSession: 'Session', desktop: 'Desktop', user: 'User', monitors: 'Monitors', capture: 'Capture',
  captureError: 'Capture error', framesCaptured: 'Frames captured', encoder: 'Encoder',
  encoderAttempts: 'Encoder attempts', mfHardwareEncoders: 'Hardware encoders',
  mfSoftwareEncoders: 'Software encoders', mfError: 'Encoder listing', openh264: 'OpenH264',
  sasPolicy: 'Ctrl+Alt+Del policy', helperLaunches: 'Helper launches', helperError: 'Helper error', log: 'Log',
};

function diagValue(key, v) {
  if (Array.isArray(v)) {
    const list = document.createElement(key === 'encoderAttempts' || key === 'log' ? 'ol' : 'ul');
    for (const item of v) {
      const li = document.createElement('li');
      li.textContent = key === 'monitors' && item && typeof item === 'object' ? monitorLabel(item) : String(item);
      list.appendChild(li);
    }
    return v.length ? list : document.createTextNode('none');
  }
  if (v === null || v === undefined || v === '') return document.createTextNode('none');
  if (typeof v === 'object') return document.createTextNode(JSON.stringify(v));
  return document.createTextNode(String(v));
}

function showDiag(d) {
  viewer.diag = d;
  const dl = $('diag');
  const items = [];
  // The record's own order first, then whatever newer agents add.
  const keys = Object.keys(d || {});
  const order = Object.keys(diagLabels);
  keys.sort((a, b) => (order.indexOf(a) + 1 || order.length + 1) - (order.indexOf(b) + 1 || order.length + 1));
  for (const key of keys) {
    const v = key === 'time' && d.time ? new Date(d.time).toLocaleString() : d[key];
    const dt = document.createElement('dt');
    dt.textContent = diagLabels[key] || key;
    const dd = document.createElement('dd');
    dd.dataset.key = key;
    dd.appendChild(diagValue(key, v));
    items.push(dt, dd);
  }
  dl.replaceChildren(...items);
  // The record's own time is one of its fields; otherwise say when it came.
  $('diag-time').textContent = d && d.time ? '' : new Date().toLocaleTimeString();
  $('diag-section').hidden = false;
  setPanel(true);
  $('diag-section').scrollIntoView({ block: 'start' });
}

function onControl(event) {
  let msg;
  try {
    msg = JSON.parse(event.data);
  } catch {
    log('unreadable control message');
    return;
  }
  viewer.messages.push(msg);
  log('ctl ' + (msg.t === 'clip' || msg.t === 'diag' ? `{"t":"${msg.t}"}` : JSON.stringify(msg)));
  switch (msg.t) {
    case 'hello':
      viewer.encoder = msg.encoder || '';
      showMonitors(msg.monitors, msg.mon);
      break;
    case 'mons':
      showMonitors(msg.monitors, msg.mon);
      break;
    case 'codec':
      viewer.live = msg.codec;
      viewer.encoder = msg.encoder || viewer.encoder;
      showLive(msg.codec);
      break;
    case 'cursor':
      surface.style.cursor = msg.c;
      break;
    case 'clip':
      if (typeof msg.text === 'string') showClip(msg.text);
      break;
    case 'err':
      toast(msg.msg);
      break;
    case 'diag':
      showDiag(msg.diag);
      break;
    case 'stats':
      viewer.stats = msg;
      break;
    case 'bye':
      if (isOver()) setTimeout(() => viewer.pc.close(), kCloseAfterByeMs);
      else endWithReason(msg.reason);
      break;
  }
}

// ---- statistics line ----

let lastVideoBytes = null;
let lastStatsAt = performance.now();

async function updateRoute(pc) {
  const report = await pc.getStats();
  let pair = null, videoBytes = 0;
  for (const s of report.values()) {
    if (s.type === 'transport' && s.selectedCandidatePairId) pair = report.get(s.selectedCandidatePairId);
    if (s.type === 'inbound-rtp' && s.kind === 'video') videoBytes = s.bytesReceived || 0;
  }
  if (!pair) for (const s of report.values()) if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
  if (pair) {
    const local = report.get(pair.localCandidateId), remote = report.get(pair.remoteCandidateId);
    viewer.route = `${local ? local.candidateType : '?'}/${remote ? remote.candidateType : '?'}`;
    viewer.rttMs = pair.currentRoundTripTime !== undefined ? Math.round(pair.currentRoundTripTime * 1000) : null;
  }
  return videoBytes;
}

async function statsTick() {
  const pc = viewer.pc;
  if (!pc || viewer.state !== 'connected') return;
  const now = performance.now();
  const secs = (now - lastStatsAt) / 1000;
  lastStatsAt = now;
  let videoBytes = 0;
  try {
    videoBytes = await updateRoute(pc);
  } catch {}
  const bytes = screenBytes + (lastVideoBytes === null ? 0 : Math.max(0, videoBytes - lastVideoBytes));
  lastVideoBytes = videoBytes;
  screenBytes = 0;
  paintTimes = paintTimes.filter(t => now - t <= 1000);
  const fps = paintTimes.length;
  const kbps = secs > 0 ? Math.round((bytes * 8) / secs / 1000) : 0;
  const lat = latency.summary(Date.now());
  viewer.latency = lat || { p50: null, p95: null, n: 0 };
  const parts = [
    `<b>${(viewer.live || '\u2013').toUpperCase()}</b> ${esc(viewer.encoder)}`,
    `<b>${fps}</b> fps`,
    `<b>${kbps}</b> kbit/s`,
    picture.width ? `${picture.width}\u00d7${picture.height}` : '',
    viewer.route ? `route <b>${esc(viewer.route)}</b>` : '',
    viewer.rttMs !== null ? `RTT <b>${viewer.rttMs}</b> ms` : '',
    lat ? `latency p50 <b>${lat.p50}</b> / p95 <b>${lat.p95}</b> ms` : '',
    viewer.stats ? `agent ${viewer.stats.fps} fps, ${Math.round(viewer.stats.kbps)} kbit/s` : '',
  ];
  // Each part stays whole; a narrow window breaks the line between them.
  $('stats').innerHTML = parts.filter(Boolean).map(p => `<span>${p}</span>`).join(' \u00b7 ');
}
setInterval(() => { statsTick().catch(() => {}); }, kStatsEveryMs);

function esc(text) {
  return String(text).replace(/[&<>"]/g, c => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));
}

// ---- connection ----

function waitForGathering(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise(resolve => {
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve();
    });
  });
}

// The SHA-256 fingerprint of our own certificate, from our local description.
function ownFingerprint(sdp) {
  const m = /^a=fingerprint:sha-256 (\S+)/mi.exec(sdp);
  return m ? m[1].toUpperCase() : '';
}

async function postJSON(path, body) {
  const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const reply = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(reply.error || `${path}: HTTP ${r.status}`);
  return reply;
}

function makeConnection(withVideo) {
  // Frame numbers start again with every session.
  assembler = new FrameAssembler();
  nextJPEG = null;
  Object.assign(viewer, { messages: [], live: '', ctlOpened: false, lastFrame: null, stats: null, diag: null,
    wasConnected: false, endAsked: false, state: 'offering' });
  // What the last session's computer said (its clipboard, its diagnostics)
  // is not shown as this one's.
  viewer.clips = [];
  $('clips').replaceChildren();
  $('clip-empty').hidden = false;
  $('diag').replaceChildren();
  $('diag-section').hidden = true;
  const pc = new RTCPeerConnection(viewer.rtcConfig || undefined);
  if (withVideo) pc.addTransceiver('video', { direction: 'recvonly' });
  pc.ontrack = e => {
    video.srcObject = e.streams.length ? e.streams[0] : new MediaStream([e.track]);
  };
  pc.onconnectionstatechange = () => {
    log('connection ' + pc.connectionState);
    if (isOver() || viewer.pc !== pc) return;
    const st = pc.connectionState;
    if (st === 'connected') {
      if (viewer.state === 'interrupted') log('connection back');
      viewer.wasConnected = true;
      setState('connected');
    } else if (st === 'disconnected' && viewer.state === 'connected') {
      // Often only a moment; the browser says "failed" when it has given up.
      releaseKeys();
      setState('interrupted');
    } else if (st === 'failed' || st === 'closed') {
      if (viewer.wasConnected) endSession('failed', 'lost', 'The connection to the computer was lost.', true);
      else endSession('failed', 'failed', 'The connection to the computer could not be set up.', true);
    }
  };
  const ctl = pc.createDataChannel('ctl');
  ctl.onopen = () => {
    viewer.ctlOpened = true;
    log('ctl open');
    $('bye').disabled = false;
    // The agent starts with defaults of its own (suited to the codec); a
    // preset the technician picked before stays what streams.
    const q = chosenQuality();
    if (q) setQuality(q);
  };
  ctl.onclose = () => { log('ctl closed'); if (viewer.ctl === ctl) $('bye').disabled = true; };
  // A goodbye late on the last session's channel is not about this one.
  ctl.onmessage = e => { if (viewer.ctl === ctl) onControl(e); };
  const mv = pc.createDataChannel('mv');
  // A position taken before the channel opened is sent once it is.
  mv.onopen = () => { if (lastMove) mv.send(JSON.stringify(lastMove)); };
  const screen = pc.createDataChannel('screen');
  screen.binaryType = 'arraybuffer';
  screen.onmessage = onScreenChunk;
  const files = new FilePanel(pc, $('files'), { log, toast, dropTarget: surface });
  Object.assign(viewer, { pc, ctl, mv, screen, files });
  return pc;
}

// Follows the CRM's session record until it ends; applies the answer once.
async function follow(id) {
  let since = 0;
  let answered = false;
  for (;;) {
    const r = await fetch(`/tech/sessions/${encodeURIComponent(id)}?wait=${kRecvTimeoutSeconds}&since=${since}`);
    if (viewer.sessionId !== id) return;  // a newer session has taken over the page
    if (!r.ok) {
      log('session record: HTTP ' + r.status);
      return;
    }
    const rec = await r.json();
    viewer.record = rec;
    since = rec.version;
    if (rec.consent) log('consent ' + rec.consent);
    if (rec.failed) {
      endSession('failed: ' + rec.failed, 'failed', 'The session could not be started on the user\u2019s computer: ' + rec.failed + '.', true);
      return;
    }
    // Declined or unanswered: the agent posts no answer and the record stays so.
    if ((rec.consent === 'denied' || rec.consent === 'no-answer') && !rec.answer) {
      endWithReason(rec.consent);
      return;
    }
    if (rec.answer && !answered) {
      answered = true;
      await viewer.pc.setRemoteDescription({ type: 'answer', sdp: rec.answer });
      if (viewer.state === 'waiting for the agent') setState('connecting');
    }
    if (rec.ended) {
      endWithReason(rec.reason);
      return;
    }
  }
}

async function connect(code, name) {
  const pc = makeConnection(!viewer.noVideo && $('video').checked);
  setState('offering');
  await pc.setLocalDescription(await pc.createOffer());
  await waitForGathering(pc);
  const fingerprint = viewer.announceFingerprint || ownFingerprint(pc.localDescription.sdp);
  let offer = pc.localDescription.sdp;
  if (viewer.mungeOffer) offer = viewer.mungeOffer(offer);
  const { id } = await postJSON('/tech/sessions', { code, viewer: name, offer, fingerprint }).catch(err => {
    throw new Error(err.message === 'unknown code'
      ? 'No computer is waiting with this support code. Check the code with the user.' : err.message);
  });
  viewer.sessionId = id;
  $('session').textContent = id;
  $('session').title = id;
  $('end').disabled = false;
  setState('waiting for the agent');
  await follow(id);
}

// The session is over: tidy up and offer a new connection.
function finish(text) {
  releaseKeys();
  $('bye').disabled = true;
  $('end').disabled = true;
  $('connect').disabled = false;
  overlay('');
  $('stats').textContent = 'Not connected \u00b7 ' + text;
  // Nothing of the old computer's folders stays on show.
  $('files-section').hidden = true;
  if (viewer.files) viewer.files.detach();
  const pc = viewer.pc;
  if (!pc || pc.connectionState === 'closed') return;
  // The agent learns of an end at the CRM only at its next heartbeat and then
  // says goodbye; until then the connection stays, so that it ends cleanly.
  const byeSeen = viewer.messages.some(m => m.t === 'bye');
  const open = viewer.ctl && viewer.ctl.readyState === 'open';
  setTimeout(() => pc.close(), byeSeen || !open ? kCloseAfterByeMs : kWaitForByeMs);
}

$('open').addEventListener('submit', e => {
  e.preventDefault();
  $('connect').disabled = true;
  $('outcome').hidden = true;
  $('session').textContent = '';  // the last session's id is not this attempt's
  const code = $('code').value.replace(/\s+/g, '');
  connect(code, $('viewer').value.trim()).catch(err => {
    log('error: ' + err.message);
    endSession('error', 'failed', err.message, true);
  });
});

$('bye').addEventListener('click', () => send({ t: 'bye' }));

$('end').addEventListener('click', () => {
  if (!viewer.sessionId) return;
  viewer.endAsked = true;
  postJSON(`/tech/sessions/${encodeURIComponent(viewer.sessionId)}/end`, { reason: 'ended by the technician' })
    .catch(err => log('error: ' + err.message));
});

$('monitor').addEventListener('change', e => {
  chooseMonitor(Number(e.target.value));
  surface.focus();
});

$('quality').addEventListener('change', e => {
  const choice = e.target.value;
  if (choice === 'custom') {
    $('quality-dialog').showModal();
    return;
  }
  pickPreset(choice);
  setQuality(kPresets[choice]);
  surface.focus();
});

// Once a preset is picked, the agent's own choice is gone from the menu: the
// page cannot ask for it back.
function pickPreset(choice) {
  lastPreset = choice;
  $('quality').querySelector('option[value="auto"]')?.remove();
}

$('quality-dialog').addEventListener('close', () => {
  const dlg = $('quality-dialog');
  if (dlg.returnValue !== 'ok') {
    $('quality').value = lastPreset;
    return;
  }
  pickPreset('custom');
  setQuality(chosenQuality());
  surface.focus();
});

$('cad').addEventListener('click', () => {
  send({ t: 'cad' });
  surface.focus();
});

$('paste').addEventListener('click', async () => {
  if (!navigator.clipboard || !navigator.clipboard.readText) {
    toast(kInsecureClipboard + ': type the text under Type text instead');
    surface.focus();
    return;
  }
  try {
    const text = await navigator.clipboard.readText();
    if (!text) return toast('Your clipboard holds no text');
    sendClipboard(text);
    toast('Clipboard sent: paste it on the remote computer');
  } catch (err) {
    toast('The browser did not allow reading your clipboard');
  }
  surface.focus();
});

$('diag-button').addEventListener('click', () => {
  viewer.requestDiag();
  surface.focus();
});

$('fullscreen').addEventListener('click', async () => {
  if (document.fullscreenElement) return document.exitFullscreen();
  try {
    await document.documentElement.requestFullscreen();
    // In full screen the browser lets the page have even Ctrl+W and Alt+Tab-like keys.
    if (navigator.keyboard && navigator.keyboard.lock) await navigator.keyboard.lock();
  } catch (err) {
    toast('Full screen was refused: ' + err.message);
  }
  surface.focus();
});

function setPanel(open) {
  $('panel').classList.toggle('closed', !open);
  $('panel-toggle').setAttribute('aria-pressed', String(open));
  requestAnimationFrame(fit);
}

// On a narrow window the picture gets the room; the toggle brings the panel
// back, and once the technician has used it the window's width no longer decides.
const narrow = matchMedia('(max-width: 1199px)');
let panelChosen = false;
setPanel(!narrow.matches);
narrow.addEventListener('change', () => { if (!panelChosen) setPanel(!narrow.matches); });

$('panel-toggle').addEventListener('click', () => {
  panelChosen = true;
  setPanel($('panel').classList.contains('closed'));
});

$('type-form').addEventListener('submit', e => {
  e.preventDefault();
  if (typeText($('type-text').value)) $('type-text').value = '';
  surface.focus();
});

// Enter types the text; Shift+Enter starts a new line in it.
$('type-text').addEventListener('keydown', e => {
  if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
  e.preventDefault();
  $('type-form').requestSubmit();
});

showBadge('idle', 'idle');
enableTools(false);
