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
