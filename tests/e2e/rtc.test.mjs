// Browser tests of the WebRTC layer: headless chromium against rtc_peer, in
// the private network namespace that run-e2e sets up.
import { spawn } from 'node:child_process';
import { check, exited, runTests, serving, until, watchServer } from './harness.mjs';

const build = process.argv[2];
const source = process.argv[3];
const agentAddr = '198.18.0.2';
const base = `http://${agentAddr}:8443`;
// A TURN server inside the namespace (in-namespace.sh); the agent relays through it.
const turn = 'turn:198.18.0.1:3478?transport=udp tester secret';


async function json(path, method = 'GET') {
  const r = await fetch(base + path, { method });
  return r.json();
}



const tests = {
  async 'ctl channel opens and text goes both ways; route is direct'(page) {
    const id = await page.evaluate(() => connect({}));
    await until('channel open', () => page.evaluate(() => t.open));
    await until('hello from the agent', () => page.evaluate(() => t.messages.some(m => m.startsWith('{"t":"hello"'))));
    await page.evaluate(() => t.ctl.send('ping'));
    await until('echo', () => page.evaluate(() => t.messages.includes('echo:ping')));
    const st = await json(`/status?id=${id}`);
    check(st.received.includes('ping'), 'agent did not receive ping: ' + JSON.stringify(st));
    check(st.states.includes('connected'), 'no connected state: ' + JSON.stringify(st.states));
    check(st.route === 'direct', 'route ' + st.route);
    await json(`/close?id=${id}`, 'POST');
    await until('channel closed by the agent', () => page.evaluate(() => t.closed));
  },

  async 'H.264 reaches the video element; REMB, receiver reports and PLI are read'(page) {
    const id = await page.evaluate(() => connect({ video: true }));
    await until('channel open', () => page.evaluate(() => t.open));
    await page.evaluate(() => t.ctl.send('video-from-delta'));
    const v = await until('decoded frames', async () => {
      const s = await page.evaluate(() => videoStats());
      return s.framesDecoded > 10 && s.frameWidth === 320 && s.width === 320 ? s : null;
    }, 15000);
    const frame = await page.evaluate(() => firstFrame());
    check(frame.width === 320 && frame.height === 240, 'picture ' + JSON.stringify(frame));
    check(v.streamId === 'velto', 'stream ' + v.streamId);  // track ids are the receiver's own
    check(v.codec === 'video/H264', 'codec ' + v.codec);
    const st = await until('rtcp', async () => {
      const s = await json(`/status?id=${id}`);
      return s.remb > 0 && s.rr > 0 && s.pli > 0 ? s : null;
    }, 15000);
    check(st.lastRemb > 0, 'REMB without a bitrate');
    check(st.paced > 0, 'no packet went through the send pacer');
    await json(`/close?id=${id}`, 'POST');
  },

  async 'a close by the viewer is reported as closed'(page) {
    const id = await page.evaluate(() => connect({}));
    await until('channel open', () => page.evaluate(() => t.open));
    await page.evaluate(() => t.pc.close());
    const st = await until('closed', async () => {
      const s = await json(`/status?id=${id}`);
      return s.states.includes('closed') ? s : null;
    }, 15000);
    check(!st.states.includes('failed'), 'failed before closed: ' + JSON.stringify(st.states));
    await json(`/close?id=${id}`, 'POST');
  },

  async 'a certificate other than the announced one never gets a channel open'(page) {
    const id = await page.evaluate(() => connect({ tamper: true, video: true }));
    const st = await until('failed', async () => {
      const s = await json(`/status?id=${id}`);
      return s.states.includes('failed') ? s : null;
    }, 15000);
    check(!st.states.includes('connected'), 'reported connected: ' + JSON.stringify(st.states));
    check(st.labels.length === 0 && !st.opened, 'a channel got through: ' + JSON.stringify(st));
    // The agent cut the network and tore its side down: once the viewer has
    // lost it too, nothing more can arrive, and what the viewer got is final.
    await until('the viewer losing the agent',
      () => page.evaluate(() => ['disconnected', 'failed', 'closed'].includes(t.pc.iceConnectionState)), 15000);
    check(!(await page.evaluate(() => t.open)), 'the viewer saw the channel open');
    const v = await page.evaluate(() => videoStats());
    check(v.framesDecoded === 0, 'frames reached the viewer');
    await json(`/close?id=${id}`, 'POST');
  },

  async 'through TURN the route is relay'(page) {
    const id = await page.evaluate(turn => connect({ turn }), turn);
    await until('channel open', () => page.evaluate(() => t.open), 15000).catch(async e => {
      throw new Error(e.message + ' ' + JSON.stringify(await json(`/status?id=${id}`)) + ' ' +
        await page.evaluate(() => t.pc.iceConnectionState + ' ' + t.pc.connectionState));
    });
    const st = await json(`/status?id=${id}`);
    check(st.route === 'relay', 'route ' + st.route);
    await json(`/close?id=${id}`, 'POST');
  },

  async '20 sessions in one process tear down cleanly'(page) {
    const times = [];
    for (let i = 0; i < 20; i++) {
      await page.evaluate(() => { t.open = false; t.closed = false; t.messages = []; });
      const id = await page.evaluate(() => connect({ video: true }));
      await until('channel open', () => page.evaluate(() => t.open));
      const r = await json(`/close?id=${id}`, 'POST');
      times.push(r.ms);
      await until('closed at the viewer', () => page.evaluate(() => t.closed), 20000);
      await page.evaluate(() => t.pc.close());
    }
    console.log('    teardown ms: ' + times.map(t => t.toFixed(0)).join(' '));
  },
};

async function main() {
  const peer = spawn(`${build}/tests/rtc/rtc_peer`,
    ['--listen', `${agentAddr}:8443`, '--page', `${source}/tests/e2e/rtc_page.html`, '--ice-address', agentAddr],
    { stdio: ['ignore', 'inherit', 'inherit'] });
  const unwatch = watchServer(peer, 'rtc_peer');
  let ok = false;
  try {
    await serving(base + '/status');
    ok = await runTests('rtc', tests, { startPage: page => page.goto(base + '/') });
  } finally {
    unwatch();
    try { await fetch(base + '/quit', { method: 'POST' }); } catch {}
    await exited(peer);
    peer.kill('SIGKILL');
  }
  process.exit(ok ? 0 : 1);
}

main().catch(e => { console.error(e); process.exit(1); });
