// The file panel: browses the agent's folders over the "files" channel,
// uploads with a resume key and SHA-256, downloads files (resumable, checked
// by SHA-256) and folders or selections as zip archives. SHA-256 is computed
// as the bytes pass (hash-wasm, loaded by index.html), since WebCrypto can
// only hash a whole buffer at once.

// The agent sends at most this much per frame; uploads use the same size.
const kFrameBytes = 32768;
// The largest message the agent takes whole. Its answer offers more (so
// that it may send more), but longer messages reach it in pieces.
export const kAgentMessageBytes = 65536;
// The most one message carries to us (our answer offers it).
const kViewerMessageBytes = 262144;
// The agent lists at most this many entries of a folder.
const kMaxListing = 5000;
// Room for one more entry in a listing reply.
const kEntrySlack = 2048;
// Uploads wait while the channel holds more than this.
const kHighWater = 1 << 20;
const kLowWater = 256 << 10;
const kKeysStorage = 'tendra.uploadKeys';
// A channel this long without a message has nothing more on its way.
const kQuietMs = 300;
// Uploads under way at once; the others wait their turn. Each holds a file
// open at the agent and a hasher here (a WebAssembly instance, of which a
// page gets only so many).
const kParallelUploads = 4;
// Uploads ending close together refresh the open folder once.
const kRefreshMs = 300;
const kFolderIcon = '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M1.5 4.5v8h13v-6.5h-7l-1.5-1.5h-4.5z"/></svg>';

