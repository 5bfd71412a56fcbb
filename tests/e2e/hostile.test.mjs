// A hostile viewer: the page floods the agent with "diag" requests, numbers at
// and beyond every limit of the control channel, and megabytes of pointer
// moves as fast as it can send them. The agent must stay up with bounded
// memory, still answer, and end cleanly on the viewer's goodbye.
import { readFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { check, runTests, serving, until, watchServer } from './harness.mjs';
import { agentSession } from './agent_session.mjs';

const build = process.argv[2];
const source = process.argv[3];
const host = '198.18.0.2';
const crm = `http://${host}:8092`;
const { openSession, endedEvent, hasHello } = agentSession(build, crm);

const kMaxResidentBytes = 200 * 1024 * 1024;
const kDiagBurst = 20000;
const kMoveBytes = 100 * 1024 * 1024;

// Peak resident memory of a process, in bytes.
function peakResident(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB/m);
  return m ? Number(m[1]) * 1024 : 0;
}

// Control messages at and beyond every limit the agent reads: buttons,
// wheel deltas, monitor indexes, quality values, text lengths, and numbers
// that no integer holds.
const limitMessages = [];
for (const b of [0, 2, 3, -1, 2147483648, 4294967296, -4294967297, 1e300, -1e300, 1.5, 'x', null, true]) {
  limitMessages.push({ t: 'mb', b, down: true }, { t: 'mb', b, down: false });
}
for (const d of [2400, 2401, -2401, 10000, 3000000000, -3000000000, 9.2e18, 1e300, -1e300, 0.5, '1']) {
  limitMessages.push({ t: 'wh', dx: d, dy: d });
}
for (const i of [0, 1, -1, 4294967296, 1e300, 0.5]) limitMessages.push({ t: 'mon', i });
for (const v of [0, -1, 1, 61, 101, 2147483647, 2147483648, 1e300, -1e300, 0.5]) {
  limitMessages.push({ t: 'q', fps: v, quality: v, scale: v, maxKbps: v });
}
limitMessages.push(
  { t: 'q', fps: 30, quality: 60, scale: 1, maxKbps: 1e12 },
  { t: 'k', code: 'KeyA', down: true }, { t: 'k', code: 'KeyA', down: false },
  // Texts as long as the connection's message size limit (64 KiB) allows.
  { t: 'k', code: 'x'.repeat(60000), down: 2 },
  { t: 'type', text: 'y'.repeat(3000) },
  { t: 'clip', text: 'z'.repeat(60000) },
  { t: 'vlog', text: '\u0000\u001b[31m'.repeat(1000) },
  { t: 'nonsense', b: 1e300 },
  { t: 17 },
);

const tests = {
  async 'a flood of requests, limits and moves leaves the agent up, answering and able to end'(page) {
    const { agent, id } = await openSession(page, ['--answer', 'allow']);
    await hasHello(page);

    const sent = await page.evaluate(async ({ limitMessages, kDiagBurst, kMoveBytes }) => {
      const v = window.viewer;
      const opened = ch => new Promise((resolve, reject) => {
        if (ch.readyState === 'open') return resolve();
        ch.onopen = () => resolve();
        ch.onclose = () => reject(new Error(ch.label + ' closed'));
      });
      // Waits while the channel's send buffer is above low, so the page sends
      // as fast as the connection takes it and never fails a send.
      const drained = (ch, low) => new Promise(resolve => {
        if (ch.bufferedAmount <= low) return resolve();
        ch.bufferedAmountLowThreshold = low;
        ch.onbufferedamountlow = () => { ch.onbufferedamountlow = null; resolve(); };
      });

      for (const m of limitMessages) {
        v.ctl.send(JSON.stringify(m));
        await drained(v.ctl, 4 << 20);
      }
      for (let i = 0; i < kDiagBurst; i++) {
        v.ctl.send('{"t":"diag"}');
        if (i % 1000 === 999) await drained(v.ctl, 4 << 20);
      }

      const mv = v.pc.createDataChannel('mv');
      await opened(mv);
      // Moves padded with spaces, which JSON allows, so the bytes add up fast.
      const moves = [];
      for (let i = 0; i < 64; i++) moves.push(`{"x":${(i / 64).toFixed(4)},"y":0.5}` + ' '.repeat(1000));
      let bytes = 0, n = 0;
      while (bytes < kMoveBytes) {
        const m = moves[n++ % moves.length];
        mv.send(m);
        bytes += m.length;
        if (mv.bufferedAmount > (8 << 20)) await drained(mv, 2 << 20);
      }
      // Out of range, beyond what a double holds, and not JSON at all.
      for (const m of ['{"x":1.01,"y":0}', '{"x":1e400,"y":0}', '{"x":-1e300,"y":-0}', '[', '{"x":"0.5","y":0.5}']) mv.send(m);
      await drained(mv, 0);
      return { moves: n, bytes };
    }, { limitMessages, kDiagBurst, kMoveBytes });
    check(sent.bytes >= kMoveBytes, 'sent ' + JSON.stringify(sent));

    check(agent.exit === null, 'the agent exited with ' + agent.exit);
    const peak = peakResident(agent.proc.pid);
    console.log(`agent's peak resident memory: ${(peak / 1048576).toFixed(1)} MiB after ${sent.moves} moves`);
    check(peak > 0 && peak < kMaxResidentBytes, 'peak resident memory above the limit');

    // The session still answers: a fresh request gets a fresh reply.
    const before = await page.evaluate(() => window.viewer.messages.filter(m => m.t === 'diag').length);
    await page.evaluate(() => window.viewer.ctl.send('{"t":"diag"}'));
    const diag = await until('a diag reply after the flood', () => page.evaluate(n => {
      const replies = window.viewer.messages.filter(m => m.t === 'diag');
      return replies.length > n ? replies[replies.length - 1] : null;
    }, before), 30000);
    check(diag.diag && diag.diag.agentVersion === 'tendra/1.0.0', 'diag ' + JSON.stringify(diag).slice(0, 200));

    await page.click('#bye');
    const ended = await endedEvent(id);
    check(ended.reason === 'viewer-ended', 'reason ' + ended.reason);
    check(await agent.exited === 0, 'exit code ' + agent.exit);
  },
};

async function main() {
  const devcrm = spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:8092`, '--web', `${source}/viewer`],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const unwatch = watchServer(devcrm, 'devcrm');
  let ok = false;
  try {
    await serving(crm + '/tech/state');
    ok = await runTests('hostile', tests, { testTimeout: 240000 });
  } finally {
    unwatch();
    devcrm.kill('SIGKILL');
  }
  process.exit(ok ? 0 : 1);
}

main().catch(e => { console.error(e); process.exit(1); });
