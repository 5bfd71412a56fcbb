// A whole run as the user meets it: the agent without --test on its own X
// server shows the code window; a technician connects from the viewer page;
// Allow is clicked on the consent screen, the bar appears, End on the bar
// ends the session and the "ended" screen shows. Screenshots of each step are
// left in the build folder (tests/e2e/window-*.png).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { check, exited, runTests, serving, sleep, until, watchServer } from './harness.mjs';

const build = process.argv[2];
const source = process.argv[3];
const host = '198.18.0.2';
const crmPort = 8092;
const crm = `http://${host}:${crmPort}`;

function freeDisplay() {
  for (let n = 170; n < 400; n++) {
    if (!existsSync(`/tmp/.X${n}-lock`) && !existsSync(`/tmp/.X11-unix/X${n}`)) return `:${n}`;
  }
  throw new Error('no free X display number');
}

function x(display, cmd, args) {
  return execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display } }).toString();
}

// The geometry of the viewable window titled title, or null.
function windowOf(display, title) {
  try {
    const id = x(display, 'xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).trim().split('\n')[0];
    const g = x(display, 'xdotool', ['getwindowgeometry', '--shell', id]);
    const v = Object.fromEntries(g.trim().split('\n').map(l => l.split('=')));
    return { x: +v.X, y: +v.Y, w: +v.WIDTH, h: +v.HEIGHT };
  } catch {
    return null;
  }
}

function shot(display, name) {
  const file = `${build}/tests/e2e/window-${name}.png`;
  x(display, 'import', ['-window', 'root', file]);
  return file;
}

// The colour at (px, py) of the screen.
function pixel(display, px, py) {
  const file = shot(display, 'probe');
  const out = execFileSync('convert', [file, '-crop', `1x1+${px}+${py}`, '-depth', '8', 'txt:-']).toString();
  const m = out.match(/\((\d+),(\d+),(\d+)/);
  return m ? { r: +m[1], g: +m[2], b: +m[3] } : null;
}

function click(display, px, py) {
  x(display, 'xdotool', ['mousemove', String(px), String(py), 'click', '1']);
}

const main_ = 'Velto Networks Tendra';
const bar_ = 'Velto Networks is connected';

const tests = {
  async 'code window, consent allowed with a click, the bar, End on the bar, the ended screen'(page) {
    const display = freeDisplay();
    const xvfb = spawn('Xvfb', [display, '-screen', '0', '1280x800x24', '-br', '-nolisten', 'tcp'], { stdio: 'ignore' });
    let agent;
    try {
      await until('X server', () => existsSync(`/tmp/.X11-unix/X${display.slice(1)}`));
      await sleep(200);
      agent = spawn(`${build}/src/app/tendra`, ['--server', crm], {
        stdio: ['ignore', 'pipe', 'inherit'],
        env: { ...process.env, DISPLAY: display, TENDRA_DEBUG_LOG: process.env.E2E_DEBUG ? '1' : '' },
      });
      let stdout = '';
      agent.stdout.on('data', d => { stdout += d; });
      const code = await until('a support code', async () => {
        const state = await (await fetch(`${crm}/tech/state`)).json();
        const open = state.codes.filter(c => !c.closed);
        return open.length ? open[open.length - 1].code : null;
      }, 20000);
      const win = await until('the code window', () => windowOf(display, main_));
      check(win.w === 532, 'code window ' + JSON.stringify(win));
      shot(display, '1-code');

      await page.goto(crm + '/');
      await page.fill('#code', code);
      await page.fill('#viewer', 'Dana');
      await page.click('#connect');

      // The consent screen: the blue Allow button where its scene puts it
      // (probed beside its white label).
      const allow = { x: win.x + 290, y: win.y + 318 };
      await until('the consent screen', () => {
        const p = pixel(display, allow.x, allow.y);
        return p && p.b > 200 && p.r < 120;
      }, 20000);
      shot(display, '2-consent');
      click(display, allow.x, allow.y);

      await until('connected', async () => (await page.textContent('#state')) === 'connected', 20000);
      const bar = await until('the bar', () => windowOf(display, bar_), 10000);
      check(bar.y === 4, 'bar at ' + JSON.stringify(bar));
      check(!windowOf(display, main_), 'the main window is still shown with the bar');
      shot(display, '3-bar');

      // End session sits at the right end of the bar.
      click(display, bar.x + bar.w - 67, bar.y + 36);
      const ended = await until('ended event', async () => {
        const state = await (await fetch(`${crm}/tech/state`)).json();
        const s = state.sessions.find(s => s.events && s.events.some(e => e.type === 'ended'));
        return s && s.events.find(e => e.type === 'ended');
      }, 20000);
      check(ended.reason === 'user-ended', 'reason ' + ended.reason);
      await until('the ended screen', () => windowOf(display, main_) && !windowOf(display, bar_), 10000);
      await sleep(300);
      shot(display, '4-ended');
      await exited(agent, 15000);
      check(agent.exitCode === 0, 'exit code ' + agent.exitCode);
      check(stdout === '', 'the window run printed ' + JSON.stringify(stdout));
    } finally {
      if (agent && agent.exitCode === null) agent.kill('SIGKILL');
      xvfb.kill('SIGKILL');
    }
  },
};

async function main() {
  const crmProc = spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:${crmPort}`, '--web', `${source}/viewer`],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const unwatch = watchServer(crmProc, 'devcrm');
  let ok = false;
  try {
    await serving(crm + '/tech/state');
    ok = await runTests('window', tests, { testTimeout: 120000 });
  } finally {
    unwatch();
    crmProc.kill('SIGKILL');
  }
  process.exit(ok ? 0 : 1);
}

main().catch(e => { console.error(e); process.exit(1); });
