// The agent serving a real X display (Xvfb with a window manager and a
// terminal) to the viewer: the picture arrives, the technician's clicks and
// typing reach the terminal (read back from what its shell wrote), and a
// text copied in an X client reaches the viewer.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, runTests, serving, until, watchServer } from './harness.mjs';
import { agentSession } from './agent_session.mjs';

const build = process.argv[2];
const source = process.argv[3];
const host = '198.18.0.2';
const crm = `http://${host}:8095`;
const { openSession, hasHello } = agentSession(build, crm);
const v = (page, fn, arg) => page.evaluate(fn, arg);

// Starts Xvfb on a free display; resolves to ":N".
function startXvfb(procs) {
  const x = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x720x24', '-noreset', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  procs.push(x);
  return new Promise((resolve, reject) => {
    let out = '';
    x.stdout.on('data', d => {
      out += d.toString();
      if (out.includes('\n')) resolve(':' + out.trim());
    });
    x.on('exit', code => reject(new Error('Xvfb ended: ' + code)));
  });
}

let display = '';
let home = '';

const tests = {
  async 'the terminal gets the technician\'s clicks and typing, and X clipboard text reaches the viewer'(page) {
    await page.setViewportSize({ width: 1440, height: 900 });
    const { agent } = await openSession(page, ['--answer', 'allow'], {
      before: () => { window.viewer.noVideo = true; },
      env: { DISPLAY: display, TENDRA_TEST_DESKTOP: 'x11' },
    });
    await hasHello(page);
    await until('a first picture', () => v(page, () => window.viewer.painted > 0), 20000);
    const hello = await v(page, () => window.viewer.messages.find(m => m.t === 'hello'));
    check(hello.monitors.length === 1 && hello.monitors[0].w === 1280, 'monitors ' + JSON.stringify(hello.monitors));

    // The terminal sits at the top left; clicking it gives it the keyboard.
    const box = await page.locator('#surface').boundingBox();
    await page.mouse.click(box.x + box.width * 0.1, box.y + box.height * 0.1);
    await agent.line('input: {"down":true,"kind":"button"}');
    await page.keyboard.type('echo typed ');
    await page.keyboard.press('Shift+Period');
    await page.keyboard.type('out.txt');
    await page.keyboard.press('Enter');
    const out = join(home, 'out.txt');
    await until('the shell in the terminal wrote out.txt', () => existsSync(out) && readFileSync(out, 'utf8') === 'typed\n', 15000);

    // Typed text goes character by character, whatever the keyboard layout.
    await page.fill('#type-text', 'echo viatext >>out.txt');
    await page.press('#type-text', 'Enter');
    await page.mouse.click(box.x + box.width * 0.1, box.y + box.height * 0.1);
    await page.keyboard.press('Enter');
    await until('the typed text ran', () => readFileSync(out, 'utf8') === 'typed\nviatext\n', 15000);

    const copied = spawnSync('sh', ['-c', 'printf "copied in X" | xclip -selection clipboard -i'],
      { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });  // xclip stays behind to serve the text
    check(copied.status === 0, 'xclip: ' + copied.status);
    await until('the X clipboard at the viewer', () => v(page, () => window.viewer.clips.some(c => c.text === 'copied in X')), 15000);
    // Texts longer than one message may carry come cut to fit, both ways:
    // 256 KiB to the viewer, 64 KiB to the agent.
    const long = spawnSync('sh', ['-c', 'head -c 400000 /dev/zero | tr "\\0" a | xclip -selection clipboard -i'],
      { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    check(long.status === 0, 'xclip: ' + long.status);
    await until('the long X clipboard at the viewer', () => v(page, () =>
      window.viewer.clips.some(c => c.text.length > 200000 && /^a+$/.test(c.text))), 15000);
    check(await v(page, () => window.viewer.sendClipboard('b'.repeat(400000))), 'the long text was not sent');
    await until('the long text on the X clipboard', () => {
      const got = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, DISPLAY: display } });
      const text = got.stdout?.toString() ?? '';
      return text.length > 60000 && text.length < 65536 && /^b+$/.test(text);
    }, 15000);
    // What the technician saw, for a look by eye.
    await page.screenshot({ path: `${build}/tests/e2e/x11-desktop.png` });
    await page.click('#bye');
    check(await agent.exited === 0, 'exit code ' + agent.exit);
  },
};

async function main() {
  const procs = [];
  let ok = false;
  try {
    display = await startXvfb(procs);
    home = mkdtempSync(join(tmpdir(), 'tendra-x11-'));
    const xenv = { ...process.env, DISPLAY: display, HOME: home, SHELL: '/bin/sh', PS1: '$ ' };
    procs.push(spawn('twm', [], { env: xenv, stdio: 'ignore' }));
    procs.push(spawn('xterm', ['-geometry', '80x24+0+0', '-e', '/bin/sh'], { env: xenv, cwd: home, stdio: 'ignore' }));
    const devcrm = spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:8095`, '--web', `${source}/viewer`],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    procs.push(devcrm);
    const unwatch = watchServer(devcrm, 'devcrm');
    await serving(crm + '/tech/state');
    ok = await runTests('x11', tests);
    unwatch();
  } finally {
    for (const p of procs) p.kill('SIGKILL');
    if (home) rmSync(home, { recursive: true, force: true });
  }
  process.exit(ok ? 0 : 1);
}

main().catch(e => { console.error(e); process.exit(1); });
