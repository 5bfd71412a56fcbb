// The agent in test mode against the technician's viewer page: the agent
// registers with the devcrm, the page opens a session for its code, and each
// test checks what the agent's console, the viewer and the CRM see.
import { spawn } from 'node:child_process';
import { check, runTests, serving, sleep, until, watchServer } from './harness.mjs';
import { agentSession } from './agent_session.mjs';

const build = process.argv[2];
const source = process.argv[3];
const host = '198.18.0.2';
const crmPort = 8090;
const crm = `http://${host}:${crmPort}`;
// A second CRM that hands the agent the TURN server of in-namespace.sh.
const turnCRMPort = 8091;
const turnCRM = `http://${host}:${turnCRMPort}`;
const turn = { urls: ['turn:198.18.0.1:3478?transport=udp'], username: 'tester', credential: 'secret' };

const { startAgent, record, openSession, endedEvent, hasHello } = agentSession(build, crm);

// What the page tells the technician once a session is over: the badge, the
// sentence in the connect card, which is offered again.
async function outcome(page, badge, text) {
  await until(`"${text}"`, async () => (await page.textContent('#outcome')).includes(text), 20000);
  check(await page.textContent('#state') === badge, 'badge ' + await page.textContent('#state'));
  check(await page.isVisible('#open') && await page.isEnabled('#connect'), 'the connect card is not offered again');
  check(await page.isHidden('#overlay'), 'still showing ' + await page.textContent('#overlay'));
}

