// The viewer against the agent in test mode, with the picture over the
// "screen" channel (the page offers no video): frames painted at the sizes
// that "mons" and "q" call for, the technician's input and clipboard arriving
// at the agent (which prints them), the agent's clipboard at the viewer,
// statistics and diagnostics. E2E_SCREENSHOTS=dir keeps screenshots there.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { check, runTests, serving, until, watchServer } from './harness.mjs';
import { agentSession } from './agent_session.mjs';

const build = process.argv[2];
const host = '198.18.0.2';
const crm = `http://${host}:8093`;
const { openSession, record, hasHello } = agentSession(build, crm);
const shots = process.env.E2E_SCREENSHOTS || '';
// A heartbeat a second, so that statistics (sent after the second) come soon.
const beatEnv = { TENDRA_BEAT_EVERY: '1s' };
// The synthetic desktop's JPEG pictures are scaled by this until "q" says otherwise.
const kDefaultScale = 0.8;

const noVideo = () => { window.viewer.noVideo = true; };
const v = (page, fn, arg) => page.evaluate(fn, arg);

async function screenshot(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: `${shots}/${name}.png` });
}

// A connected session whose pictures come over "screen".
async function session(page, env = {}, { video = false } = {}) {
  await page.setViewportSize({ width: 1440, height: 900 });
  const s = await openSession(page, ['--answer', 'allow'], { before: video ? undefined : noVideo, env });
  await hasHello(page);
  await until('connected', async () => (await page.textContent('#state')) === 'connected', 20000);
  await until('a first picture', () => v(page, () => window.viewer.painted > 0));
  return s;
}

// Waits for a picture painted after the one numbered `after` with the size wanted.
function paintedAt(page, want, after = 0) {
  return until(`a ${want.width}x${want.height} picture`, () => v(page, ({ want, after }) => {
    const f = window.viewer.lastFrame;
    return f && f.id > after && f.width === want.width && f.height === want.height && f;
  }, { want, after }), 15000);
}

const scaled = (m, s) => ({ width: Math.trunc(m.w * s), height: Math.trunc(m.h * s) });

async function bye(page, agent) {
  await page.click('#bye');
  check(await agent.exited === 0, 'exit code ' + agent.exit);
}