const esc = t => String(t).replace(/[&<>"]/g, c => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));

function sizeText(n) {
  if (n < 0) return '';
  if (n < 1024) return n + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n, i = -1;
  do { v /= 1024; i++; } while (v >= 1024 && i < units.length - 1);
  return v.toFixed(v < 10 ? 1 : 0) + ' ' + units[i];
}

function hex(bytes) {
  return Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');
}

function frame(n, data) {
  const out = new Uint8Array(4 + data.byteLength);
  new DataView(out.buffer).setUint32(0, n);
  out.set(new Uint8Array(data), 4);
  return out;
}

// Resolves once ch has carried no message for ms (or after 10 s).
function quiet(ch, ms) {
  return new Promise(resolve => {
    let timer = 0;
    const done = () => {
      clearTimeout(timer);
      clearTimeout(cap);
      ch.removeEventListener('message', again);
      resolve();
    };
    const again = () => { clearTimeout(timer); timer = setTimeout(done, ms); };
    const cap = setTimeout(done, 10000);
    ch.addEventListener('message', again);
    again();
  });
}

// A resume key per file and target folder, kept so that an upload can go on
// after the channel or the page was lost.
function resumeKey(dir, file) {
  const id = [dir, file.name, file.size, file.lastModified].join('\u0000');
  let keys = {};
  try { keys = JSON.parse(localStorage.getItem(kKeysStorage) || '{}'); } catch {}
  if (!keys[id]) {
    keys[id] = hex(crypto.getRandomValues(new Uint8Array(16)));
    try { localStorage.setItem(kKeysStorage, JSON.stringify(keys)); } catch {}
  }
  return keys[id];
}

function forgetKey(dir, file) {
  try {
    const keys = JSON.parse(localStorage.getItem(kKeysStorage) || '{}');
    delete keys[[dir, file.name, file.size, file.lastModified].join('\u0000')];
    localStorage.setItem(kKeysStorage, JSON.stringify(keys));
  } catch {}
}

// Puts el into parent (before next) when on and takes it out when off; an
// element already in place is not moved, so it keeps the pointer and focus.
function showIn(parent, el, on, next = null) {
  if (!on) el.remove();
  else if (el.parentNode !== parent) parent.insertBefore(el, next);
}

export class FilePanel {
  // pc: the peer connection; root: the panel's element; log: the activity log.
  constructor(pc, root, { log = () => {}, toast = () => {}, dropTarget = null } = {}) {
    Object.assign(this, { pc, root, log, toast });
    this.path = null;         // the folder shown; '' for the top level
    this.listing = null;      // the latest "ls-ok"
    this.transfers = [];      // every transfer, newest last
    this.byN = new Map();     // transfer number -> transfer in progress
    this.waiters = new Map(); // request number -> resolve of a listing
    this.nextN = 1;
    this.asked = null;        // the latest listing asked for: { n, path }
    this.underWay = 0;        // uploads holding a turn
    this.turns = [];          // uploads waiting for one
    this.selected = new Set();
    this.rows = new Map();    // transfer -> its row, kept for the row's life
    this.render();
    this.open();
    if (dropTarget) this.acceptDrops(dropTarget);
  }

  // ---- the channel ----

  open() {
    const ch = this.pc.createDataChannel('files');
    ch.binaryType = 'arraybuffer';
    ch.bufferedAmountLowThreshold = kLowWater;
    ch.onopen = () => { this.log('files open'); this.ls(this.path ?? ''); this.discardParts(); this.renderTransfers(); };
    ch.onclose = () => { if (this.ch === ch) this.onLost(); };
    ch.onmessage = e => (typeof e.data === 'string' ? this.onText(JSON.parse(e.data), e.data) : this.onFrame(e.data));
    this.ch = ch;
  }

  // Closes the channel as a lost connection would; transfers wait for
  // resume(). Downloads are stopped at the agent first and the channel closes
  // once their last frames are in: the agent's SCTP stack (GStreamer's) can
  // break every channel of the connection when a stream it still has bytes
  // queued for is reset.
  async interrupt() {
    const ch = this.ch;
    // Whatever still comes for them is dropped: they go on from what they have.
    const stopped = [...this.byN.values()].filter(t => t.state === 'running');
    this.byN.clear();
    for (const t of stopped) {
      t.state = 'interrupted';
      this.endTurn(t);
      if (t.kind === 'down') this.send({ t: 'cancel', n: t.n });
    }
    if (stopped.some(t => t.kind === 'down')) await quiet(ch, kQuietMs);
    if (this.ch === ch) this.ch = null;
    ch.close();
    this.onLost();
  }

  onLost() {
    this.log('files closed');
    for (const t of this.byN.values()) {
      if (t.state === 'running') t.state = 'interrupted';
      t.wake?.();
      this.endTurn(t);
    }
    this.byN.clear();
    this.renderTransfers();
  }

  // Opens a new channel when needed and continues every interrupted transfer.
  async resume() {
    this.reopen();
    await this.whenOpen();
    for (const t of this.transfers.filter(t => t.state === 'interrupted')) this.restart(t);
  }

  reopen() {
    if (!this.ch || this.ch.readyState === 'closed' || this.ch.readyState === 'closing') this.open();
  }

  whenOpen() {
    if (this.ch?.readyState === 'open') return Promise.resolve();
    return new Promise(resolve => this.ch.addEventListener('open', resolve, { once: true }));
  }

  // False when the message could not go: the channel is not open, or the
  // message is larger than the agent takes (a very long selection).
  send(msg) {
    if (this.ch?.readyState !== 'open') return false;
    const text = JSON.stringify(msg);
    if (new TextEncoder().encode(text).length > kAgentMessageBytes) return false;
    try {
      this.ch.send(text);
    } catch {
      return false;
    }
    return true;
  }

  onText(m, text) {
    if (m.t === 'ls-ok') return this.onListing(m, text);
    const t = this.byN.get(m.n);
    if (m.t === 'err' && this.waiters.has(m.n)) {
      if (this.asked?.n === m.n) this.asked = null;  // the panel stays where it was
      this.waiters.get(m.n)(null);
      this.waiters.delete(m.n);
      this.toast(m.error);
      return;
    }
    if (!t) return;
    if (t.discard) return this.onDiscard(t, m);
    if (m.t === 'err') return this.finish(t, 'failed', m.error);
    if (t.kind === 'up') {
      if (m.t === 'put-ok') this.sendUpload(t, m.offset).catch(e => this.unreadable(t, m.n, e));
      else if (m.t === 'put-done') { t.savedAs = m.path; forgetKey(t.dir, t.file); this.finish(t, 'done'); }
    } else if (m.t === 'get-meta') {
      Object.assign(t, { name: m.name, size: m.size, zip: !!m.zip, resumed: m.offset > 0 });
      if (m.offset !== t.got) { // the agent starts over: so do we
        t.chunks = []; t.got = 0; t.hash.init();
      }
      this.renderTransfers();
    } else if (m.t === 'get-end') {
      const ours = t.hash.digest('hex');
      if (ours !== m.sha256 || m.size !== t.got) {
        // What came before an interruption was of the file as it was then.
        if (t.resumed) return this.finish(t, 'failed', 'the file changed on the remote computer since the download began; download it again');
        return this.finish(t, 'failed', `damaged in transit (SHA-256 ${ours.slice(0, 12)}\u2026, agent ${m.sha256.slice(0, 12)}\u2026)`);
      }
      // The agent sends the file as far as it reads: one that shrank or grew
      // meanwhile arrives whole in transit, but is not the file announced.
      if (!t.zip && t.got !== t.size) {
        return this.finish(t, 'failed', `the file changed on the remote computer while it was sent (${t.got} bytes of ${t.size}); download it again`);
      }
      Object.assign(t, { sha256: ours, files: m.files, skipped: m.skipped });
      this.save(t);
      this.finish(t, 'done', m.skipped ? `${m.skipped} skipped` : '');
    }
  }

  onFrame(buf) {
    if (buf.byteLength < 4) return;
    const t = this.byN.get(new DataView(buf).getUint32(0));
    if (!t || t.kind !== 'down' || t.state !== 'running') return;
    const data = new Uint8Array(buf, 4);
    t.chunks.push(data);
    t.hash.update(data);
    t.got += data.byteLength;
    this.progress(t);
  }

  // ---- browsing ----

  ls(path) {
    const n = this.nextN++;
    this.asked = { n, path };
    this.send({ t: 'ls', n, path });
    return new Promise(resolve => this.waiters.set(n, resolve));
  }

  // Lists the open folder again soon, unless another is on its way.
  refreshSoon(dir) {
    clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => {
      if (dir === this.path && (!this.asked || this.asked.path === dir)) this.ls(dir);
    }, kRefreshMs);
  }

  // text: the reply as it came, to tell whether the agent cut it.
  onListing(m, text = '') {
    // A listing overtaken by a later request is not shown: the panel stays
    // where the technician went last.
    if (this.asked && m.n < this.asked.n) {
      this.waiters.get(m.n)?.(m);
      this.waiters.delete(m.n);
      return;
    }
    const again = m.path === this.path;
    this.path = m.path;
    this.listing = m;
    // The same folder listed again (an upload arrived) keeps what is ticked.
    const names = new Set(m.entries.map(e => this.childPath(e.name)));
    this.selected = new Set(again ? [...this.selected].filter(p => names.has(p)) : []);
    // The agent sends the longest part of a long listing that fits in one
    // message, without saying so.
    const bytes = new TextEncoder().encode(text).length;
    this.cut = m.entries.length === kMaxListing || bytes > kViewerMessageBytes - kEntrySlack ||
      (bytes > kAgentMessageBytes - kEntrySlack && bytes <= kAgentMessageBytes);
    this.renderListing();
    this.waiters.get(m.n)?.(m);
    this.waiters.delete(m.n);
  }

  parent() {
    if (!this.path) return '';
    if (this.path === '/') return '';
    const cut = this.path.lastIndexOf('/');
    return cut <= 0 ? '/' : this.path.slice(0, cut);
  }

  childPath(name) {
    if (!this.path) return name; // a root is a full path already
    return this.path.endsWith('/') ? this.path + name : this.path + '/' + name;
  }

  // ---- transfers ----

  add(t) {
    Object.assign(t, { n: this.nextN++, state: 'running', got: 0, error: '', started: Date.now() });
    this.transfers.push(t);
    this.byN.set(t.n, t);
    this.renderTransfers();
    return t;
  }

  // Starts a transfer again under a new number, keeping what it has.
  restart(t) {
    t.n = this.nextN++;
    t.state = 'running';
    t.error = '';
    this.byN.set(t.n, t);
    if (t.kind === 'up') this.queueUpload(t);
    else this.startDownload(t);
    this.renderTransfers();
  }

  pickFiles() {
    if (!this.path) { this.toast('Open a folder first'); return; }
    this.root.querySelector('.files-input').click();
  }

  upload(file, dir = this.path) {
    if (!dir) { this.toast('Open a folder first'); return null; }
    const t = this.add({ kind: 'up', file, dir, name: file.name, size: file.size, key: resumeKey(dir, file), sent: 0 });
    this.queueUpload(t);
    return t;
  }

  // Starts the upload when its turn comes, unless it has ended meanwhile.
  queueUpload(t) {
    const n = t.n;
    this.takeTurn().then(() => {
      t.turn = true;
      if (t.n === n && t.state === 'running' && this.byN.get(n) === t) this.startUpload(t);
      else this.endTurn(t);
    });
  }

  takeTurn() {
    if (this.underWay < kParallelUploads) {
      this.underWay++;
      return Promise.resolve();
    }
    return new Promise(resolve => this.turns.push(resolve));
  }

  // Passes t's turn on, if it holds one.
  endTurn(t) {
    if (!t.turn) return;
    t.turn = false;
    const next = this.turns.shift();
    if (next) next();
    else this.underWay--;
  }

  startUpload(t) {
    this.send({ t: 'put', n: t.n, dir: t.dir, rel: '', name: t.file.name, size: t.file.size, key: t.key });
  }

  // Sends the file from offset, hashing it all: the part the agent already
  // has is read and hashed without being sent.
  async sendUpload(t, offset) {
    const n = t.n, ch = this.ch;
    const live = () => t.n === n && t.state === 'running' && this.ch === ch && ch.readyState === 'open';
    if (!live()) return;
    t.resumedFrom = offset;
    const hash = t.hash = await hashwasm.createSHA256();
    const file = t.file;
    for (let at = 0; at < offset && live(); at += 4 << 20) {
      hash.update(new Uint8Array(await file.slice(at, Math.min(offset, at + (4 << 20))).arrayBuffer()));
    }
    t.sent = offset;
    // Reads run ahead of the sends, a few frames at a time.
    let at = offset;
    while (at < file.size && live()) {
      const block = new Uint8Array(await file.slice(at, Math.min(file.size, at + 16 * kFrameBytes)).arrayBuffer());
      for (let i = 0; i < block.byteLength && live(); i += kFrameBytes) {
        if (ch.bufferedAmount > kHighWater) {
          await new Promise(resolve => {
            t.wake = resolve;
            ch.addEventListener('bufferedamountlow', resolve, { once: true });
            ch.addEventListener('close', resolve, { once: true });
          });
          if (!live()) break;
        }
        const part = block.subarray(i, i + kFrameBytes);
        hash.update(part);
        ch.send(frame(n, part));
        t.sent += part.byteLength;
        this.progress(t);
      }
      at += block.byteLength;
    }
    if (!live()) return;
    t.sha256 = hash.digest('hex');
    this.send({ t: 'put-end', n, sha256: t.sha256 });
  }

  // The file could not be read (changed or removed since it was picked):
  // the agent drops what it has, and the transfer fails.
  unreadable(t, n, e) {
    if (t.n !== n || t.state !== 'running') return;
    this.send({ t: 'cancel', n });
    forgetKey(t.dir, t.file);
    this.finish(t, 'failed', `cannot read the file: ${e?.message || e}`);
  }

  download(path) {
    const t = this.add({ kind: 'down', path, name: path.slice(path.lastIndexOf('/') + 1), size: -1, chunks: [] });
    this.startDownload(t);
    return t;
  }

  // A folder (path) or a selection (paths) as one zip archive.
  zip({ path, paths } = {}) {
    const t = this.add({ kind: 'down', zipOf: paths ? { paths } : { path }, name: 'archive.zip', size: -1, chunks: [] });
    this.startDownload(t);
    return t;
  }

  async startDownload(t) {
    const n = t.n;
    try {
      t.hash = t.hash || await hashwasm.createSHA256();
    } catch (e) {
      if (t.n === n && t.state === 'running') this.finish(t, 'failed', `cannot check the download: ${e?.message || e}`);
      return;
    }
    if (t.zipOf) {
      // An archive is built anew: it starts from its first byte.
      t.chunks = []; t.got = 0; t.hash.init();
      if (!this.send({ t: 'zip', n: t.n, ...t.zipOf }) && this.ch?.readyState === 'open') {
        this.finish(t, 'failed', 'too many items to ask for at once; select fewer');
      }
    } else {
      this.send({ t: 'get', n: t.n, path: t.path, offset: t.got });
    }
  }

  cancel(t) {
    if (t.state !== 'running' && t.state !== 'interrupted') return;
    if (t.state === 'running') this.send({ t: 'cancel', n: t.n });
    if (t.kind === 'up') forgetKey(t.dir, t.file);
    // The agent keeps the partial file of an interrupted upload for a resume.
    t.discard = t.kind === 'up' && t.state === 'interrupted' && !!t.key;
    this.finish(t, 'canceled');
    if (t.discard) this.discardParts();
  }

  // The agent deletes a partial file only when an upload it knows is
  // cancelled: each cancelled interrupted upload is announced again as a
  // resume would be, and cancelled once the agent takes it.
  discardParts() {
    const waiting = this.transfers.filter(t => t.discard && !this.byN.has(t.n));
    if (!waiting.length) return;
    if (this.ch?.readyState !== 'open') {
      try {
        this.reopen();
      } catch { // the session is over
        for (const t of waiting) Object.assign(t, { discard: false, kept: 'the session is over' });
        this.renderTransfers();
      }
      return;
    }
    for (const t of waiting) {
      t.n = this.nextN++;
      this.byN.set(t.n, t);
      this.startUpload(t);
    }
  }

  onDiscard(t, m) {
    this.byN.delete(m.n);
    if (m.t === 'put-ok') t.discard = !this.send({ t: 'cancel', n: m.n }); // else again on the next channel
    else Object.assign(t, { discard: false, kept: m.error });
    this.renderTransfers();
  }

  finish(t, state, error = '') {
    t.state = state;
    t.error = error;
    t.ended = Date.now();
    this.byN.delete(t.n);
    t.wake?.();
    if (state === 'done') this.log(`${t.kind === 'up' ? 'uploaded' : 'downloaded'} ${t.savedAs || t.name}`);
    if (state === 'failed') this.toast(`${t.name}: ${error}`);
    this.renderTransfers();
    t.hash = null;  // a page has only so many hashers
    this.endTurn(t);
    if (state === 'done' && t.kind === 'up' && t.dir === this.path) this.refreshSoon(t.dir);
  }

  save(t) {
    t.blob = new Blob(t.chunks, { type: t.zip ? 'application/zip' : 'application/octet-stream' });
    t.chunks = [];
    const a = document.createElement('a');
    a.href = URL.createObjectURL(t.blob);
    a.download = t.name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }

  // Handlers are assigned, not added: a new session's panel replaces the last one's.
  acceptDrops(el) {
    el.ondragover = e => {
      if (!e.dataTransfer?.types.includes('Files')) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = this.path ? 'copy' : 'none';
      this.root.classList.add('drop');
    };
    el.ondragleave = () => this.root.classList.remove('drop');
    el.ondrop = e => {
      if (!e.dataTransfer?.files.length) return;
      e.preventDefault();
      this.root.classList.remove('drop');
      for (const f of e.dataTransfer.files) this.upload(f);
    };
  }

  // The session is over: the page's element is emptied and let go, so that
  // nothing of that computer stays on show and the closing channel's last
  // events draw where nobody sees them.
  detach() {
    const el = this.root;
    el.replaceChildren();
    el.classList.remove('drop');
    el.onclick = el.ondragover = el.ondragleave = el.ondrop = null;
    this.root = document.createElement('div');
    this.render();
  }

  // ---- drawing ----

  render() {
    this.root.innerHTML = `
      <div class="files-bar row">
        <button type="button" data-act="top" title="Drives and places">Top</button>
        <button type="button" data-act="up" title="Parent folder">Up</button>
        <span class="files-path mono" title=""></span>
      </div>
      <ul class="files-list"></ul>
      <p class="muted small files-cut" hidden></p>
      <div class="files-actions row">
        <button type="button" data-act="upload" title="Upload files into this folder">Upload</button>
        <input type="file" multiple hidden class="files-input">
        <button type="button" data-act="get" title="Download the selected file, or the selection as zip">Download</button>
        <button type="button" data-act="zip" title="Download this folder as zip">Folder as zip</button>
      </div>
      <p class="muted small files-hint">Drop files on the screen or here to upload them into the open folder.</p>
      <div class="transfers-bar" hidden>
        <button type="button" data-act="clear" title="Remove finished, failed and canceled transfers from the list">Clear finished</button>
      </div>
      <ul class="transfers"></ul>`;
    this.root.onclick = e => this.onClick(e);
    this.root.querySelector('.files-input').onchange = e => {
      for (const f of e.target.files) this.upload(f);
      e.target.value = '';
    };
    this.acceptDrops(this.root);
  }

  onClick(e) {
    const el = e.target.closest('[data-act]');
    if (!el) return;
    const act = el.dataset.act;
    if (act === 'top') this.ls('');
    else if (act === 'up') this.ls(this.parent());
    else if (act === 'open') this.ls(el.dataset.path);
    else if (act === 'pick') {
      if (el.checked) this.selected.add(el.dataset.path); else this.selected.delete(el.dataset.path);
    } else if (act === 'upload') this.pickFiles();
    else if (act === 'get') this.downloadSelection();
    else if (act === 'zip') {
      if (this.path) this.zip({ path: this.path }); else this.toast('Open a folder first');
    } else if (act === 'cancel') {
      const t = this.transfers.find(t => this.rows.get(t)?.li === el.closest('.transfer'));
      if (t) this.cancel(t);
    } else if (act === 'resume') this.resume();
    else if (act === 'clear') this.clearFinished();
  }

  // Interrupted transfers stay: they can still be resumed.
  clearFinished() {
    this.transfers = this.transfers.filter(t => t.state === 'running' || t.state === 'interrupted' || t.discard);
    this.renderTransfers();
  }

  downloadSelection() {
    const picked = [...this.selected];
    if (!picked.length) { this.toast('Select files or folders first'); return; }
    const entry = this.listing?.entries.find(x => this.childPath(x.name) === picked[0]);
    if (picked.length === 1 && entry && !entry.dir) this.download(picked[0]);
    else this.zip({ paths: picked });
  }

  renderListing() {
    const m = this.listing;
    // The marks keep the path's slashes in place inside the right-aligned box.
    this.root.querySelector('.files-path').textContent = m.path ? '\u200E' + m.path + '\u200E' : 'This computer';
    this.root.querySelector('.files-path').title = m.path || '';
    const rows = [];
    for (const p of m.places || []) {
      rows.push(`<li class="place"><button type="button" class="link" data-act="open" data-path="${esc(p.path)}">\u2605 ${esc(p.name)}</button></li>`);
    }
    for (const e of m.entries) {
      const path = this.childPath(e.name);
      const ticked = this.selected.has(path) ? ' checked' : '';
      const pick = m.path ? `<input type="checkbox" data-act="pick" data-path="${esc(path)}" aria-label="Select ${esc(e.name)}"${ticked}>` : '';
      const name = e.dir
        ? `<button type="button" class="link" data-act="open" data-path="${esc(path)}">${kFolderIcon}${esc(e.name)}</button>`
        : `<span>${esc(e.name)}</span>`;
      rows.push(`<li class="${e.dir ? 'dir' : 'file'}">${pick}${name}<span class="muted small">${e.dir ? '' : sizeText(e.size)}</span></li>`);
    }
    if (!rows.length) rows.push('<li class="muted small">Empty folder</li>');
    this.root.querySelector('.files-list').innerHTML = rows.join('');
    const note = this.root.querySelector('.files-cut');
    note.hidden = !this.cut;
    note.textContent = this.cut ? `Only the first ${m.entries.length} entries are shown.` : '';
  }

  progress(t) {
    const now = Date.now();
    if (now - (t.drawn || 0) < 100) return;
    t.drawn = now;
    this.drawRow(t);
  }

  // Running and interrupted transfers first, in the order they started (a
  // new one does not push them down), then the ended ones, the latest first.
  // Rows are made once and only the rows out of place are moved, so that a
  // button under the pointer or with the focus stays where it is.
  renderTransfers() {
    const list = this.root.querySelector('.transfers');
    const live = t => t.state === 'running' || t.state === 'interrupted';
    const order = [...this.transfers.filter(live), ...this.transfers.filter(t => !live(t)).sort((a, b) => b.ended - a.ended)];
    for (const [t, row] of this.rows) {
      if (!order.includes(t)) { row.li.remove(); this.rows.delete(t); }
    }
    // From the end: a transfer that has ended moves down on its own, and
    // the running ones around it stay put.
    let next = null;
    for (const t of order.reverse()) {
      const { li } = this.drawRow(t);
      if (li.parentNode !== list || li.nextSibling !== next) list.insertBefore(li, next);
      next = li;
    }
    this.root.querySelector('.transfers-bar').hidden = this.transfers.every(t => live(t) || t.discard);
  }

  drawRow(t) {
    let row = this.rows.get(t);
    if (!row) {
      const li = document.createElement('li');
      li.className = 'transfer';
      li.innerHTML = '<div class="meta"><span></span><button type="button" data-act="resume">Resume</button>' +
        '<button type="button" data-act="cancel">Cancel</button></div><progress></progress><div class="muted small"></div>';
      const [what, resume, cancel] = li.firstChild.children;
      row = { li, what, resume, cancel, bar: li.querySelector('progress'), status: li.lastChild };
      this.rows.set(t, row);
    }
    const { li, what, resume, cancel, bar, status } = row;
    const done = t.kind === 'up' ? t.sent : t.got;
    if (t.size > 0) Object.assign(bar, { max: t.size, value: done });
    else if (t.state === 'done') Object.assign(bar, { max: 1, value: 1 });
    else bar.removeAttribute('value');
    li.dataset.state = t.state;
    showIn(what.parentNode, cancel, t.state === 'running' || t.state === 'interrupted');
    showIn(what.parentNode, resume, t.state === 'interrupted', cancel);
    what.textContent = `${t.kind === 'up' ? '\u2191' : '\u2193'} ${t.name}`;
    status.textContent = this.statusText(t, done);
    return row;
  }

  statusText(t, done) {
    if (t.state === 'running') return `${sizeText(done)}${t.size > 0 ? ' of ' + sizeText(t.size) : ''}`;
    // The agent picks a free name when the folder has the file already.
    const saved = t.savedAs?.slice(Math.max(t.savedAs.lastIndexOf('/'), t.savedAs.lastIndexOf('\\')) + 1);
    if (t.state === 'done' && saved && saved !== t.name) return `done, saved as ${saved}`;
    if (t.discard) {
      return this.ch?.readyState === 'open' ? 'canceled, removing its partial file'
        : 'canceled; its partial file stays on the remote computer until the connection is back';
    }
    if (t.kept) return `canceled; its partial file stays on the remote computer (${t.kept})`;
    return t.state + (t.error ? ': ' + t.error : '');
  }
}
