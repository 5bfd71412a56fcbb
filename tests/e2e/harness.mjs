// What every browser test file shares: Chromium's launch, waiting, checks,
// and the loop that runs a file's tests and prints its summary line.
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export { sleep };

export const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

// Debian's Chromium, headless, as every browser test and the latency harness start it.
export function launchChromium() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs, timeout: 30000 });
}

// Polls fn until it returns something truthy, for at most ms.
export async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// Resolves once the child process proc has exited, or after ms.
export function exited(proc, ms = 5000) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return Promise.race([new Promise(resolve => proc.once('exit', resolve)), sleep(ms)]);
}

// Says so when a server that the tests need ends before they are done: every
// later test would fail without telling why. Returns the function to call
// before stopping it on purpose.
export function watchServer(proc, name) {
  const onExit = (code, signal) => console.log(`${name} ended before the tests were done: ${signal || 'exit code ' + code}`);
  proc.on('exit', onExit);
  return () => proc.off('exit', onExit);
}

export function check(cond, text) {
  if (!cond) throw new Error(text);
}

// Waits until a server answers at url.
export function serving(url) {
  return until(url, async () => {
    try {
      await fetch(url);
      return true;
    } catch {
      return false;
    }
  });
}

// Runs each test with a fresh page (E2E_ONLY picks tests by a part of their
// name), prints PASS/FAIL lines and "<label>: N passed, N failed", and
// returns whether all passed.
export async function runTests(label, tests, { startPage, testTimeout = 90000 } = {}) {
  const only = process.env.E2E_ONLY;
  let passed = 0, failed = 0;
  const browser = await launchChromium();
  try {
    for (const [name, fn] of Object.entries(tests)) {
      if (only && !name.includes(only)) continue;
      const page = await browser.newPage();
      page.setDefaultTimeout(30000);
      try {
        if (startPage) await startPage(page);
        await Promise.race([fn(page), sleep(testTimeout).then(() => { throw new Error('test timed out'); })]);
        console.log(`PASS ${name}`);
        passed++;
      } catch (e) {
        console.log(`FAIL ${name}: ${e.message}`);
        failed++;
      }
      await page.close();
    }
  } finally {
    await browser.close();
    console.log(`${label}: ${passed} passed, ${failed} failed`);
  }
  return failed === 0;
}