const tests = {
  async 'pictures over the screen channel are painted at the captured monitor\'s size'(page) {
    if (shots) {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(crm + '/');
      await screenshot(page, 'viewer-start');
    }
    const { agent } = await session(page);
    const hello = await v(page, () => window.viewer.messages.find(m => m.t === 'hello'));
    const primary = hello.monitors.find(m => m.i === hello.mon);
    const first = await paintedAt(page, scaled(primary, kDefaultScale));
    await paintedAt(page, scaled(primary, kDefaultScale), first.id + 2);
    const seen = await v(page, () => {
      const c = document.getElementById('canvas');
      // The synthetic picture is a gradient with shapes: its pixels differ.
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const distinct = new Set();
      for (let i = 0; i < px.length; i += 4 * 997) distinct.add((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
      const r = document.getElementById('surface').getBoundingClientRect();
      return { live: window.viewer.live, codec: window.viewer.lastFrame.codec, distinct: distinct.size, video: !!window.viewer.pc.getTransceivers().length,
        aspect: r.width / r.height, canvas: c.width / c.height };
    });
    check(seen.live === 'jpeg' && seen.codec === 'jpeg', 'codec ' + JSON.stringify(seen));
    check(!seen.video, 'the offer asked for video');
    check(seen.distinct > 20, 'the canvas holds no picture: ' + seen.distinct + ' colours');
    check(Math.abs(seen.aspect - seen.canvas) < 0.01, `shown at aspect ${seen.aspect}, picture ${seen.canvas}`);
    await screenshot(page, 'viewer-connected');
    await bye(page, agent);
  },

  async 'a click, keys and typed text reach the agent and show in its picture, the cursor follows, and pictures keep coming'(page) {
    const { agent } = await session(page);
    const box = await page.locator('#surface').boundingBox();
    // The synthetic text field covers x 0.10-0.50, y 0.70-0.78 of the picture.
    const at = (fx, fy) => [box.x + box.width * fx, box.y + box.height * fy];
    await page.mouse.move(...at(0.3, 0.74));
    await until('text cursor', () => v(page, () => document.getElementById('surface').style.cursor === 'text'));
    const clicks = [['left', 0], ['right', 1], ['middle', 2]];
    for (const [button] of clicks) await page.mouse.click(...at(0.3, 0.74), { button });
    await page.keyboard.press('KeyQ');
    await page.keyboard.press('Shift+Digit1');
    await page.fill('#type-text', 'hello agent \u00e9');
    await page.press('#type-text', 'Enter');
    // Zero values are left out of the printed input: the left button has no "button".
    for (const [, b] of clicks) {
      const button = b ? `"button":${b},` : '';
      await agent.line(`input: {${button}"down":true,"kind":"button"}`);
      await agent.line(`input: {${button}"kind":"button"}`);
    }
    for (const line of ['{"code":"KeyQ","down":true,"kind":"key"}', '{"code":"KeyQ","kind":"key"}',
      '{"code":"ShiftLeft","down":true,"kind":"key"}', '{"code":"Digit1","down":true,"kind":"key"}',
      '{"code":"ShiftLeft","kind":"key"}', '{"kind":"text","text":"hello agent \\u00e9"}']) {
      await agent.line('input: ' + line);
    }
    // Enter went to the text box; its release over the screen is not sent alone.
    check(!agent.lines.some(l => l.includes('"code":"Enter"')), 'a stray Enter reached the agent');
    // The agent's picture shows them: a mark per typed character in the text
    // field (KeyQ, Digit1 and 13 characters of text), and a click on the
    // button switches its colour.
    // "mv" and "ctl" are separate channels, so the press waits until the
    // agent has the pointer over the button (its cursor says so).
    await page.mouse.move(...at(0.65, 0.75));
    await until('pointer cursor', () => v(page, () => document.getElementById('surface').style.cursor === 'pointer'));
    await page.mouse.down();
    await page.mouse.up();
    await until('the typing and the click in the picture', () => v(page, () => {
      const c = document.getElementById('canvas');
      const g = c.getContext('2d');
      const green = (fx, fy) => g.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data[1];
      const mark = i => green(0.117 + 0.02 * i, 0.732);
      return mark(0) < 100 && mark(14) < 100 && mark(15) > 200 && green(0.75, 0.72) > 150;
    }));
    // The pointer left the field for the plain background.
    await page.mouse.move(...at(0.9, 0.3));
    await until('default cursor', () => v(page, () => document.getElementById('surface').style.cursor === 'default'));
    const now = await v(page, () => window.viewer.lastFrame.id);
    await until('pictures after the input', () => v(page, n => window.viewer.lastFrame.id > n + 3, now));
    await bye(page, agent);
  },

  async 'clipboard texts cross both ways and neither comes back'(page) {
    const { agent } = await session(page);
    await v(page, () => window.viewer.sendClipboard('from the technician'));
    await agent.line('clipboard: 19 bytes "from the technician"');
    agent.proc.stdin.write('copy from the user\n');
    await until('the user\'s text at the viewer', () => v(page, () => window.viewer.clips.length > 0));
    const shown = await page.textContent('#clips');
    check(shown.includes('from the user'), 'clips panel: ' + shown);
    // Whatever either side echoed would arrive before this marker.
    await v(page, () => window.viewer.typeText('marker'));
    await agent.line('input: {"kind":"text","text":"marker"}');
    const clipLines = agent.lines.filter(l => l.startsWith('clipboard: '));
    check(clipLines.length === 1, 'the agent got: ' + JSON.stringify(clipLines));
    const clips = await v(page, () => window.viewer.clips.map(c => c.text));
    check(clips.length === 1 && clips[0] === 'from the user', 'the viewer got: ' + JSON.stringify(clips));
    await screenshot(page, 'viewer-clipboard');
    await bye(page, agent);
  },

  async 'each monitor and each quality gives pictures of the size they call for'(page) {
    const { agent } = await session(page);
    // Full size first, so that pictures are as large as the monitors.
    await page.selectOption('#quality', 'sharp');
    let last = 0;
    const monitors = await v(page, () => window.viewer.monitors);
    check(monitors.length === 2, 'monitors ' + JSON.stringify(monitors));
    for (const m of [...monitors].reverse()) {
      await page.selectOption('#monitor', String(m.i));
      await until(`mons for ${m.i}`, () => v(page, i => window.viewer.messages.some(x => x.t === 'mons' && x.mon === i), m.i));
      last = (await paintedAt(page, scaled(m, 1), last)).id;
    }
    const primary = monitors.find(m => m.primary);
    for (const scale of [0.5, 0.25, 1]) {
      await page.selectOption('#quality', 'custom');
      await page.fill('#q-scale', String(scale));
      await page.fill('#q-fps', '20');
      await page.click('#quality-dialog button[value=ok]');
      last = (await paintedAt(page, scaled(primary, scale), last)).id;
    }
    await bye(page, agent);
  },

  async 'statistics follow the second heartbeat and diagnostics answer the request'(page) {
    const { agent, id } = await session(page, beatEnv);
    let stats = null;
    await until('stats', async () => {
      // The page first: a stats message seen there was sent after the beats the record has then.
      stats = await v(page, () => window.viewer.messages.find(m => m.t === 'stats'));
      const beats = (await record(id)).events.filter(e => e.type === 'beat').length;
      check(!stats || beats >= 2, `stats after ${beats} heartbeat(s)`);
      return stats;
    }, 15000);
    const keys = Object.keys(stats).sort().join(',');
    check(keys === 'codec,encoder,fps,kbps,lossKf,paced,plis,t,targetKbps', 'stats keys ' + keys);
    check(stats.codec === 'jpeg' && stats.encoder === 'jpeg (software)', 'stats ' + JSON.stringify(stats));
    check(stats.fps > 0 && stats.kbps > 0, 'nothing counted: ' + JSON.stringify(stats));
    await until('stats line', async () => (await page.textContent('#stats')).includes('route host/host'));

    await page.click('#diag-button');
    const diag = await until('diag', () => v(page, () => window.viewer.diag));
    const hello = await v(page, () => window.viewer.messages.find(m => m.t === 'hello'));
    check(diag.agentVersion === 'tendra/1.0.0' && diag.capture === 'synthetic', 'diag ' + JSON.stringify(diag));
    check(diag.consoleSession === 0 && diag.helperLaunches === 0 && diag.framesCaptured > 0, 'diag ' + JSON.stringify(diag));
    check(JSON.stringify(diag.monitors) === JSON.stringify(hello.monitors), 'diag monitors ' + JSON.stringify(diag.monitors));
    check(diag.encoder === hello.encoder, 'diag encoder ' + diag.encoder);
    // Every field is shown; encoder attempts, when the agent has any, as a list.
    const shown = await page.$$eval('#diag dd', dds => Object.fromEntries(dds.map(d => [d.dataset.key, d.textContent])));
    for (const key of Object.keys(diag)) check(key in shown, `diag field ${key} is not shown`);
    check(shown.capture === 'synthetic', 'capture shown as ' + shown.capture);
    if (diag.encoderAttempts) {
      const items = await page.$$eval('#diag dd[data-key=encoderAttempts] li', li => li.length);
      check(items === diag.encoderAttempts.length, `${items} attempts shown of ${diag.encoderAttempts.length}`);
    }
    await screenshot(page, 'viewer-diagnostics');
    await bye(page, agent);
  },

  async 'with H.264 offered the encoder search shows in the diagnostics and the codec follows it'(page) {
    const { agent } = await session(page, {}, { video: true });
    const codecs = () => v(page, () => window.viewer.messages.filter(m => m.t === 'codec').map(m => m.codec));
    await until('the first codec', async () => (await codecs())[0] === 'jpeg');
    // The search runs in the background; ask until it has come to an end.
    let diag = null;
    await until('the search has ended', async () => {
      await v(page, () => { window.viewer.diag = null; window.viewer.requestDiag(); });
      diag = await until('diag', () => v(page, () => window.viewer.diag));
      const last = (diag.encoderAttempts || []).at(-1) || '';
      return last === 'no H.264 encoder works here; using JPEG' || last.includes(': ok (');
    }, 30000);
    const lines = diag.encoderAttempts;
    check(lines[0].startsWith('hardware: '), 'the hardware encoder is tried first: ' + JSON.stringify(lines));
    for (const line of lines.slice(0, -1)) {
      check(/^(hardware|openh264|software): /.test(line), 'attempt ' + line);
    }
    if (lines.at(-1).includes(': ok (')) {
      await until('h264 after jpeg', async () => (await codecs()).join(',') === 'jpeg,h264');
    } else {
      check((await codecs()).join(',') === 'jpeg', 'codecs ' + (await codecs()).join(','));
    }
    const items = await page.$$eval('#diag dd[data-key=encoderAttempts] li', li => li.map(l => l.textContent));
    check(JSON.stringify(items) === JSON.stringify(lines), 'attempts shown ' + JSON.stringify(items));
    await bye(page, agent);
  },
};

async function main() {
  const devcrm = spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:8093`], { stdio: ['ignore', 'ignore', 'inherit'] });
  const unwatch = watchServer(devcrm, 'devcrm');
  let ok = false;
  try {
    await serving(crm + '/tech/state');
    ok = await runTests('screen', tests, { testTimeout: 60000 });
  } finally {
    unwatch();
    devcrm.kill('SIGKILL');
  }
  process.exit(ok ? 0 : 1);
}

main().catch(e => { console.error(e); process.exit(1); });
