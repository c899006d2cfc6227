// The output tab on a RAM disk of known size: the gauge and its caption, the listening time,
// saving to and loading from the archive, and removing after a confirmation.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, picture, startService, launchBrowser, openPage, until, shot, checkTraffic, DESKTOP, PHONE, closeContexts } from './support.mjs';

afterEach(closeContexts);

const dir = tempDir('output');
const lib = join(dir, 'Musik');
const ram = join(dir, 'ram');
const disk = join(dir, 'Ziel auf der Platte');
const archive = join(dir, 'Archiv');
const RAM_BYTES = 4000000000;  // 4 GB: at DSD128 room for 47 minutes (4·10^9 / 85·10^6)
let mounted = false;
let mountRefused = '';
let service;
let browser;

function files(folder, names, bytes) {
  mkdirSync(folder, { recursive: true });
  for (const name of names) writeFileSync(join(folder, name), Buffer.alloc(bytes, 7));
}

before(async () => {
  mkdirSync(lib, { recursive: true });
  mkdirSync(ram);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${RAM_BYTES},mode=0755`, 'quillmere-test', ram], { stdio: 'pipe' });
    mounted = true;
  } catch (e) {
    mountRefused = String(e.stderr || e.message).trim();
  }
  for (const root of [ram, disk]) {
    files(join(root, 'Album A'), ['01 A.dsf', '02 A.dsf', '03 A.dsf', '04 A.dsf'], 100000);
    picture(join(root, 'Album A', 'cover.jpg'), 'red');
    files(join(root, 'Album B'), ['01 B.dsf'], 50000);
    files(join(root, 'Album C'), ['01 C.dsf'], 30000);
    files(root, ['Einzeln.dsf'], 20000);
  }
  files(join(archive, 'Album B'), ['01 B.dsf'], 10000);  // an interrupted save: "Rest speichern"
  files(join(archive, 'Album C'), ['01 C.dsf'], 30000);  // complete: "im Archiv"
  files(join(archive, 'Album D'), ['01 D.dsf', '02 D.dsf'], 40000);  // only in the archive
  service = await startService({ dir, setup: { libraries: [lib], output: ram, archiv: archive, archiv_auto: false } });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
  if (mounted) execFileSync('umount', [ram]);
});

const names = (page) => page.$$eval('#tab-ram .items .item .title', (nodes) => nodes.map((n) => n.textContent));

test('the gauge, the items and the archive of a RAM disk of 4 GB', async (t) => {
  if (!mounted) return t.skip(`no tmpfs could be mounted here: ${mountRefused}`);
  const opened = await openPage(browser, service, { path: '/#ram' });
  const { page } = opened;
  await page.waitForSelector('#tab-ram .items');
  assert.deepEqual(await names(page), ['Album A', 'Album B', 'Album C', 'Einzeln.dsf']);
  assert.deepEqual(await page.$$eval('#tab-ram .items .item', (items) => items.map((i) => i.querySelector('.sub').textContent)),
    ['4 Dateien: 01 A.dsf, 02 A.dsf, 03 A.dsf …', '1 Datei: 01 B.dsf', '1 Datei: 01 C.dsf', 'Datei']);
  assert.deepEqual(await page.$$eval('#tab-ram .items .item .actions', (rows) => rows.map((r) => r.firstChild.textContent)),
    ['Dauerhaft speichern', 'Rest speichern', 'im Archiv', 'Dauerhaft speichern']);

  // The caption: albums, used of total, free and the listening time by the formula.
  const { disk: space } = await service.api('/api/output');
  const minutes = Math.floor(space.free / 85e6);
  assert.equal(minutes, 47);
  const oneDecimal = (bytes) => (bytes / 1e9).toFixed(1).replace('.', ',');
  assert.deepEqual(await page.$$eval('#gauge .caption span', (spans) => spans.map((s) => s.textContent)), [
    `4 Alben · ${oneDecimal(space.used)} von ${oneDecimal(space.total)} GB`,
    `frei ${oneDecimal(space.free)} GB, Platz für etwa ${minutes} Minuten`]);
  assert.deepEqual(await page.$$eval('#gauge .gauge i', (segments) => segments.map((s) => s.title)),
    ['Album A · 0 MB', 'Album B · 0 MB', 'Album C · 0 MB', 'Einzeln.dsf · 0 MB']);
  assert.equal(await page.textContent('#gauge .legend'), 'Album AAlbum BAlbum CEinzeln.dsf');
  assert.match(await page.textContent('#tab-ram .output-card p'), /Was im Archiv liegt, lädst Du unten mit einem Tipp zurück\.$/);

  // Data that is no album takes room as well: past 1 % of the disk it is drawn as "Sonstiges".
  writeFileSync(join(ram, '.anderes'), Buffer.alloc(100e6, 1));
  await until(page, () => document.querySelector('#gauge .gauge i.other')?.title === 'Sonstiges · 100 MB');

  // The archive: one album to load, the others already on the RAM disk.
  assert.deepEqual(await page.$$eval('#tab-ram .archive .item', (items) => items.map((i) =>
    i.querySelector('.title').textContent + ' | ' + i.querySelector('.sub').textContent + ' | ' + i.querySelector('.actions').textContent)),
  ['Album B | 1 Datei · 0 MB | liegt auf der RAM-Disk', 'Album C | 1 Datei · 0 MB | liegt auf der RAM-Disk',
    'Album D | 2 Dateien · 0 MB | Auf die RAM-Disk laden']);
  await shot(page, 'output-desktop-dark');

  // Saving copies to the archive; the card then reads "im Archiv".
  await page.click('#tab-ram .items .item[data-path$="/Album A"] .btn >> text=Dauerhaft speichern');
  await until(page, () => document.querySelector('#tab-ram .items .item[data-path$="/Album A"] .actions')?.firstChild.textContent === 'im Archiv');
  assert.deepEqual(readdirSync(join(archive, 'Album A')).sort(), ['01 A.dsf', '02 A.dsf', '03 A.dsf', '04 A.dsf', 'cover.jpg']);
  await page.click('#tab-ram .archive .item[data-path$="/Album D"] .btn');
  await until(page, () => document.querySelector('#tab-ram .archive .item[data-path$="/Album D"] .actions')?.textContent === 'liegt auf der RAM-Disk');
  assert.ok(existsSync(join(ram, 'Album D', '02 D.dsf')));

  // Removing asks first.
  const dialogs = [];
  let accept = false;
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); return accept ? dialog.accept() : dialog.dismiss(); });
  await page.click('#tab-ram .items .item[data-path$="/Einzeln.dsf"] .btn >> text=Entfernen');
  assert.deepEqual(dialogs, ['„Einzeln.dsf“ von der RAM-Disk entfernen?']);
  assert.ok(existsSync(join(ram, 'Einzeln.dsf')));
  accept = true;
  await page.click('#tab-ram .items .item[data-path$="/Einzeln.dsf"] .btn >> text=Entfernen');
  await until(page, () => !document.querySelector('#tab-ram .items .item[data-path$="/Einzeln.dsf"]'));
  assert.ok(!existsSync(join(ram, 'Einzeln.dsf')));
  checkTraffic(service, opened);
  await opened.context.close();
});

test('a copy under way, the album being computed, and a target on a shared drive', async () => {
  const opened = await openPage(browser, service, { path: '/#ram' });
  const { page } = opened;
  await page.waitForSelector('#tab-ram .items');
  // What the status reports while an album is saved and another computed.
  await page.route('**/api/status', async (route) => {
    const answer = await route.fetch();
    const status = await answer.json();
    status.kopie = { state: 'laeuft', text: 'Album B wird gespeichert', done: 42, total: 100 };
    status.queue = [{ id: 9, state: 'laeuft', path: join(lib, 'Album A', '01 A.flac'), title: 'A', artist: '', album: '', target: '', message: '', seconds: 1 }];
    status.current = { stage: 'Modulator', fraction: 0.5, eta: 10 };
    route.fulfill({ response: answer, json: status });
  });
  await until(page, () => document.querySelector('#tab-ram .note.copy')?.textContent === 'Album B wird gespeichert … 42 %');
  assert.ok(await page.$$eval('#tab-ram .actions .btn', (buttons) => buttons
    .filter((b) => b.textContent !== 'Entfernen').every((b) => b.disabled)), 'no save or load while a copy runs');
  await until(page, () => document.querySelector('#gauge .gauge i.computing')?.dataset.name === 'Album A');
  for (const [name, viewport, theme] of [['output-phone-dark', PHONE, ''], ['output-desktop-light', DESKTOP, 'light'], ['output-phone-light', PHONE, 'light']]) {
    const view = await openPage(browser, service, { viewport, path: '/#ram', storage: { theme } });
    await view.page.waitForSelector('#tab-ram .items');
    await shot(view.page, name);
    await view.context.close();
  }
  await page.unroute('**/api/status');

  // A folder on the big system disk: the albums are measured against the free space alone.
  await service.api('/api/setup', { libraries: [lib], output: disk, archiv: archive, archiv_auto: false });
  await page.reload();
  await page.waitForSelector('#tab-ram .items');
  const { disk: space } = await service.api('/api/output');
  if (space.used - 400000 > 3 * 400000 && space.used > 1e9) {
    const caption = await page.textContent('#gauge .caption span');
    assert.match(caption, /^4 Alben · 0,0 GB$/);
    assert.equal(await page.locator('#gauge .gauge i.other').count(), 0);
  }
  await service.api('/api/setup', { libraries: [lib], output: ram, archiv: archive, archiv_auto: false });
  checkTraffic(service, opened);
  await opened.context.close();
});
