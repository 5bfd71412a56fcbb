// The technician's viewer page served by the devcrm, against an agent played
// by this script: it polls the devcrm as the agent does and answers the
// offer with rtc_peer (the WebRTC layer). Runs in the namespace of run-e2e.
import { spawn } from 'node:child_process';
import { check, exited, runTests, serving, until, watchServer } from './harness.mjs';

const build = process.argv[2];
const source = process.argv[3];
const host = '198.18.0.2';
const crm = `http://${host}:8080`;
const peer = `http://${host}:8444`;
const agentAPI = `${crm}/api/tendra/v1/tendra`;


async function post(url, body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const r = await fetch(url, { method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body) });
  return r.json();
}



// The agent's side of one session, up to the posted answer.
async function agentAnswers(token) {
  const poll = await until('connect', async () => {
    const p = await post(`${agentAPI}/poll?wait=5`, {}, token);
    return p.state === 'connect' ? p : null;
  }, 20000);
  const session = poll.session;
  const offer = await post(`${agentAPI}/session/${session.id}/offer`, {}, token);
  check(offer.ok && offer.offer, 'no offer: ' + JSON.stringify(offer));
  const answered = await post(`${peer}/offer`, offer.offer);
  check(!answered.error, 'rtc_peer: ' + answered.error);
  await post(`${agentAPI}/session/${session.id}/answer`, { answer: answered.answer, consent: 'not-asked' }, token);
  return { session, peerId: answered.id };
}

const tests = {
  async 'the viewer opens a session, connects, shows control messages and says goodbye'(page) {
    const reg = await post(`${agentAPI}/register`, { computer: 'test', user: 'tester', os: 'Linux', version: '1' });
    check(reg.code && reg.token, 'register: ' + JSON.stringify(reg));
    await page.goto(crm + '/');
    await page.fill('#code', reg.code);
    await page.fill('#viewer', 'Alice');
    await page.click('#connect');
    const { session, peerId } = await agentAnswers(reg.token);
    const own = await page.evaluate(() => /^a=fingerprint:sha-256 (\S+)/mi.exec(viewer.pc.localDescription.sdp)[1].toUpperCase());
    check(session.fingerprint === own, `announced ${session.fingerprint}, page has ${own}`);
    check(session.viewer === 'Alice', 'viewer ' + session.viewer);
    await until('connected', async () => (await page.textContent('#state')) === 'connected');
    await until('hello shown', async () => (await page.textContent('#log')).includes('"t":"hello"'));
    await page.click('#bye');
    await until('goodbye at the agent', async () => {
      const st = await (await fetch(`${peer}/status?id=${peerId}`)).json();
      return st.received && st.received.includes('{"t":"bye"}');
    });
    await fetch(`${peer}/close?id=${peerId}`, { method: 'POST' });
  },

  async 'at 1024x768 the picture gets the room; what the page sends is what it shows; typed text keeps its lines and long texts go whole'(page) {
    await page.setViewportSize({ width: 1024, height: 768 });
    const reg = await post(`${agentAPI}/register`, { computer: 'test', user: 'tester', os: 'Linux', version: '1' });
    await page.goto(crm + '/');
    check(await page.isHidden('#panel'), 'the side panel is open on a 1024 px window');
    check(await page.isHidden('#files-section'), 'the file panel shows without a session');
    await page.fill('#code', reg.code);
    await page.fill('#viewer', 'Alice');
    await page.click('#connect');
    const { peerId } = await agentAnswers(reg.token);
    await until('connected', async () => (await page.textContent('#state')) === 'connected');
    const received = async () => (await (await fetch(`${peer}/status?id=${peerId}`)).json()).received || [];
    // The menu says the agent chooses, so no quality is asked for until a
    // preset is picked; then the agent's choice is no longer offered.
    check(await page.inputValue('#quality') === 'auto', 'the menu does not show the agent\'s own choice');
    await page.waitForTimeout(300);
    check(!(await received()).some(m => m.startsWith('{"t":"q"')), 'a quality was asked for without a choice');
    await page.selectOption('#quality', 'sharp');
    await until('the preset picked', async () => (await received()).includes('{"t":"q","fps":15,"quality":85,"scale":1,"maxKbps":8000}'));
    check(await page.locator('#quality option[value="auto"]').count() === 0, 'the agent\'s choice is still offered');

    check(await page.evaluate(() => document.getElementById('stage').getBoundingClientRect().width) === 1024,
      'the picture area is not the whole width');

    await page.click('#diag-button');
    check(await page.evaluate(() => document.activeElement.id) === 'surface', 'keys go to the Diagnostics button');
    await page.click('#paste');
    await until('the clipboard note', async () => (await page.textContent('#toast')).includes('secure (https)'));

    // Shift+Enter is a new line in the text, Enter types it.
    await page.click('#panel-toggle');
    await page.click('#type-text');
    await page.keyboard.type('line one');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('line two');
    await page.keyboard.press('Enter');
    await until('the text with its line break', async () => (await received()).includes('{"t":"type","text":"line one\\nline two"}'));
    check(await page.inputValue('#type-text') === '', 'the box was not emptied');
    // 2,401 bytes: cut into two messages between the emoji, not inside one.
    const long = 'a' + '\u{1F600}'.repeat(600);
    await page.fill('#type-text', long);
    await page.press('#type-text', 'Enter');
    const types = await until('the long text', async () => {
      const t = (await received()).map(m => JSON.parse(m)).filter(m => m.t === 'type').slice(1);
      return t.length >= 2 && t;
    });
    check(types.length === 2 && types.map(m => m.text).join('') === long, 'the long text arrived as ' + JSON.stringify(types.map(m => m.text.length)));
    check(types.every(m => Buffer.byteLength(m.text) <= 2000), 'a piece is over 2000 bytes');
    await fetch(`${peer}/close?id=${peerId}`, { method: 'POST' });
  },

  async 'a code that no computer waits with is said in the connect card, which stays'(page) {
    await page.goto(crm + '/');
    await page.fill('#code', '000 000 000');
    await page.fill('#viewer', 'Alice');
    await page.click('#connect');
    await until('the note', async () => (await page.textContent('#outcome')).includes('No computer is waiting with this support code'));
    check(await page.isVisible('#open') && await page.isEnabled('#connect'), 'the connect card is not offered again');
    check(await page.textContent('#state') === 'failed', 'badge ' + await page.textContent('#state'));
  },
};

async function main() {
  const procs = [
    spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:8080`, '--web', `${source}/viewer`],
      { stdio: ['ignore', 'ignore', 'inherit'] }),
    spawn(`${build}/tests/rtc/rtc_peer`, ['--listen', `${host}:8444`, '--page', '/dev/null', '--ice-address', host],
      { stdio: ['ignore', 'inherit', 'inherit'] }),
  ];
  const unwatch = [watchServer(procs[0], 'devcrm'), watchServer(procs[1], 'rtc_peer')];
  let ok = false;
  try {
    for (const url of [crm + '/tech/state', peer + '/status']) await serving(url);
    ok = await runTests('viewer', tests);
  } finally {
    for (const stop of unwatch) stop();
    // rtc_peer ends by itself once asked to quit; the devcrm has nothing to finish.
    try { await fetch(peer + '/quit', { method: 'POST' }); } catch {}
    await exited(procs[1]);
    for (const p of procs) p.kill('SIGKILL');
  }
  process.exit(ok ? 0 : 1);
}

main().catch(e => { console.error(e); process.exit(1); });
