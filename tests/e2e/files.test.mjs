// The viewer's file panel against the agent in test mode: an upload that is
// interrupted and resumed arrives whole, a folder comes back as a zip archive
// with the same contents, a file download resumes after an interruption and
// is checked by SHA-256, and the CRM hears of every finished transfer. The
// panel's controls work as a person uses them: slow clicks and the keyboard.
// E2E_SCREENSHOTS=dir keeps screenshots of the panel and the page there.
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, runTests, serving, sleep, until, watchServer } from './harness.mjs';
import { agentSession } from './agent_session.mjs';

const build = process.argv[2];
const source = process.argv[3];
const host = '198.18.0.2';
const crm = `http://${host}:8094`;
const { record, openSession, hasHello } = agentSession(build, crm);

const sha = data => createHash('sha256').update(data).digest('hex');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tendra-files-e2e-'));

async function connected(page) {
  const s = await openSession(page, ['--answer', 'allow']);
  await hasHello(page);
  await until('files panel', () => page.evaluate(() => window.viewer.files?.ch?.readyState === 'open'), 20000);
  return s;
}

// The browser's download starts once the viewer holds the whole file, and a
// loaded machine moves a few MB a second.
const kDownloadWait = 90000;

const ended = t => t && ['done', 'failed', 'canceled'].includes(t.state);

const transfer = (page, i) => page.evaluate(i => {
  const t = window.viewer.files.transfers.at(i);
  return t && { state: t.state, error: t.error, sent: t.sent, got: t.got, resumedFrom: t.resumedFrom, savedAs: t.savedAs,
    name: t.name, files: t.files, skipped: t.skipped, sha256: t.sha256 };
}, i);

async function fileEvents(id, n) {
  return until(`${n} file events`, async () => {
    const ev = (await record(id)).events.filter(e => e.type === 'file');
    return ev.length >= n && ev;
  }, 20000);
}

const partialOf = (dir, name) => fs.readdirSync(dir).find(n => n.startsWith(`.${name}.`) && n.endsWith('.velto-part'));

// Cancel as a person presses it while the transfer runs and its row keeps
// changing: the button held down a moment, or reached by the keyboard.
const cancelWays = {
  async 'slow click'(page, button) {
    const box = await button.boundingBox();
    check(box, 'Cancel is not on the page');
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await sleep(300);
    await page.mouse.up();
  },
  async 'keyboard'(page, button) {
    await button.focus();
    await sleep(300);
    await page.keyboard.press('Enter');
  },
};

async function cancelRunning(page, how) {
  const rows = page.locator('.transfer');
  check(await rows.first().getAttribute('data-state') === 'running', 'the running transfer is not listed first');
  await cancelWays[how](page, rows.first().locator('button[data-act="cancel"]'));
  const t = await until('the transfer ended', async () => {
    const t = await transfer(page, -1);
    return ended(t) && t;
  }, 5000).catch(() => transfer(page, -1));
  check(t.state === 'canceled', `${how} on Cancel left the transfer ${t.state}`);
}

function checkZipEvent(events, docs, zipPath) {
  const zipEv = events.find(e => e.name === 'Docs.zip');
  check(zipEv && zipEv.dir === 'down' && zipEv.ok && zipEv.path === docs && zipEv.size === fs.statSync(zipPath).size,
    'zip event ' + JSON.stringify(events));
}

