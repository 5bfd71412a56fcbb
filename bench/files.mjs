// The file-throughput harness proper (bench/files starts it in its
// namespace). Each figure is bytes over the time from the request to the
// verified end at the viewer.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium, serving, until } from '../tests/e2e/harness.mjs';
import { agentSession } from '../tests/e2e/agent_session.mjs';

const build = process.argv[2];
const mb = Number(process.argv[3]) || 200;
const host = '198.18.0.2';
const crm = `http://${host}:8096`;
const { openSession, hasHello } = agentSession(build, crm);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tendra-files-bench-'));

// Two peer connections in one page, one data channel, the viewer's framing
// and flow control (32 KiB messages, waiting above 1 MiB queued).
async function browserToBrowser(page, bytes) {
  return page.evaluate(async bytes => {
    const a = new RTCPeerConnection(), b = new RTCPeerConnection();
    const gathered = pc => new Promise(r => {
      if (pc.iceGatheringState === 'complete') r();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
    });
    const ch = a.createDataChannel('bench');
    ch.bufferedAmountLowThreshold = 256 << 10;
    await a.setLocalDescription(await a.createOffer());
    await gathered(a);
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await gathered(b);
    await a.setRemoteDescription(b.localDescription);
    const done = new Promise(resolve => {
      b.ondatachannel = e => {
        let got = 0;
        e.channel.binaryType = 'arraybuffer';
        e.channel.onmessage = m => { got += m.data.byteLength - 4; if (got >= bytes) resolve(performance.now()); };
      };
    });
    await new Promise(r => { ch.onopen = r; });
    const block = new Uint8Array(4 + 32768);
    crypto.getRandomValues(block.subarray(4));
    const start = performance.now();
    for (let sent = 0; sent < bytes; sent += 32768) {
      if (ch.bufferedAmount > (1 << 20)) await new Promise(r => ch.addEventListener('bufferedamountlow', r, { once: true }));
      ch.send(block);
    }
    const end = await done;
    a.close(); b.close();
    return (end - start) / 1000;
  }, bytes);
}

// start begins the transfer; the figure is the panel's own start and end.
async function timed(page, start) {
  await start();
  const t = await until('the transfer', () => page.evaluate(() => {
    const t = window.viewer.files.transfers.at(-1);
    return t && ['done', 'failed', 'canceled'].includes(t.state) && { state: t.state, error: t.error, s: (t.ended - t.started) / 1000 };
  }), 600000);
  if (t.state !== 'done') throw new Error(`${t.state}: ${t.error}`);
  return t.s;
}

function line(what, bytes, seconds, baseline) {
  const MBps = bytes / 1e6 / seconds;
  const out = { what, MB: +(bytes / 1e6).toFixed(1), seconds: +seconds.toFixed(2), MBps: +MBps.toFixed(1) };
  if (baseline) out.ofBrowserToBrowser = +(MBps / baseline).toFixed(2);
  console.log(JSON.stringify(out));
}

async function main() {
  const devcrm = spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:8096`, '--web', 'viewer'],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const browser = await launchChromium();
  try {
    await serving(crm + '/tech/state');
    const bytes = mb * 1e6;
    const big = path.join(tmp, 'big.bin');
    fs.writeFileSync(big, randomBytes(bytes));
    const mixed = path.join(tmp, 'Mixed');
    for (let i = 0; i < 20; i++) {
      fs.mkdirSync(path.join(mixed, 'd' + (i % 4)), { recursive: true });
      const kind = i % 3;
      const data = kind === 0 ? randomBytes(2e6) : kind === 1 ? Buffer.from('a line of text\n'.repeat(150000)) : Buffer.alloc(3e6);
      fs.writeFileSync(path.join(mixed, 'd' + (i % 4), `f${i}.bin`), data);
    }
    const mixedBytes = fs.readdirSync(mixed).reduce((s, d) =>
      s + fs.readdirSync(path.join(mixed, d)).reduce((t, f) => t + fs.statSync(path.join(mixed, d, f)).size, 0), 0);
    const up = fs.mkdtempSync(path.join(tmp, 'up-'));

    const page = await browser.newPage();
    const { agent } = await openSession(page, ['--answer', 'allow']);
    await hasHello(page);
    await until('files', () => page.evaluate(() => window.viewer.files?.ch?.readyState === 'open'), 20000);
    const base = bytes / 1e6 / await browserToBrowser(page, bytes);
    line('browser-to-browser', bytes, bytes / 1e6 / base);
    line('download', bytes, await timed(page, () => page.evaluate(p => { window.viewer.files.download(p); }, big)), base);
    await page.evaluate(d => window.viewer.files.ls(d), up);
    line('upload', bytes, await timed(page, () => page.setInputFiles('.files-input', big)), base);
    line('zip (mixed, uncompressed bytes)', mixedBytes,
      await timed(page, () => page.evaluate(p => { window.viewer.files.zip({ path: p }); }, mixed)), base);
    await page.click('#bye');
    await agent.exited;
  } finally {
    await browser.close();
    devcrm.kill('SIGKILL');
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch(e => { console.error(e); process.exit(1); });
