import { describe, expect, it } from 'vitest';
import { createFilesModel, droppedPaths, jobBar, jobState, joinPath, listEntries, parentPath, renameSelection, sizeText } from './files.js';

describe('paths', () => {
  it.each([
    ['/home', false, '/'],
    ['/', false, '/'],
    ['/home/ana/', false, '/home'],
    ['C:\\Users', true, 'C:\\'],
    ['C:\\', true, ''],
    ['D:\\Dati\\2024', true, 'D:\\Dati'],
    ['', true, ''],
  ])('parent of %j (windows %s) is %j', (path, win, want) => {
    expect(parentPath(path, win)).toBe(want);
  });
  it.each([
    ['/', 'a', false, '/a'],
    ['', 'a', false, '/a'],
    ['/home/', 'a', false, '/home/a'],
    ['C:\\', 'a', true, 'C:\\a'],
    ['C:\\Users', 'a', true, 'C:\\Users\\a'],
    // A drive of the drive list opens at its root.
    ['', 'C:', true, 'C:\\'],
    ['', 'C:\\', true, 'C:\\'],
  ])('join %j and %j (windows %s) is %j', (folder, name, win, want) => {
    expect(joinPath(folder, name, win)).toBe(want);
  });
});

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1572864, '1.5 MB'],
    [1024 ** 3, '1.0 GB'],
    [5.25 * 1024 ** 3, '5.3 GB'],
  ])('%i bytes is %s', (n, want) => {
    expect(sizeText(n)).toBe(want);
  });
});

describe('rename preselection', () => {
  it.each([
    ['report.pdf', true, [0, 6]],
    ['archive.tar.gz', true, [0, 11]],
    ['.bashrc', true, [0, 7]],
    ['Makefile', true, [0, 8]],
    ['photos.2024', false, [0, 11]],
  ])('%s (file %s) selects %j', (name, isFile, want) => {
    expect(renameSelection(name, isFile)).toEqual(want);
  });
});

describe('listing and job rows', () => {
  it('drops hidden and malformed entries, folders first, then by name', () => {
    const raw = [
      { name: 'b.txt', dir: false, size: 3 },
      { name: '.cache', dir: true, hidden: true },
      { name: 'Zeta', dir: true, size: 0 },
      { name: 'a.txt', dir: false, size: 'big' },
      { name: 7 },
      null,
      { name: 'alpha', dir: true },
    ];
    expect(listEntries(raw).map((e) => [e.name, e.dir, e.size])).toEqual([
      ['alpha', true, 0],
      ['Zeta', true, 0],
      ['a.txt', false, 0],
      ['b.txt', false, 3],
    ]);
    expect(listEntries('x')).toEqual([]);
  });
  it.each([
    [{ state: 'run', total: 0, done: 0 }, '…', 5],
    [{ state: 'run', total: 200, done: 50.5 }, '25%', 25.25],
    [{ state: 'run', total: 100, done: 130 }, '130%', 100],
    [{ state: 'ok', total: 100, done: 100 }, 'Fatto', 100],
    [{ state: 'error', total: 100, done: 10 }, 'Errore', 10],
  ])('job %j shows %s', (job, text, bar) => {
    expect([jobState(job), jobBar(job)]).toEqual([text, bar]);
  });
});

describe('dropped files', () => {
  it('takes local file addresses only', () => {
    const list = ['# a comment', 'file:///home/ana/report%20finale.pdf', 'file://localhost/tmp/x', 'https://x.test/a', 'file://other/etc/passwd', 'file:///bad%zz', ''].join('\r\n');
    expect(droppedPaths(list)).toEqual(['/home/ana/report finale.pdf', '/tmp/x']);
  });
});

function panel({ windows = false, picked = null } = {}) {
  const sent = [];
  const dialogs = [];
  let jobs = 0;
  let channel = null;
  const model = createFilesModel({
    windows,
    invoke: (cmd, args) => {
      sent.push([cmd, args]);
      if (cmd === 'viewer_files_open') channel = args.onEvent;
      return Promise.resolve(cmd === 'viewer_download_dir' ? '/home/me/Scaricati' : null);
    },
    call: (cmd, args) => {
      dialogs.push([cmd, args]);
      return Promise.resolve(picked);
    },
    newChannel: () => ({ onmessage: null }),
    job: () => ++jobs,
  });
  const inputs = () => sent.filter(([c]) => c === 'viewer_files').map(([, a]) => a.input);
  return { model, sent, dialogs, inputs, push: (ev) => channel.onmessage(ev), start: () => model.start() };
}

