// The library tab as a listener uses it: browsing, views, the A–Z bar, search, album cards,
// covers and letter tiles, in German and English, in a real browser against the real service.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, makeLibrary, picture, startService, launchBrowser, openPage, until, shot, checkTraffic, DESKTOP, PHONE, closeContexts } from './support.mjs';

afterEach(closeContexts);

const dir = tempDir('library');
const lib = join(dir, 'Musik');
const big = join(dir, 'Gross');
let service;
let browser;

// 25 names whose letters cover accents ("Élan" is E), digits and other signs ("#").
const names25 = ['Abba', 'Ärzte', 'Beatles', 'Björk', 'Cure', 'Dylan', 'Élan', 'Eno', 'Fauré', 'Gould', 'Holst', 'Ives',
  'Jarrett', 'Kraftwerk', 'Liszt', 'Mahler', 'Nono', 'Oasis', 'Pärt', 'Queen', 'Ravel', 'Satie', 'Tallis', '1999', '(Live)'];

before(async () => {
  makeLibrary(lib, [
    { folder: 'Alpha Artist/First Album', cover: 'red',
      tracks: [1, 2, 3].map((no) => ({ title: `Song ${no}`, artist: 'Alpha Artist', album: 'First Album' })) },
    { folder: 'Alpha Artist/Second Album', embedded: 'blue',
      tracks: [{ title: 'Only', artist: 'Alpha Artist', album: 'Second Album' }] },
    { folder: 'Compilation', tracks: [
      { title: 'Eins', artist: 'Erste Band', album: 'Sampler A' },
      { title: 'Zwei', artist: 'Zweite Band', album: 'Sampler B' }] },
  ]);
  for (const name of names25) mkdirSync(join(lib, 'Viele', name), { recursive: true });
  for (const name of names25.slice(0, 24)) mkdirSync(join(lib, 'Fast viele', name), { recursive: true });
  // 200 albums of one track each with a cover file, for the first load.
  const [first] = makeLibrary(big, [{ folder: 'Album 000', cover: 'teal', tracks: [{ title: 'Track', artist: 'X', album: 'Album 000' }] }]);
  for (let i = 1; i < 200; i++) {
    const folder = join(big, 'Album ' + String(i).padStart(3, '0'));
    mkdirSync(folder);
    copyFileSync(join(first, '01 Track.flac'), join(folder, '01 Track.flac'));
    copyFileSync(join(first, 'cover.jpg'), join(folder, 'cover.jpg'));
  }
  picture(join(dir, 'unused.jpg'), 'white');  // ffmpeg works before the service starts
  mkdirSync(join(dir, 'out'));
  service = await startService({ dir, libraries: [lib, big], output: join(dir, 'out') });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

const rowNames = (page) => page.$$eval('#bib-body .rows .title', (nodes) => nodes.map((n) => n.textContent));
const tileNames = (page) => page.$$eval('#bib-body .grid .label', (nodes) => nodes.map((n) => n.textContent));

test('browsing to an album and back marks the folder the listener came from', async () => {
  const opened = await openPage(browser, service);
  const { page } = opened;
  await page.waitForSelector('#bib-body .rows .row');
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  assert.equal(await page.textContent('#bib-card h2'), 'Willkommen');
  assert.match(await page.textContent('#bib-card'), /Ziel gerade: DSD128 als DSF/);
  assert.deepEqual(await rowNames(page), [lib, big]);
  assert.equal(await page.locator('#bib-body .row svg.house').count(), 2, 'music folders show a house');

  await page.click(`#bib-body .row[data-path="${lib}"]`);
  await page.waitForSelector('#bib-body .grid .cell');
  assert.deepEqual(await tileNames(page), ['Alpha Artist', 'Compilation', 'Fast viele', 'Viele']);
  assert.equal(await page.textContent('#bib-body .tools .muted'), '4 Ordner');
  await page.click('#bib-body .cell >> text=Alpha Artist');
  await page.click('#bib-body .cell >> text=First Album');
  await page.waitForSelector('#bib-card .album');
  assert.equal(await page.textContent('#bib-body .crumbs'), `Bibliothek›Alpha Artist›First Album`);
  assert.equal(await page.textContent('#bib-card .artist'), 'Alpha Artist');
  assert.equal(await page.textContent('#bib-card h2'), 'First Album');
  assert.equal(await page.textContent('#bib-card .facts'), '44,1 kHz · 16 Bit · 3 Stücke · 0:03');
  assert.equal(await page.textContent('#bib-card .target'), 'Ziel: DSD128 als DSF ändern');
  assert.deepEqual(await page.$$eval('.track', (rows) => rows.map((r) => r.querySelector('.no').textContent + ' ' +
    r.querySelector('.title').textContent + ' ' + r.querySelector('.len').textContent)),
  ['1 Song 1 0:01', '2 Song 2 0:01', '3 Song 3 0:01']);
  assert.equal(await page.locator('.track .thumb').count(), 0, 'one album by one artist: no covers per track');
  assert.equal(await page.getAttribute('.track .title', 'title'), '01 Song 1.flac');
  await shot(page, 'library-desktop-dark');

  await page.click('#bib-body .crumbs button >> text=Alpha Artist');
  await page.waitForSelector('#bib-body .cell.came');
  assert.equal(await page.getAttribute('#bib-body .cell.came', 'data-path'), join(lib, 'Alpha Artist/First Album'));
  // Up to the top level from "Alpha Artist": the list does not hold it, so nothing is marked.
  await page.click('#bib-body .crumbs button >> text=Bibliothek');
  await page.waitForSelector('#bib-card .welcome');
  assert.equal(await page.locator('#bib-body .came').count(), 0);
  await page.click(`#bib-body .row[data-path="${lib}"]`);
  await page.waitForSelector('#bib-body .grid .cell');
  await page.click('#bib-body .crumbs button >> text=Bibliothek');
  await page.waitForSelector('#bib-body .row.came');
  assert.equal(await page.getAttribute('#bib-body .row.came', 'data-path'), lib);
  // "ändern" leads to the sound tab.
  await page.click(`#bib-body .row[data-path="${lib}"]`);
  await page.click('#bib-body .cell >> text=Alpha Artist');
  await page.click('#bib-body .cell >> text=First Album');
  await page.click('#bib-card .target .link');
  assert.equal(new URL(page.url()).hash, '#klang');
  assert.ok(await page.isVisible('#tab-klang'));
  checkTraffic(service, opened);
  await opened.context.close();
});

test('the folder view switches between covers and a list and is remembered', async () => {
  const opened = await openPage(browser, service, { path: '/#bib=' + encodeURIComponent(join(lib, 'Alpha Artist')) });
  const { page } = opened;
  await page.waitForSelector('#bib-body .grid .cell');
  await page.click('#bib-body [role=radio] >> text=Liste');
  await page.waitForSelector('#bib-body .rows .row');
  assert.equal(await page.locator('#bib-body .grid').count(), 0);
  assert.deepEqual(await rowNames(page), ['First Album', 'Second Album']);
  await page.reload();
  await page.waitForSelector('#bib-body .rows .row');
  assert.equal(await page.getAttribute('#bib-body [role=radio][aria-checked=true]', 'aria-checked'), 'true');
  assert.equal(await page.textContent('#bib-body [role=radio][aria-checked=true]'), 'Liste');
  // The arrow keys move within the radio group and choose.
  await page.focus('#bib-body [role=radio][aria-checked=true]');
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('#bib-body .grid .cell');
  assert.equal(await page.evaluate(() => localStorage.getItem('bibView')), 'cover');
  checkTraffic(service, opened);
  await opened.context.close();
});

test('the A–Z bar appears above 24 folders and jumps to a letter', async () => {
  const opened = await openPage(browser, service, { path: '/#bib=' + encodeURIComponent(join(lib, 'Fast viele')), storage: { bibView: 'list' } });
  const { page } = opened;
  await page.waitForSelector('#bib-body .rows .row');
  assert.equal(await page.locator('.az').count(), 0, '24 folders: no bar');

  await page.goto(service.url + '/#bib=' + encodeURIComponent(join(lib, 'Viele')));
  await page.waitForSelector('#bib-body .az');
  const letters = await page.$$eval('.az button', (buttons) => buttons.map((b) => b.textContent + (b.disabled ? '-' : '+')).join(' '));
  assert.equal(letters, '#+ A+ B+ C+ D+ E+ F+ G+ H+ I+ J+ K+ L+ M+ N+ O+ P+ Q+ R+ S+ T+ U- V- W- X- Y- Z-');
  assert.equal(await page.getAttribute('#bib-body [data-path$="/Élan"]', 'data-letter'), 'E');
  await page.click('.az button >> text=R');
  await until(page, () => {
    const row = document.querySelector('#bib-body [data-letter="R"]').getBoundingClientRect();
    const bar = document.querySelector('.az').getBoundingClientRect();
    return scrollY > 0 && row.top >= bar.bottom - 1 && row.bottom <= innerHeight;
  });
  // Empty folders have no cover: their tiles show the first letter.
  await page.click('#bib-body [role=radio] >> text=Cover');
  await until(page, () => document.querySelectorAll('#bib-body .grid .tile').length >= 5);
  const tile = await page.textContent('#bib-body .cell[data-path$="/Élan"] .tile, #bib-body .cell[data-path$="/Ärzte"] .tile');
  assert.ok(tile === 'É' || tile === 'Ä', tile);
  // An empty folder, and one the service cannot browse.
  await page.click('#bib-body .cell[data-path$="/Abba"]');
  await until(page, () => document.querySelector('#bib-body .empty')?.textContent === 'Keine Unterordner.');
  assert.equal(await page.textContent('#bib-card'), 'Ordner wählen – Stücke erscheinen hier, sobald ein Ordner Musikdateien enthält.');
  await page.goto(service.url + '/#bib=' + encodeURIComponent(dir));
  await until(page, () => document.querySelector('#bib-body .error-text')?.textContent === 'Pfad liegt außerhalb der freigegebenen Ordner');
  checkTraffic(service, opened);
  await opened.context.close();
});

test('search shows hits, the note while the index grows, and opens a hit', async () => {
  const opened = await openPage(browser, service);
  const { page } = opened;
  await page.waitForSelector('#bib-body .rows .row');
  await page.fill('#search', 'album');
  await page.waitForSelector('#bib-body .hits-line');
  const line = await page.textContent('#bib-body .hits-line');
  const hits = await rowNames(page);
  assert.ok(hits.includes('First Album') && hits.includes('Second Album'), hits.join());
  assert.equal(line, `${hits.length} Treffer`);

  // While the service is still completing its index it says so; the page passes that on.
  await page.route(/\/api\/search\?/, async (route) => {
    const answer = await route.fetch();
    route.fulfill({ response: answer, json: { ...(await answer.json()), ready: false } });
  });
  await page.fill('#search', 'first');
  await until(page, () => /vervollständigt/.test(document.querySelector("#bib-body .hits-line")?.textContent));
  assert.equal(await page.textContent('#bib-body .hits-line'), '1 Treffer · Suchverzeichnis wird noch vervollständigt …');
  await page.unroute(/\/api\/search\?/);
  await page.click('#bib-body .row >> text=First Album');
  await page.waitForSelector('#bib-card .album');
  assert.equal(await page.inputValue('#search'), '');
  await page.fill('#search', 'nothing like this');
  await until(page, () => document.querySelector('#bib-body .hits-line')?.textContent === '0 Treffer');
  await page.fill('#search', '');
  await page.waitForSelector('#bib-body .crumbs');
  checkTraffic(service, opened);
  await opened.context.close();
});

test('tracks by several artists show "Verschiedene" and a cover per track', async () => {
  const opened = await openPage(browser, service, { path: '/#bib=' + encodeURIComponent(join(lib, 'Compilation')) });
  const { page } = opened;
  await page.waitForSelector('#bib-card .album');
  assert.equal(await page.textContent('#bib-card .artist'), 'Verschiedene');
  assert.equal(await page.textContent('#bib-card h2'), 'Sampler A');
  assert.equal(await page.locator('.track .t28').count(), 2);
  assert.deepEqual(await page.$$eval('.track .txt', (rows) => rows.map((r) => r.textContent)),
    ['Eins – Erste BandSampler A', 'Zwei – Zweite BandSampler B']);
  // Without any picture the folder's cover fails and becomes the album's letter.
  await until(page, () => document.querySelector('#bib-card .album .tile')?.textContent === 'S');
  checkTraffic(service, opened);
  await opened.context.close();
});

test('in English the texts, numbers and target follow', async () => {
  await service.api('/api/language', { path: 'en' });
  try {
    const opened = await openPage(browser, service, { path: '/#bib=' + encodeURIComponent(join(lib, 'Alpha Artist/First Album')) });
    const { page } = opened;
    await page.waitForSelector('#bib-card .album');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.textContent('#tabs [data-tab=bib] [data-de]'), 'Library');
    assert.equal(await page.getAttribute('#search', 'placeholder'), 'Album, artist, folder …');
    assert.equal(await page.textContent('#bib-card .facts'), '44.1 kHz · 16 Bit · 3 tracks · 0:03');
    assert.equal(await page.textContent('#bib-card .btn'), 'Upsample whole album');
    assert.equal(await page.textContent('#bib-card .target'), 'Target: DSD128 as DSF change');
    await page.click('#bib-body .crumbs button >> text=Library');
    await page.waitForSelector('#bib-card .welcome');
    assert.match(await page.textContent('#bib-card .welcome'), /computes them with the settings under “Sound”/);
    checkTraffic(service, opened);
    await opened.context.close();
  } finally {
    await service.api('/api/language', { path: 'de' });
  }
});

test('screenshots of the library, phone and light', async () => {
  const album = '/#bib=' + encodeURIComponent(join(lib, 'Alpha Artist/First Album'));
  for (const [name, viewport, theme, path] of [
    ['library-phone-dark', PHONE, '', album],
    ['library-desktop-light', DESKTOP, 'light', album],
    ['library-phone-light', PHONE, 'light', album],
    ['library-covers-desktop-dark', DESKTOP, '', '/#bib=' + encodeURIComponent(big)],
  ]) {
    const opened = await openPage(browser, service, { viewport, path, storage: { theme } });
    await opened.page.waitForSelector('#bib-card .album, #bib-body .grid');
    await until(opened.page, () => Array.from(document.images)
      .filter((i) => i.getBoundingClientRect().top < innerHeight).every((i) => i.complete));
    await shot(opened.page, name);
    checkTraffic(service, opened);
    await opened.context.close();
  }
});

test('a first load with 200 albums', async () => {
  const opened = await openPage(browser, service, { path: '/#bib=' + encodeURIComponent(big) });
  const { page } = opened;
  await page.waitForSelector('#bib-body .grid .cell');
  assert.equal(await page.locator('#bib-body .grid .cell').count(), 200);
  const ms = await until(page, () => performance.getEntriesByName('qm-ready')[0]?.startTime);
  // Reported, not judged: timings belong to the benchmarks.
  console.log(`first load with 200 albums: ${ms.toFixed(0)} ms (document, status, settings, first browse)`);
  checkTraffic(service, opened);
  await opened.context.close();
});
