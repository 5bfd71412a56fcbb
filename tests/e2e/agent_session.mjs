// The agent in test mode as the browser tests drive it: its process and
// console lines, the viewer page opening a session for its code, and the
// devcrm's record of that session.
import { spawn } from 'node:child_process';
import { until } from './harness.mjs';

// build: the build folder; crm: the devcrm that the agent and the page use
// unless a call names another.
export function agentSession(build, crm) {
  // One agent process: its console lines and its exit.
  function startAgent(args, server = crm, env = {}) {
    const proc = spawn(`${build}/src/app/tendra`, ['--test', '--server', server, ...args], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, TENDRA_DEBUG_LOG: process.env.E2E_DEBUG ? '1' : '', ...env },
    });
    const agent = { proc, lines: [], exit: null };
    let buffered = '';
    proc.stdout.on('data', d => {
      buffered += d.toString();
      const parts = buffered.split('\n');
      buffered = parts.pop();
      agent.lines.push(...parts);
    });
    agent.exited = new Promise(resolve => proc.on('exit', code => { agent.exit = code; resolve(code); }));
    agent.line = (prefix, ms = 20000) =>
      until(`agent line "${prefix}"`, async () => agent.lines.find(l => l.startsWith(prefix)), ms);
    return agent;
  }

  async function record(id, server = crm) {
    return (await fetch(`${server}/tech/sessions/${encodeURIComponent(id)}`)).json();
  }

  // Starts an agent, opens the viewer page and asks for a session with its code.
  async function openSession(page, agentArgs, { name = 'Dana Scully', before, server = crm, env } = {}) {
    const agent = startAgent(agentArgs, server, env);
    const codeLine = await agent.line('code: ');
    const code = codeLine.slice(6, 17);
    await page.goto(server + '/');
    if (before) await page.evaluate(before);
    await page.fill('#code', code);
    await page.fill('#viewer', name);
    await page.click('#connect');
    const id = await until('session id', () => page.evaluate(() => window.viewer.sessionId), 20000);
    return { agent, id };
  }

  function endedEvent(id, server = crm) {
    return until('ended event', async () => (await record(id, server)).events.find(e => e.type === 'ended'), 20000);
  }

  const hasHello = page =>
    until('hello at the viewer', () => page.evaluate(() => window.viewer.messages.some(m => m.t === 'hello')), 20000);

  return { startAgent, record, openSession, endedEvent, hasHello };
}