const tests = {
  async 'an interrupted upload resumes from the partial file and arrives whole'(page) {
    const dir = fs.mkdtempSync(path.join(tmp, 'up-'));
    const src = path.join(tmp, 'big.bin');
    const body = randomBytes(50 << 20);
    fs.writeFileSync(src, body);
    const { agent, id } = await connected(page);
    await page.evaluate(d => window.viewer.files.ls(d), dir);
    // Upload is reached and pressed with the keyboard.
    const chooser = page.waitForEvent('filechooser');
    await page.focus('button[data-act="get"]');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await (await chooser).setFiles(src);
    await until('10 MB sent', async () => (await transfer(page, -1)).sent >= 10 << 20, 30000);
    await page.evaluate(() => window.viewer.files.interrupt());
    const t0 = await transfer(page, -1);
    check(t0.state === 'interrupted', 'state ' + t0.state);
    const partial = await until('the partial file', () => {
      const p = fs.readdirSync(dir).find(n => n.startsWith('.big.bin.') && n.endsWith('.velto-part'));
      return p && fs.statSync(path.join(dir, p)).size > 0 && p;
    });
    check(!fs.existsSync(path.join(dir, 'big.bin')), 'saved before the checksum');
    await page.click('.transfer button[data-act="resume"]');
    const t = await until('upload done', async () => {
      const t = await transfer(page, -1);
      return ended(t) && t;
    }, 60000);
    check(t.state === 'done', `upload ${t.state}: ${t.error}`);
    check(t.resumedFrom > 0, 'resumed from ' + t.resumedFrom);
    check(t.savedAs === path.join(dir, 'big.bin'), 'saved as ' + t.savedAs);
    check(sha(fs.readFileSync(path.join(dir, 'big.bin'))) === sha(body), 'the saved file differs');
    check(!fs.existsSync(path.join(dir, partial)), 'the partial file stayed');
    const [ev] = await fileEvents(id, 1);
    check(ev.dir === 'up' && ev.ok === true && ev.size === body.length && ev.path === t.savedAs && ev.name === 'big.bin',
      'file event ' + JSON.stringify(ev));

    // A file changed after it was picked can no longer be read: the upload
    // fails, and the agent drops its partial file.
    const changing = path.join(tmp, 'changing.bin');
    fs.writeFileSync(changing, randomBytes(40 << 20));
    await page.setInputFiles('.files-input', changing);
    await until('1 MB sent', async () => (await transfer(page, -1)).sent >= 1 << 20, 30000);
    fs.appendFileSync(changing, 'more');
    const bad = await until('upload ended', async () => {
      const t = await transfer(page, -1);
      return ended(t) && t;
    }, 30000);
    check(bad.state === 'failed' && bad.error.startsWith('cannot read the file'), 'changed file: ' + JSON.stringify(bad));
    await until('the partial file removed', () => !fs.readdirSync(dir).some(n => n.includes('changing.bin')));

    // The same name again is saved under a free one, which its row tells;
    // the folder listed again after it keeps what was ticked.
    await page.check('.files-list input[data-path$="/big.bin"]');
    const same = path.join(fs.mkdtempSync(path.join(tmp, 'same-')), 'big.bin');
    fs.writeFileSync(same, 'small');
    await page.setInputFiles('.files-input', same);
    await until('big (2).bin listed', async () => (await page.locator('.files-list').textContent()).includes('big (2).bin'));
    check((await transfer(page, -1)).savedAs === path.join(dir, 'big (2).bin'), 'not saved as big (2).bin');
    check((await page.textContent('.transfers')).includes('saved as big (2).bin'), 'the row hides the saved name');
    check(await page.isChecked('.files-list input[data-path$="/big.bin"]'), 'the tick was lost when the folder was listed again');

    // Cancel of a running upload, pressed as a person does; the running row
    // comes before the ended ones.
    const slow = path.join(tmp, 'slow.bin');
    fs.writeFileSync(slow, Buffer.alloc(200 << 20));
    await page.setInputFiles('.files-input', slow);
    await until('1 MB sent', async () => (await transfer(page, -1)).sent >= 1 << 20, 30000);
    await cancelRunning(page, 'slow click');
    await until('the canceled upload removed', () => !partialOf(dir, 'slow.bin'));

    // An interrupted upload stays when the ended ones are cleared, and its
    // Cancel removes its partial file even though the agent has forgotten it.
    await page.setInputFiles('.files-input', changing);
    await until('1 MB sent', async () => (await transfer(page, -1)).sent >= 1 << 20, 30000);
    await page.evaluate(() => window.viewer.files.interrupt());
    await until('the partial file', () => partialOf(dir, 'changing.bin'));
    await page.click('button[data-act="clear"]');
    const left = await page.locator('.transfer').evaluateAll(rows => rows.map(r => r.dataset.state));
    check(JSON.stringify(left) === '["interrupted"]', 'after Clear finished: ' + JSON.stringify(left));
    await page.click('.transfer button[data-act="cancel"]');
    await until('the partial file removed after Cancel', () => !partialOf(dir, 'changing.bin'));
    check((await transfer(page, -1)).state === 'canceled', 'not canceled');
    await page.click('#bye');
    await agent.exited;
  },

  async 'a folder downloads as a zip whose contents match, and a file download resumes'(page) {
    const docs = path.join(fs.mkdtempSync(path.join(tmp, 'down-')), 'Docs');
    const files = {
      'notes.txt': Buffer.from('plain text\n'.repeat(1000)),
      'photo.bin': randomBytes(3 << 20),
      'sub/deeper/zeros.dat': Buffer.alloc(5 << 20),
      'sub/empty.txt': Buffer.alloc(0),
    };
    for (const [name, data] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(docs, name)), { recursive: true });
      fs.writeFileSync(path.join(docs, name), data);
    }
    const { agent, id } = await connected(page);
    // No folder open: Folder as zip says what is missing.
    await page.click('button[data-act="zip"]');
    check(await page.textContent('#toast') === 'Open a folder first', 'Folder as zip at the top: ' + await page.textContent('#toast'));
    await page.evaluate(d => window.viewer.files.ls(d), docs);
    check(await page.isHidden('.files-cut'), 'a whole listing is called cut');
    const downloaded = page.waitForEvent('download', { timeout: kDownloadWait });
    await page.click('button[data-act="zip"]');
    const dl = await downloaded;
    check(dl.suggestedFilename() === 'Docs.zip', 'name ' + dl.suggestedFilename());
    const zipPath = path.join(tmp, 'Docs.zip');
    await dl.saveAs(zipPath);
    const z = await transfer(page, -1);
    check(z.state === 'done' && z.files === 4 && z.skipped === 0, 'zip ' + JSON.stringify(z));
    execFileSync('unzip', ['-tq', zipPath]);
    const out = fs.mkdtempSync(path.join(tmp, 'unzipped-'));
    execFileSync('unzip', ['-q', zipPath, '-d', out]);
    for (const [name, data] of Object.entries(files)) {
      check(sha(fs.readFileSync(path.join(out, 'Docs', name))) === sha(data), name + ' differs');
    }

    // A file, interrupted after its first bytes and resumed.
    const movie = randomBytes(64 << 20);
    const movieAt = path.join(path.dirname(docs), 'movie.bin');
    fs.writeFileSync(movieAt, movie);
    await page.evaluate(p => { window.viewer.files.download(p); }, movieAt);
    await until('first bytes', async () => (await transfer(page, -1)).got > 0, 20000);
    await page.evaluate(() => window.viewer.files.interrupt());
    const part = await transfer(page, -1);
    check(part.state === 'interrupted' && part.got < movie.length, 'not interrupted: ' + JSON.stringify(part));
    const again = page.waitForEvent('download', { timeout: kDownloadWait });
    await page.evaluate(() => window.viewer.files.resume());
    const fileDl = await again;
    const t = await until('download done', async () => {
      const t = await transfer(page, -1);
      return ended(t) && t;
    }, kDownloadWait);
    check(t.state === 'done', `download ${t.state}: ${t.error}`);
    check(t.sha256 === sha(movie), 'sha256 ' + t.sha256);
    const moviePath = path.join(tmp, 'movie.bin');
    await fileDl.saveAs(moviePath);
    check(sha(fs.readFileSync(moviePath)) === sha(movie), 'the downloaded file differs');
    console.log(`  download interrupted at ${part.got} of ${movie.length} bytes`);

    // Cancel of a running download, by the mouse and by the keyboard.
    const huge = path.join(path.dirname(docs), 'huge.bin');
    fs.writeFileSync(huge, Buffer.alloc(256 << 20));
    for (const how of Object.keys(cancelWays)) {
      await page.evaluate(p => { window.viewer.files.download(p); }, huge);
      await until('1 MB received', async () => (await transfer(page, -1)).got >= 1 << 20, 20000);
      await cancelRunning(page, how);
    }

    // The page fits the window: nothing is out of reach sideways.
    await page.evaluate(d => window.viewer.files.ls(d), docs);
    for (const [width, height] of [[1280, 860], [1024, 768]]) {
      await page.setViewportSize({ width, height });
      const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      check(scroll <= inner, `the page is ${scroll} px wide in a window of ${inner} px`);
      if (process.env.E2E_SCREENSHOTS) await page.screenshot({ path: path.join(process.env.E2E_SCREENSHOTS, `files-${width}.png`) });
    }
    // A narrow window closed the side panel; a wide one has it back.
    await page.setViewportSize({ width: 1280, height: 860 });
    if (process.env.E2E_SCREENSHOTS) {
      await page.locator('#panel').screenshot({ path: path.join(process.env.E2E_SCREENSHOTS, 'files-panel.png') });
    }
    // A long folder comes in one reply of the most the channel takes (more
    // than 64 KiB); a selection too long to ask for fails at once.
    const many = path.join(path.dirname(docs), 'many');
    fs.mkdirSync(many);
    for (let i = 0; i < 4000; i++) fs.writeFileSync(path.join(many, `file-${String(i).padStart(4, '0')}.txt`), '');
    const listing = await page.evaluate(d => window.viewer.files.ls(d), many);
    check(listing && listing.entries.length > 1000 && listing.entries.length < 4000 &&
      listing.entries[0].name === 'file-0000.txt', 'long listing: ' + (listing ? listing.entries.length : 'none'));
    const cut = await page.isVisible('.files-cut') && await page.textContent('.files-cut');
    check(cut === `Only the first ${listing.entries.length} entries are shown.`, 'cut listing note: ' + cut);
    await page.evaluate(() => window.viewer.files.zip({ paths: Array(500).fill('/' + 'x'.repeat(600)) }));
    const tooMany = await until('the long selection ended', async () => {
      const t = await transfer(page, -1);
      return ended(t) && t;
    });
    check(tooMany.state === 'failed' && tooMany.error.includes('select fewer'), 'long selection: ' + JSON.stringify(tooMany));

    checkZipEvent(await fileEvents(id, 2), docs, zipPath);
    const fileEv = await until('the file event', async () =>
      (await record(id)).events.find(e => e.type === 'file' && e.name === 'movie.bin' && e.ok));
    check(fileEv.size === movie.length && fileEv.path === movieAt, 'file event ' + JSON.stringify(fileEv));
    await page.click('#bye');
    await agent.exited;
  },

  async 'many uploads in one session: the panel stays where the technician goes, and downloads still check'(page) {
    const dir = fs.mkdtempSync(path.join(tmp, 'many-'));
    const inbox = path.join(dir, 'inbox');
    fs.mkdirSync(inbox);
    const picked = fs.mkdtempSync(path.join(tmp, 'picked-'));
    const names = Array.from({ length: 140 }, (_, i) => path.join(picked, `photo-${i}.jpg`));
    for (const name of names) fs.writeFileSync(name, randomBytes(2048));
    const { agent } = await connected(page);
    await page.evaluate(d => window.viewer.files.ls(d), inbox);
    await page.setInputFiles('.files-input', names);
    // A few at a time: the agent holds a file open for each upload under way.
    let mostParts = 0;
    const parts = () => {
      mostParts = Math.max(mostParts, fs.readdirSync(inbox).filter(n => n.endsWith('.velto-part')).length);
      return fs.readdirSync(inbox).some(n => n.startsWith('photo-'));
    };
    await until('the first saved', parts, 20000);
    await page.click('button[data-act="up"]');
    const states = await until('every upload ended', async () => {
      parts();
      const s = await page.evaluate(() => window.viewer.files.transfers.map(t => t.state));
      return s.length === names.length && s.every(x => x !== 'running') && s;
    }, 120000);
    check(mostParts <= 4, `${mostParts} uploads under way at once`);
    const failed = await page.evaluate(() => window.viewer.files.transfers.filter(t => t.state !== 'done').map(t => t.error));
    check(failed.length === 0, `${failed.length} uploads not done: ${failed[0]}`);
    check(states.length === 140 && fs.readdirSync(inbox).length === 140, 'saved ' + fs.readdirSync(inbox).length);
    await sleep(1000);  // a refresh of the folder left would come by now
    const at = await page.evaluate(() => window.viewer.files.path);
    check(at === dir, 'the panel went back to ' + at);

    // A file cut short while it is sent arrives whole in transit but is not
    // the file announced; one that stays as it is still downloads, checked.
    const big = path.join(dir, 'growing.log');
    fs.writeFileSync(big, randomBytes(40 << 20));
    await page.evaluate(p => { window.viewer.files.download(p); }, big);
    await until('1 MB received', async () => (await transfer(page, -1)).got >= 1 << 20, 30000);
    fs.truncateSync(big, 8 << 20);
    const cut = await until('the cut download ended', async () => {
      const t = await transfer(page, -1);
      return ended(t) && t;
    }, kDownloadWait);
    check(cut.state === 'failed' && cut.error.startsWith('the file changed on the remote computer'), 'cut file: ' + JSON.stringify(cut));
    const small = path.join(dir, 'small.txt');
    fs.writeFileSync(small, 'still checked');
    await page.evaluate(p => { window.viewer.files.download(p); }, small);
    const t = await until('the last download ended', async () => {
      const t = await transfer(page, -1);
      return ended(t) && t;
    }, kDownloadWait);
    check(t.state === 'done' && t.sha256 === sha('still checked'), 'last download: ' + JSON.stringify(t));
    await page.click('#bye');
    await agent.exited;
  },
};

async function main() {
  const procs = [
    spawn(`${build}/tools/devcrm/devcrm`, ['--listen', `${host}:8094`, '--web', `${source}/viewer`],
      { stdio: ['ignore', 'ignore', 'inherit'] }),
  ];
  const unwatch = procs.map(p => watchServer(p, 'devcrm'));
  let ok = false;
  try {
    await serving(crm + '/tech/state');
    ok = await runTests('files', tests, { testTimeout: 180000 });
  } finally {
    for (const stop of unwatch) stop();
    for (const p of procs) p.kill('SIGKILL');
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  process.exit(ok ? 0 : 1);
}

main().catch(e => { console.error(e); process.exit(1); });
