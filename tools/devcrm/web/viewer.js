// The technician's viewer: opens a session for a support code through the
// development CRM, connects to the agent by WebRTC and shows the state, the
// screen and the control messages it receives.
'use strict';

const viewer = {
  sessionId: '',
  state: 'idle',
  pc: null,
  ctl: null,
  messages: [],   // control messages received, decoded
  record: null,   // the CRM's latest session record
  // Tests may rewrite the offer before it is sent (for example its fingerprint).
  mungeOffer: null,
  // Tests may announce another fingerprint than the page's own.
  announceFingerprint: '',
  ctlOpened: false,
  // Tests may give the peer connection a configuration (TURN servers, say).
  rtcConfig: null,
};
window.viewer = viewer;

const $ = id => document.getElementById(id);

function setState(text) {
  viewer.state = text;
  $('state').textContent = text;
}

function log(text) {
  const line = document.createElement('div');
  line.textContent = new Date().toISOString().slice(11, 19) + ' ' + text;
  $('log').appendChild(line);
  $('log').scrollTop = $('log').scrollHeight;
}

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

function onControl(event) {
  let msg;
  try {
    msg = JSON.parse(event.data);
  } catch {
    log('unreadable control message');
    return;
  }
  viewer.messages.push(msg);
  log('ctl ' + JSON.stringify(msg));
  if (msg.t === 'bye') setState('ended: ' + msg.reason);
}

function makeConnection() {
  const pc = new RTCPeerConnection(viewer.rtcConfig || undefined);
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.ontrack = e => {
    $('screen').srcObject = e.streams.length ? e.streams[0] : new MediaStream([e.track]);
  };
  pc.onconnectionstatechange = () => {
    log('connection ' + pc.connectionState);
    if (pc.connectionState === 'connected') setState('connected');
    if (pc.connectionState === 'failed' || pc.connectionState === 'closed') setState(pc.connectionState);
  };
  const ctl = pc.createDataChannel('ctl');
  ctl.onopen = () => { viewer.ctlOpened = true; log('ctl open'); $('bye').disabled = false; };
  ctl.onclose = () => { log('ctl closed'); $('bye').disabled = true; };
  ctl.onmessage = onControl;
  viewer.pc = pc;
  viewer.ctl = ctl;
  return pc;
}

// Follows the CRM's session record until it ends; applies the answer once.
async function follow(id) {
  let since = 0;
  let answered = false;
  for (;;) {
    const r = await fetch(`/tech/sessions/${encodeURIComponent(id)}?wait=25&since=${since}`);
    if (!r.ok) {
      log('session record: HTTP ' + r.status);
      return;
    }
    const rec = await r.json();
    viewer.record = rec;
    since = rec.version;
    if (rec.consent) log('consent ' + rec.consent);
    if (rec.failed) {
      setState('failed: ' + rec.failed);
      return;
    }
    if (rec.answer && !answered) {
      answered = true;
      await viewer.pc.setRemoteDescription({ type: 'answer', sdp: rec.answer });
      setState('connecting');
    }
    if (rec.ended) {
      setState('ended: ' + (rec.reason || 'ended'));
      return;
    }
  }
}

async function connect(code, name) {
  const pc = makeConnection();
  setState('offering');
  await pc.setLocalDescription(await pc.createOffer());
  await waitForGathering(pc);
  const fingerprint = viewer.announceFingerprint || ownFingerprint(pc.localDescription.sdp);
  let offer = pc.localDescription.sdp;
  if (viewer.mungeOffer) offer = viewer.mungeOffer(offer);
  const { id } = await postJSON('/tech/sessions', { code, viewer: name, offer, fingerprint });
  viewer.sessionId = id;
  $('session').textContent = id;
  $('end').disabled = false;
  setState('waiting for the agent');
  await follow(id);
}

$('open').addEventListener('submit', e => {
  e.preventDefault();
  $('connect').disabled = true;
  connect($('code').value.trim(), $('viewer').value.trim()).catch(err => {
    log('error: ' + err.message);
    setState('error');
  });
});

$('bye').addEventListener('click', () => {
  if (viewer.ctl && viewer.ctl.readyState === 'open') viewer.ctl.send(JSON.stringify({ t: 'bye' }));
});

$('end').addEventListener('click', () => {
  if (!viewer.sessionId) return;
  postJSON(`/tech/sessions/${encodeURIComponent(viewer.sessionId)}/end`, { reason: 'ended by the technician' })
    .catch(err => log('error: ' + err.message));
});