const tests = {
  async 'allowed session connects, greets the viewer and ends with the viewer\'s goodbye'(page) {
    await page.setViewportSize({ width: 1024, height: 768 });
    // A heartbeat a second brings the agent's own figures to the status line soon.
    const { agent, id } = await openSession(page, ['--answer', 'allow'], { env: { TENDRA_BEAT_EVERY: '1s' } });
    await agent.line('consent: Dana wants to connect');
    await until('connected', async () => (await page.textContent('#state')) === 'connected', 20000);
    await hasHello(page);
    await agent.line('connected: Dana since');
    const rec = await record(id);
    check(rec.consent === 'allowed', 'consent ' + rec.consent);
    const connected = rec.events.find(e => e.type === 'connected');
    check(connected && connected.route === 'direct', 'connected event ' + JSON.stringify(connected));
    // At 1024 px the toolbar keeps to two rows and the status line loses nothing.
    await until('the full statistics line', async () => (await page.textContent('#stats')).includes('agent'), 20000);
    const layout = await page.evaluate(() => {
      const tops = [...document.querySelectorAll('.toolbar .brand, .toolbar .tools > *')]
        .map(e => e.getBoundingClientRect().top).sort((x, y) => x - y);
      const st = document.getElementById('stats');
      return { rows: tops.filter((t, i) => i === 0 || t - tops[i - 1] > 12).length, cut: st.scrollWidth > st.clientWidth };
    });
    check(layout.rows <= 2, `the toolbar takes ${layout.rows} rows`);
    check(!layout.cut, 'the statistics line is cut');
        // Copy works on a plain http page too, or says why it cannot.
    const errors = [];
    page.on('pageerror', e => errors.push(e.message));
    agent.proc.stdin.write('copy from the user\n');
    await until('the user\'s clipboard', () => page.evaluate(() => window.viewer.clips.length > 0));
    // The side panel starts closed on this narrow window.
    await page.click('#panel-toggle');
    await page.click('#clips button.copy');
    await until('the copy note', async () => (await page.textContent('#toast')) !== '');
    await page.click('#diag-button');
    await until('the diagnostics', () => page.isVisible('#diag-section'));
    check(errors.length === 0, 'page errors: ' + errors.join('; '));
    check(await page.isVisible('#files-section'), 'no file panel during the session');
    await until('a listing', async () => (await page.locator('.files-list li').count()) > 0);
    await page.click('#bye');
    const ended = await endedEvent(id);
    check(ended.reason === 'viewer-ended', 'reason ' + ended.reason);
    await outcome(page, 'ended', 'You ended the session.');
    check(await page.isHidden('#files-section') && (await page.locator('.files-list li').count()) === 0,
      'the last computer\'s folders are still on the page');
    check(ended.diag && ended.diag.agentVersion === 'tendra/1.0.0', 'diag ' + JSON.stringify(ended.diag));
    await agent.line('ended: Session ended \u2014 Your technician ended the session. Thanks for choosing Velto Networks.');
    check(await agent.exited === 0, 'exit code ' + agent.exit);
    // The next session on the same page shows nothing of the last computer's.
    const next = startAgent(['--answer', 'deny']);
    await page.fill('#code', (await next.line('code: ')).slice(6, 17));
    await page.click('#connect');
    await outcome(page, 'declined', 'The user declined the session.');
    check(await page.locator('#clips li').count() === 0 && await page.isVisible('#clip-empty'),
      'the last computer\'s clipboard is still shown');
    check(await page.isHidden('#diag-section'), 'the last computer\'s diagnostics are still shown');
    await next.exited;
  },

  async 'a session through TURN reports the route relay'(page) {
    const { agent, id } = await openSession(page, ['--answer', 'allow'], {
      server: turnCRM,
      before: `window.viewer.rtcConfig = { iceServers: [${JSON.stringify(turn)}], iceTransportPolicy: 'relay' };`,
    });
    await hasHello(page);
    const rec = await record(id, turnCRM);
    const connected = rec.events.find(e => e.type === 'connected');
    check(connected && connected.route === 'relay', 'connected event ' + JSON.stringify(connected));
    await page.click('#bye');
    await agent.exited;
  },

  async 'denied consent is answered to the CRM and the viewer never connects'(page) {
    const { agent, id } = await openSession(page, ['--answer', 'deny']);
    await agent.line('ended: Request declined \u2014 You said no, so nothing was shared.');
    await outcome(page, 'declined', 'The user declined the session.');
    const rec = await record(id);
    check(rec.consent === 'denied', 'consent ' + rec.consent);
    check(!rec.answer, 'an answer was posted');
    check(await agent.exited === 0, 'exit code ' + agent.exit);
  },

  async 'unanswered consent times out as no-answer'(page) {
    // A short consent wait (test builds only) instead of the real 55 s.
    const { agent, id } = await openSession(page, ['--answer', 'none'], { env: { TENDRA_CONSENT_TIMEOUT: '3s' } });
    await agent.line('consent: Dana wants to connect');
    await agent.line('ended: No answer \u2014', 15000);
    check((await record(id)).consent === 'no-answer', 'consent');
    await outcome(page, 'no answer', 'The user did not answer.');
    await agent.exited;
  },

  async 'End from the console ends the session as user-ended'(page) {
    const { agent, id } = await openSession(page, ['--answer', 'allow', '--end-after', '2s']);
    await hasHello(page);
    const ended = await endedEvent(id);
    check(ended.reason === 'user-ended', 'reason ' + ended.reason);
    await until('bye at the viewer', () => page.evaluate(() => window.viewer.messages.some(m => m.t === 'bye' && m.reason === 'user-ended')), 20000);
    await agent.line('ended: Session ended \u2014 You ended the session.');
    await outcome(page, 'ended', 'The user ended the session.');
    await agent.exited;
  },

  async 'the CRM ends a session at the next heartbeat with its reason'(page) {
    const { agent, id } = await openSession(page, ['--answer', 'allow']);
    await hasHello(page);
    await fetch(`${crm}/tech/sessions/${encodeURIComponent(id)}/end`, { method: 'POST', body: JSON.stringify({ reason: 'ticket closed' }) });
    const ended = await until('ended event', async () => (await record(id)).events.find(e => e.type === 'ended'), 30000);
    check(ended.reason === 'ticket closed', 'reason ' + ended.reason);
    await agent.line('ended: Session ended \u2014 Velto Networks is no longer connected to this computer.');
    await outcome(page, 'ended', 'The session was ended at the CRM (ticket closed).');
    await agent.exited;
  },

  async 'a connection that drops is said at once, cleared when it comes back, and said lost when it is gone'(page) {
    const { agent } = await openSession(page, ['--answer', 'allow']);
    await hasHello(page);
    await until('connected', async () => (await page.textContent('#state')) === 'connected', 20000);
    // A stopped agent answers no connectivity checks.
    agent.proc.kill('SIGSTOP');
    await until('the interruption', async () =>
      (await page.textContent('#overlay')).startsWith('Connection interrupted') && await page.isVisible('#overlay'), 15000);
    check(await page.textContent('#state') === 'interrupted', 'badge ' + await page.textContent('#state'));
    agent.proc.kill('SIGCONT');
    await until('connected again', async () => (await page.textContent('#state')) === 'connected', 15000);
    check(await page.isHidden('#overlay'), 'the interruption is still shown');
    agent.proc.kill('SIGKILL');
    await outcome(page, 'lost', 'The connection to the computer was lost.');
    await agent.exited;
  },

  async 'a viewer that goes away without a word ends the session as connection-lost within a minute'(page) {
    const { agent, id } = await openSession(page, ['--answer', 'allow']);
    await hasHello(page);
    const closed = Date.now();
    await page.close();  // a closed tab says nothing to the agent
    const ended = await until('the ended event', async () =>
      (await record(id)).events.find(e => e.type === 'ended'), 75000);
    check(ended.reason === 'connection-lost', 'reason ' + ended.reason);
    console.log(`  ended ${Math.round((Date.now() - closed) / 1000)} s after the page closed`);
    await agent.line('ended: ');
    await agent.exited;
  },

  async 'an offer whose fingerprint differs from the announced one is refused'(page) {
    const { agent, id } = await openSession(page, ['--answer', 'allow'], {
      before: () => { window.viewer.announceFingerprint = 'AA:'.repeat(31) + 'AA'; },
    });
    await agent.line('ended: Couldn\'t connect \u2014');
    const rec = await record(id);
    check(rec.failed === 'viewer fingerprint mismatch', 'failed ' + rec.failed);
    check(!agent.lines.some(l => l.startsWith('consent:')), 'consent was asked');
    await agent.exited;
  },

  async 'a viewer whose certificate is not the announced one gets nothing'(page) {
    // The page announces, and writes into its offer, the fingerprint of a
    // certificate it does not use.
    const { agent, id } = await openSession(page, ['--answer', 'allow'], {
      before: async () => {
        const other = await RTCPeerConnection.generateCertificate({ name: 'ECDSA', namedCurve: 'P-256' });
        const fp = other.getFingerprints().find(f => f.algorithm === 'sha-256').value.toUpperCase();
        window.viewer.mungeOffer = sdp => sdp.replace(/^a=fingerprint:sha-256 \S+/gmi, 'a=fingerprint:sha-256 ' + fp);
        window.viewer.announceFingerprint = fp;
      },
    });
    const ended = await endedEvent(id);
    check(ended.reason === 'connection-lost', 'reason ' + ended.reason);
    const got = await page.evaluate(() => ({ open: window.viewer.ctlOpened || false, messages: window.viewer.messages.length }));
    check(!got.open && got.messages === 0, 'the viewer got something: ' + JSON.stringify(got));
    await agent.line('ended: ');
    await agent.exited;
  },
};

async function main() {
  const procs = [
    spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:${crmPort}`, '--web', `${source}/viewer`],
      { stdio: ['ignore', 'ignore', 'inherit'] }),
    spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:${turnCRMPort}`, '--web', `${source}/viewer`,
      '--ice-servers', JSON.stringify([turn])], { stdio: ['ignore', 'ignore', 'inherit'] }),
  ];
  const unwatch = procs.map(p => watchServer(p, 'devcrm'));
  let ok = false;
  try {
    for (const server of [crm, turnCRM]) await serving(server + '/tech/state');
    ok = await runTests('agent', tests, { testTimeout: 120000 });
  } finally {
    for (const stop of unwatch) stop();
    for (const p of procs) p.kill('SIGKILL');
  }
  process.exit(ok ? 0 : 1);
}

main().catch(e => { console.error(e); process.exit(1); });