describe('file panel', () => {
  it('opens its session with a channel and lists on the first fs_dir', async () => {
    const p = panel();
    await p.start();
    p.model.stop();
    await p.start();
    expect(p.sent.map(([c]) => c)).toEqual(['viewer_download_dir', 'viewer_files_open']);
    p.push({ ev: 'fs_dir', path: '/home/me', entries: [{ name: 'a', dir: true }] });
    const s = p.model.getState();
    expect([s.phase, s.path, s.entries.length, s.downloadDir]).toEqual(['ready', '/home/me', 1, '/home/me/Scaricati']);
  });

  it('a peer that admits by click only turns the password prompt into the wait for acceptance', async () => {
    const p = panel();
    await p.start();
    const wait = 'Attendi che il lato remoto accetti la richiesta di sessione...';
    p.push({ ev: 'fs_need_password', wrong: false });
    expect(p.model.getState().prompt).toEqual({ wrong: false, accept: true });
    p.push({ ev: 'fs_msgbox', type: 'wait-remote-accept-nook', title: 'Prompt', text: wait });
    expect(p.model.getState()).toMatchObject({ phase: 'connecting', prompt: null, notice: wait });
    p.push({ ev: 'fs_need_password', wrong: false });
    expect(p.model.getState().prompt).toBe(null);
  });

  it('drops while connecting do nothing; uploads once ready, numbered from one counter', async () => {
    const p = panel({ windows: true });
    await p.start();
    p.model.upload(['/tmp/a.txt']);
    expect(p.inputs()).toEqual([]);
    p.push({ ev: 'fs_dir', path: 'D:\\Dati', entries: [] });
    p.model.upload(['/tmp/a.txt', '/tmp/b.txt']);
    p.model.ask({ kind: 'mkdir' });
    p.model.confirm('  Nuova  ');
    expect(p.inputs()).toEqual([
      { t: 'upload', job: 1, path: '/tmp/a.txt', to: 'D:\\Dati', windows: true },
      { t: 'upload', job: 2, path: '/tmp/b.txt', to: 'D:\\Dati', windows: true },
      { t: 'mkdir', job: 3, path: 'D:\\Dati\\Nuova' },
    ]);
    expect(p.model.getState().jobs.map((j) => j.name)).toEqual(['b.txt', 'a.txt']);
  });

  it('a folder download starts without a total; progress, done and failed actions', async () => {
    const p = panel();
    await p.start();
    p.push({ ev: 'fs_dir', path: '/srv', entries: [{ name: 'dati', dir: true, size: 4096 }, { name: 'x.bin', dir: false, size: 10 }] });
    const [dir, file] = p.model.getState().entries;
    p.model.downloadHere(dir);
    p.model.downloadHere(file);
    expect(p.model.getState().jobs.map((j) => [j.job, j.total, jobState(j)])).toEqual([
      [2, 10, '0%'],
      [1, 0, '…'],
    ]);
    p.push({ ev: 'fs_job', job: 1, total: 2048 });
    p.push({ ev: 'fs_progress', job: 1, file: 0, speed: 1536.5, done: 1024.0 });
    expect(jobState(p.model.getState().jobs[1])).toBe('50%');
    p.push({ ev: 'fs_done', job: 1, file: 1 });
    expect(p.model.getState().jobs[1]).toMatchObject({ state: 'ok', done: 2048 });
    p.model.ask({ kind: 'rename', entry: file });
    p.model.confirm('y.bin');
    p.push({ ev: 'fs_error', job: 3, err: 'accesso negato', file: 0 });
    expect(p.model.getState().error).toBe('Rinomina «x.bin»: accesso negato');
    expect(p.inputs().filter((i) => i.t === 'list').length).toBe(2);
  });

  it('renaming to the same name sends nothing; a cancel marks the job at once', async () => {
    const p = panel();
    await p.start();
    p.push({ ev: 'fs_dir', path: '/', entries: [{ name: 'a.txt', size: 1 }] });
    const [entry] = p.model.getState().entries;
    p.model.ask({ kind: 'rename', entry });
    p.model.confirm(' a.txt ');
    expect(p.inputs().filter((i) => i.t === 'rename')).toEqual([]);
    p.model.upload(['/l/a.txt']);
    p.model.cancel(1);
    expect(p.inputs().at(-1)).toEqual({ t: 'cancel', job: 1 });
    expect(p.model.getState().jobs[0]).toMatchObject({ state: 'error', error: 'Annullato' });
  });

  it('asks about an existing file and answers with the job, the file and the choice', async () => {
    const p = panel();
    await p.start();
    p.push({ ev: 'fs_dir', path: '/srv', entries: [] });
    p.model.upload(['/l/report.pdf', '/l/b.txt']);
    p.push({ ev: 'fs_overwrite', job: 1, file: 0, path: '/srv/report.pdf', is_upload: true });
    p.push({ ev: 'fs_overwrite', job: 2, file: 3, path: '/srv/b.txt', is_upload: true });
    expect(p.model.getState().questions.map((q) => q.path)).toEqual(['/srv/report.pdf', '/srv/b.txt']);
    p.model.answer(true, false);
    p.push({ ev: 'fs_overwrite', job: 1, file: 1, path: '/srv/report.pdf', is_upload: true });
    expect(p.model.getState().questions.map((q) => [q.job, q.file])).toEqual([
      [2, 3],
      [1, 1],
    ]);
    // Cancelling a job forgets its open question; a question for a cancelled job is not asked.
    p.model.cancel(2);
    p.push({ ev: 'fs_overwrite', job: 2, file: 4, path: '/srv/b.txt', is_upload: true });
    expect(p.model.getState().questions.map((q) => [q.job, q.file])).toEqual([[1, 1]]);
    p.model.answer(false, true);
    expect(p.model.getState().questions).toEqual([]);
    expect(p.inputs().filter((i) => i.t === 'overwrite')).toEqual([
      { t: 'overwrite', job: 1, file: 0, need_override: true, remember: false, is_upload: true },
      { t: 'overwrite', job: 1, file: 1, need_override: false, remember: true, is_upload: true },
    ]);
  });

  it.each([
    ['a chosen folder', ['/media/usb'], [{ t: 'download', job: 1, path: '/srv/a b.txt', to: '/media/usb' }]],
    ['a cancelled dialog', null, []],
  ])('"Scarica in…" with %s', async (_, picked, want) => {
    const p = panel({ picked });
    await p.start();
    p.push({ ev: 'fs_dir', path: '/srv/', entries: [{ name: 'a b.txt', size: 1 }] });
    await p.model.downloadTo(p.model.getState().entries[0]);
    expect(p.dialogs).toEqual([['dialog.open', { directory: true, title: 'Dove scaricare «a b.txt»', defaultPath: '/home/me/Scaricati' }]]);
    expect(p.inputs()).toEqual(want);
  });
});
