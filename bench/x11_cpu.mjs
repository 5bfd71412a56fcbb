// The CPU harness proper (bench/x11_cpu starts it in its namespace). CPU
// shares come from /proc/PID/stat: user plus system ticks over the measured
// seconds, as a percentage of one core.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { launchChromium, serving, sleep, until } from '../tests/e2e/harness.mjs';
import { agentSession } from '../tests/e2e/agent_session.mjs';

const build = process.argv[2];
const seconds = Number(process.argv[3]) || 30;
const idleOnly = process.argv[4] === 'idle';
const host = '198.18.0.2';
const crm = `http://${host}:8096`;
const kTicks = 100;  // USER_HZ
const kWarmupMs = 3000;

const { openSession, hasHello } = agentSession(build, crm);
const procs = [];

function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime, stime
}

// CPU of each pid over the next `seconds`, as percent of one core.
async function measure(pids) {
  const before = pids.map(cpuTicks);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const wall = (Date.now() - t0) / 1000;
  return pids.map((p, i) => Math.round(((cpuTicks(p) - before[i]) / kTicks / wall) * 1000) / 10);
}

function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1920x1080x24', '-noreset', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  procs.push(x);
  return new Promise(resolve => {
    let out = '';
    x.stdout.on('data', d => { out += d.toString(); if (out.includes('\n')) resolve(':' + out.trim()); });
  });
}

const ratio = (a, b) => (b > 0 ? Math.round((a / b) * 100) / 100 : null);

async function session(browser, display, quality, video) {
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  const { agent } = await openSession(page, ['--answer', 'allow'], {
    before: video ? undefined : () => { window.viewer.noVideo = true; },
    env: { DISPLAY: display, TENDRA_TEST_DESKTOP: 'x11' },
  });
  await hasHello(page);
  await until('the first picture', () => page.evaluate(() => window.viewer.live), 20000);
  if (video) {
    // JPEG bridges the time until the agent's H.264 encoder has opened in the background.
    await until('the h264 stream', () => page.evaluate(() => window.viewer.live === 'h264'), 20000).catch(() => {});
  }
  await page.evaluate(q => window.viewer.setQuality(q), quality);
  await sleep(kWarmupMs);
  const live = await page.evaluate(() => window.viewer.live);
  const encoder = await page.evaluate(() => window.viewer.encoder);
  return { page, agent, live: live === 'h264' ? `h264 (${encoder})` : live };
}

async function main() {
  const display = await startXvfb();
  const xenv = { ...process.env, DISPLAY: display };
  procs.push(spawn('twm', [], { env: xenv, stdio: 'ignore' }));
  const devcrm = spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:8096`, '--web', 'viewer'],
    { stdio: ['ignore', 'ignore', 'ignore'] });
  procs.push(devcrm);
  await serving(crm + '/tech/state');
  const browser = await launchChromium();
  try {
    // Idle: an unchanged screen at 15 fps, x11vnc idling beside it; once as
    // JPEG pictures (the unchanged screen is re-sent every second), once as
    // H.264 (the viewer's usual path: a key frame every 20 seconds).
    const vnc = spawn('x11vnc', ['-display', display, '-forever', '-shared', '-nopw', '-quiet', '-rfbport', '5977'],
      { stdio: 'ignore' });
    procs.push(vnc);
    for (const video of [false, true]) {
      const idle = await session(browser, display, { fps: 15, quality: 65, scale: 1 }, video);
      const [agentIdle, vncIdle] = await measure([idle.agent.proc.pid, vnc.pid]);
      // The browser asks for a key frame whenever no video came for 3 s.
      const plis = await idle.page.evaluate(() => window.viewer.stats?.plis ?? null);
      console.log(JSON.stringify({ phase: 'idle', fps: 15, path: idle.live, agent: agentIdle, x11vnc: vncIdle, plis }));
      await idle.page.click('#bye');
      await idle.agent.exited;
      await idle.page.close();  // its renderer would load the machine in the next phase
    }
    vnc.kill('SIGKILL');
    if (idleOnly) return;

    // Active: a terminal typing 10 characters a second, then one scrolling a
    // line every 33 ms; ffmpeg records the same display meanwhile.
    const workloads = {
      typing: 'while :; do printf a; sleep 0.1; done',
      scrolling: 'i=0; while :; do i=$((i+1)); echo "line $i of a long text that scrolls by in the terminal window"; sleep 0.033; done',
    };
    for (const [phase, script] of Object.entries(workloads)) {
      const term = spawn('xterm', ['-geometry', '120x50+100+100', '-e', 'sh', '-c', script], { env: xenv, stdio: 'ignore' });
      procs.push(term);
      const ff = spawn('ffmpeg', ['-loglevel', 'quiet', '-f', 'x11grab', '-framerate', '30', '-video_size', '1920x1080',
        '-i', display, '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-f', 'null', '-'],
        { stdio: 'ignore' });
      procs.push(ff);
      const s = await session(browser, display, { fps: 30, quality: 65, scale: 1 }, true);
      const [agentCPU, ffCPU] = await measure([s.agent.proc.pid, ff.pid]);
      console.log(JSON.stringify({ phase, fps: 30, path: s.live, agent: agentCPU, ffmpeg: ffCPU, ratio: ratio(agentCPU, ffCPU) }));
      await s.page.click('#bye');
      await s.agent.exited;
      await s.page.close();
      ff.kill('SIGKILL');
      term.kill('SIGKILL');
    }
  } finally {
    await browser.close();
    for (const p of procs) p.kill('SIGKILL');
  }
}

main().catch(e => { console.error(e); for (const p of procs) p.kill('SIGKILL'); process.exit(1); });
