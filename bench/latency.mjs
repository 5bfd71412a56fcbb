// The latency harness proper (bench/latency starts it in its namespace): one
// session per path, the picture's capture time read by the viewer from every
// painted frame, percentiles over the measured seconds.
import { spawn } from 'node:child_process';
import { launchChromium, serving, sleep, until } from '../tests/e2e/harness.mjs';
import { agentSession } from '../tests/e2e/agent_session.mjs';

const build = process.argv[2];
const seconds = Number(process.argv[3]) || 10;
const host = '198.18.0.2';
const crm = `http://${host}:8095`;
const kScreen = '1920x1080';
const kQuality = { fps: 30, quality: 65, scale: 1 };
// Time for the new quality to take hold before measuring.
const kWarmupMs = 2000;

const { openSession, hasHello } = agentSession(build, crm);

// Nearest-rank percentile of sorted numbers.
function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

const median = values => percentile([...values].sort((a, b) => a - b), 50);

async function measure(browser, path) {
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  const { agent } = await openSession(page, ['--answer', 'allow'], {
    before: path === 'jpeg' ? () => { window.viewer.noVideo = true; } : undefined,
    env: { TENDRA_TEST_SCREEN: kScreen },
  });
  try {
    await hasHello(page);
    let live = await until('the first picture', () => page.evaluate(() => window.viewer.live), 20000);
    if (live !== path) {
      // JPEG bridges the time until the agent's H.264 encoder has opened in the background.
      const viewerLive = () => page.evaluate(() => window.viewer.live);
      live = await until(`the ${path} stream`, async () => ((await viewerLive()) === path ? path : ''), 10000)
        .catch(viewerLive);
    }
    if (live !== path) {
      const encoder = await page.evaluate(() => window.viewer.encoder);
      return { path, available: false, reason: `the agent streams ${live} (encoder: ${encoder})` };
    }
    await page.evaluate(q => window.viewer.setQuality(q), kQuality);
    await sleep(kWarmupMs);
    const start = await page.evaluate(() => { window.viewer.clearLatency(); return window.viewer.painted; });
    await sleep(seconds * 1000);
    const { log, painted, size } = await page.evaluate(() => ({
      log: window.viewer.latencyLog, painted: window.viewer.painted, size: window.viewer.lastFrame,
    }));
    const frames = painted - start;
    const sorted = log.map(e => e.ms).sort((a, b) => a - b);
    const out = {
      path, p50: percentile(sorted, 50), p95: percentile(sorted, 95), fps: Math.round((frames / seconds) * 10) / 10,
      frames, stamped: log.length, size: size ? `${size.width}x${size.height}` : '',
    };
    if (!log.length) out.reason = 'no picture carried a readable time stamp';
    // Medians of each phase the viewer told (see its jpegPhases and videoPhases).
    const phased = log.filter(e => 'arrive' in e);
    if (phased.length) {
      const keys = Object.keys(phased[0]).filter(k => k !== 'ms');
      out.phases = Object.fromEntries(keys.map(k => [k, Math.round(median(phased.map(e => e[k])) * 10) / 10]));
    }
    return out;
  } finally {
    await page.evaluate(() => window.viewer.send({ t: 'bye' })).catch(() => {});
    await Promise.race([agent.exited, sleep(5000)]);
    agent.proc.kill('SIGKILL');
    await page.close();
  }
}

async function main() {
  const devcrm = spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:8095`], { stdio: 'ignore' });
  let browser = null;
  try {
    await serving(crm + '/tech/state');
    browser = await launchChromium();
    for (const path of ['jpeg', 'h264']) console.log(JSON.stringify(await measure(browser, path)));
  } finally {
    if (browser) await browser.close();
    devcrm.kill('SIGKILL');
  }
}

main().catch(e => { console.error(e); process.exit(1); });
