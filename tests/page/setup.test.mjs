// The setup tab as a listener uses it: music folders through the picker and by typing, saving and
// what the service refuses, the target's state, language and appearance, and the RAM disk card
// creating, taking over and removing real tmpfs disks where the service may mount them.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { tempDir, makeLibrary, startService, launchBrowser, openPage, until, statusPolls, shot, checkTraffic, DESKTOP, PHONE, closeContexts } from './support.mjs';

afterEach(closeContexts);

const dir = tempDir('setup');
const lib = join(dir, 'Musik');
const more = join(dir, 'Sammlungen');
const out = join(dir, 'Ziel');
let service;
let browser;

before(async () => {
  makeLibrary(lib, [{ folder: 'Album', tracks: [{ title: 'Eins', artist: 'Band', album: 'Album' }] }]);
  makeLibrary(join(more, 'Zweite'), [{ folder: 'Platte', tracks: [{ title: 'Zwei', artist: 'Band', album: 'Platte' }] }]);
  mkdirSync(join(more, 'Dritte'));
  mkdirSync(out);
  service = await startService({ dir, libraries: [lib], output: out });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

const folderRows = (page) => page.$$eval('#setup-libs .folder', (rows) => rows.map((row) =>
  row.dataset.path + ' | ' + row.querySelector('.txt span + span').textContent));
const pickerHere = (page) => page.textContent('#setup-picker .picker-here');

async function openSetup(target, options) {
  const opened = await openPage(browser, target, { path: '/#setup', ...options });
  await opened.page.waitForSelector('#setup-libs');
  return opened;
}

test('music folders come in through the picker and by typing, are saved and appear in the library', async () => {
  const opened = await openSetup(service);
  const { page } = opened;
  assert.deepEqual(await folderRows(page), [lib + ' | erreichbar']);

  // The picker opens at the typed folder, goes down, up and down again, and adds what it shows.
  await page.fill('#setup-lib', more);
  await page.click('#setup-libs button >> text=Auswählen …');
  await page.waitForSelector('#setup-picker');
  assert.equal(await page.textContent('#setup-picker h3'), 'Musikordner auswählen');
  assert.equal(await pickerHere(page), more);
  assert.deepEqual(await page.$$eval('#setup-picker .picker-row', (rows) => rows.map((r) => r.textContent)), ['Dritte', 'Zweite']);
  await page.click(`#setup-picker .picker-row[data-path="${join(more, 'Zweite')}"]`);
  await until(page, (path) => document.querySelector('#setup-picker .picker-here').textContent === path, join(more, 'Zweite'));
  await page.click('#setup-picker button >> text=eine Ebene höher');
  await until(page, (path) => document.querySelector('#setup-picker .picker-here').textContent === path, more);
  await page.click(`#setup-picker .picker-row[data-path="${join(more, 'Dritte')}"]`);
  await until(page, () => /keine Unterordner/.test(document.querySelector('#setup-picker .picker-list').textContent));
  await page.click('#setup-picker button >> text=eine Ebene höher');
  await page.click(`#setup-picker .picker-row[data-path="${join(more, 'Zweite')}"]`);
  await until(page, (path) => document.querySelector('#setup-picker .picker-here').textContent === path, join(more, 'Zweite'));
  await page.click('#setup-picker button >> text=Diesen Ordner nehmen');
  await page.waitForSelector('#setup-picker', { state: 'detached' });

  // Typed with Enter; blanks around it go, an empty or repeated path is ignored.
  await page.fill('#setup-lib', '  ' + join(more, 'Dritte') + '  ');
  await page.press('#setup-lib', 'Enter');
  for (const again of ['   ', join(more, 'Dritte'), lib]) {
    await page.fill('#setup-lib', again);
    await page.press('#setup-lib', 'Enter');
  }
  assert.equal(await page.inputValue('#setup-lib'), '', 'the field is emptied after adding');
  assert.deepEqual(await folderRows(page), [
    lib + ' | erreichbar',
    join(more, 'Zweite') + ' | neu, wird beim Speichern geprüft',
    join(more, 'Dritte') + ' | neu, wird beim Speichern geprüft',
  ]);
  await page.click(`#setup-libs .folder[data-path="${join(more, 'Dritte')}"] button`);
  assert.equal(await page.locator('#setup-libs .folder').count(), 2);

  await page.click('#setup-save');
  await until(page, () => /Gespeichert/.test(document.querySelector('.setup-message')?.textContent || ''));
  assert.equal(await page.textContent('.setup-message'), 'Gespeichert. Die Bibliothek zeigt jetzt die neuen Ordner.');
  assert.deepEqual(await folderRows(page), [lib + ' | erreichbar', join(more, 'Zweite') + ' | erreichbar']);
  assert.deepEqual((await service.api('/api/setup')).libraries.map((entry) => entry.path), [lib, join(more, 'Zweite')]);

  await page.click('#tabs [data-tab=bib]');
  await until(page, (path) => !!document.querySelector(`#bib-body .row[data-path="${path}"]`), join(more, 'Zweite'));
  checkTraffic(service, opened);
});

test('the picker starts at the top level with the computer and a way to a network computer', async () => {
  const opened = await openSetup(service);
  const { page } = opened;
  await page.click('#setup-output button >> text=Auswählen …');
  await page.waitForSelector('#setup-picker');
  // The target field holds the current target, so the picker opens there; "Laufwerke" goes to the top.
  assert.equal(await pickerHere(page), out);
  await page.click('#setup-picker button >> text=Laufwerke');
  await until(page, () => /^Laufwerke und Ordner auf /.test(document.querySelector('#setup-picker .picker-here').textContent));
  assert.equal(await page.locator('#setup-picker button >> text=eine Ebene höher').count(), 0);
  assert.ok(await page.isDisabled('#setup-picker button >> text=Diesen Ordner nehmen'), 'the top level is no folder');
  assert.ok(await page.locator('#setup-picker .picker-row[data-path="/"]').count());
  assert.ok(await page.isVisible('#setup-picker .picker-network input'));
  // "/" is a folder and can be taken; the target field takes it, nothing is saved yet.
  await page.click('#setup-picker .picker-row[data-path="/"]');
  await until(page, () => document.querySelector('#setup-picker .picker-here').textContent === '/');
  assert.ok(!(await page.isDisabled('#setup-picker button >> text=Diesen Ordner nehmen')));
  await page.click('#setup-picker button >> text=Abbrechen');
  await page.waitForSelector('#setup-picker', { state: 'detached' });
  assert.equal(await page.inputValue('#setup-target'), out, 'cancelling leaves the field as it was');
  await page.click('#setup-archive button >> text=Auswählen …');
  await page.waitForSelector('#setup-picker');
  assert.equal(await page.textContent('#setup-picker h3'), 'Archiv auswählen');
  await page.click('#setup-picker button >> text=Laufwerke');
  await until(page, () => !!document.querySelector('#setup-picker .picker-row[data-path="/"]'));
  await page.click('#setup-picker .picker-row[data-path="/"]');
  await until(page, () => document.querySelector('#setup-picker .picker-here').textContent === '/');
  await page.click('#setup-picker button >> text=Diesen Ordner nehmen');
  assert.equal(await page.inputValue('#setup-archiv'), '/');
  assert.equal((await service.api('/api/setup')).archive.path, '', 'nothing is saved before "Speichern"');
  checkTraffic(service, opened);
});

test('an unreachable target is shown as such; saves the service refuses show its reason next to the button', async () => {
  const own = tempDir('setup-bad');
  const blocker = join(own, 'eine Datei');
  writeFileSync(blocker, 'kein Ordner');
  const missing = join(blocker, 'Ziel');
  const bad = await startService({ dir: own, setup: { libraries: [lib], output: missing } });
  try {
    const opened = await openSetup(bad);
    const { page } = opened;
    assert.equal(await page.textContent('#setup-output .setup-state'), missing + ' ist nicht erreichbar');
    assert.ok(await page.$eval('#setup-output .setup-state', (node) => node.classList.contains('error-text')));
    assert.equal(await page.textContent('#setup-ram .error-text'), `Das Ziel ${missing} fehlt, z. B. nach einem Neustart. Hier neu anlegen.`);

    const refused = [
      { name: 'no music folder', edit: async () => page.click(`#setup-libs .folder[data-path="${lib}"] button`),
        target: join(own, 'Ziel'), error: 'Fehler: mindestens einen Musikordner angeben' },
      { name: 'a target holding the music', edit: async () => { await page.fill('#setup-lib', lib); await page.press('#setup-lib', 'Enter'); },
        target: dir, error: /^Fehler: das Ziel .* enthält den Musikordner / },
      { name: 'a target below a file', edit: async () => {}, target: missing, error: /^Fehler: Ziel lässt sich nicht anlegen: / },
    ];
    for (const c of refused) {
      await c.edit();
      await page.fill('#setup-target', c.target);
      // The previous case's refusal stays on screen until this answer replaces it.
      const before = await page.evaluate(() => document.querySelector('.setup-message')?.textContent || '');
      await page.click('#setup-save');
      await until(page, (previous) => {
        const text = document.querySelector('.setup-message')?.textContent || '';
        return /Fehler/.test(text) && text !== previous;
      }, before);
      const message = await page.textContent('.setup-message');
      if (typeof c.error === 'string') assert.equal(message, c.error, c.name);
      else assert.match(message, c.error, c.name);
      assert.ok(await page.$eval('.setup-message', (node) => node.classList.contains('error-text')), c.name);
      assert.equal((await bad.api('/api/setup')).output.path, missing, c.name + ': nothing was saved');
    }

    await page.fill('#setup-target', join(own, 'Ziel'));
    await page.click('#setup-save');
    await until(page, () => /Gespeichert/.test(document.querySelector('.setup-message')?.textContent || ''));
    assert.match(await page.textContent('#setup-output .setup-state'),
      new RegExp('^' + join(own, 'Ziel') + ': \\d+,\\d von \\d+,\\d GB belegt, frei \\d+,\\d GB$'));
    assert.equal(await page.locator('#setup-ram .error-text').count(), 0, 'the target is there again');
    checkTraffic(bad, opened);
  } finally {
    await bad.stop();
  }
});

test('the language chips switch the service and reload the page in the new language', async () => {
  const own = tempDir('setup-lang');
  const fresh = await startService({ dir: own, libraries: [lib], output: join(own, 'Ziel'), setup: null });
  try {
    const opened = await openSetup(fresh);
    const { page } = opened;
    assert.equal(await page.textContent('#setup-libs h2'), 'Musikordner');
    await Promise.all([page.waitForEvent('load'), page.click('#tab-setup [role=radio] >> text=English')]);
    await page.waitForSelector('#setup-libs');
    assert.equal((await fresh.api('/api/status')).lang, 'en');
    assert.equal(await page.textContent('#setup-libs h2'), 'Music folders');
    assert.equal(await page.textContent('#tabs [data-tab=setup] span'), 'Setup');
    assert.equal(await page.textContent('#setup-libs .folder .good'), 'reachable');
    assert.equal(await page.getAttribute('#tab-setup [role=radio][aria-checked=true] >> nth=0', 'aria-checked'), 'true');
    assert.equal(await page.textContent('#tab-setup [role=radio][aria-checked=true] >> nth=0'), 'English');
    await Promise.all([page.waitForEvent('load'), page.click('#tab-setup [role=radio] >> text=Deutsch')]);
    await page.waitForSelector('#setup-libs');
    assert.equal(await page.textContent('#setup-libs h2'), 'Musikordner');
    assert.equal((await fresh.api('/api/status')).lang, 'de');
    checkTraffic(fresh, opened);
  } finally {
    await fresh.stop();
  }
});

test('the appearance applies at once and survives a reload', async () => {
  const opened = await openSetup(service);
  const { page } = opened;
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const dark = 'rgb(18, 20, 23)';
  const light = 'rgb(245, 245, 247)';
  assert.equal(await background(), dark, 'dark is the default');
  const cases = [
    { choice: 'Hell', scheme: 'dark', stored: 'light', colour: light },
    { choice: 'Wie das System', scheme: 'light', stored: 'system', colour: light },
    { choice: 'Wie das System', scheme: 'dark', stored: 'system', colour: dark },
    { choice: 'Dunkel', scheme: 'light', stored: '', colour: dark },
  ];
  for (const c of cases) {
    await page.emulateMedia({ colorScheme: c.scheme });
    await page.click(`#setup-theme [role=radio] >> text=${c.choice}`);
    assert.equal(await background(), c.colour, `${c.choice} with a ${c.scheme} device, at once`);
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), c.stored);
    await page.reload();
    await page.waitForSelector('#setup-theme');
    assert.equal(await background(), c.colour, `${c.choice} with a ${c.scheme} device, after a reload`);
    assert.equal(await page.textContent('#setup-theme [role=radio][aria-checked=true]'), c.choice);
  }
  // "Like the system" follows the device while the page is open.
  await page.click('#setup-theme [role=radio] >> text=Wie das System');
  await page.emulateMedia({ colorScheme: 'light' });
  await until(page, (colour) => getComputedStyle(document.body).backgroundColor === colour, light);
  checkTraffic(service, opened);
});

// The service answers as a Mac would: /api/setup, /api/ramdisk and /api/dirs are answered by the
// test, everything else by the real service.
const GIB = 1073741824;
function asMac(page, { target, disks, job = null }) {
  const setup = {
    libraries: [{ path: lib, ok: true }],
    output: target,
    archive: { path: '', ok: false, auto: false, disk: null },
    config: '/Users/hoerer/Library/Application Support/Quillmere/setup.json',
  };
  const ram = { platform: 'macos', tool: true, ram_total: 64 * GIB, ram_free: 40.5 * GIB, max_gb: 60, suggest_gb: 16, letters: [], disks, job };
  const dirs = (path) => {
    if (!path) return { path: '', parent: null, network: false, dirs: [{ name: 'Macintosh HD', path: '/' }, { name: 'NAS', path: '\\\\NAS' }] };
    if (path === '\\\\NAS') return { path, parent: '', dirs: [{ name: 'Music', path: '\\\\NAS\\Music' }] };
    return { path, parent: '\\\\NAS', dirs: [] };
  };
  const answer = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  return Promise.all([
    page.route('**/api/setup', (route) => answer(route, setup)),
    page.route('**/api/ramdisk', (route) => answer(route, ram)),
    page.route('**/api/dirs?*', (route) => answer(route, dirs(new URL(route.request().url()).searchParams.get('path')))),
  ]);
}

test('on a Mac the card advises for the Mac, brings a lost disk back under its name and knows the target disk', async () => {
  const free = { used: 1e9, total: 8e9, free: 7e9 };
  const cases = [
    { name: 'a RAM disk target lost in a restart',
      target: { path: '/Volumes/Music-RAM', ok: false, disk: null },
      disks: [{ path: '/Volumes/Other-RAM', size: 8 * GIB }],
      missing: true, field: 'Music-RAM', rows: ['/Volumes/Other-RAM 8 GB Entfernen'] },
    { name: 'a target on a disk, written in other case',
      target: { path: '/volumes/music-ram/Quillmere', ok: true, disk: free },
      disks: [{ path: '/Volumes/Music-RAM', size: 16 * GIB }, { path: '/Volumes/Music-RAM2', size: 2 * GIB }],
      missing: false, field: 'Quillmere-RAM', rows: ['/Volumes/Music-RAM 16 GB ist das Ziel', '/Volumes/Music-RAM2 2 GB Entfernen'] },
  ];
  for (const c of cases) {
    // The page is loaded again once the answers are in place, so that it starts with them.
    const { context, page, requests, errors } = await openPage(browser, service, { path: '/#setup' });
    await asMac(page, c);
    await page.reload();
    await page.waitForSelector('#setup-ram');
    const text = await page.textContent('#setup-ram');
    assert.match(text, /Auf dem Mac lohnt sich eine RAM-Disk nur/, c.name);
    assert.match(text, /Ohne Passwort, sie erscheint im Finder unter „Orte“/, c.name);
    assert.match(text, /: 64 GB, davon gerade frei 40,5 GB\. .* deshalb ist 16 GB vorgeschlagen\./, c.name);
    assert.equal(text.includes('Das Ziel /Volumes/Music-RAM fehlt'), c.missing, c.name);
    assert.equal(await page.inputValue('#ram-name'), c.field, c.name);
    assert.equal(await page.inputValue('#ram-size'), '16', c.name);
    assert.equal(await page.getAttribute('#ram-size', 'max'), '60', c.name);
    assert.deepEqual(await page.$$eval('#setup-ram .disk', (rows) => rows.map((row) =>
      [...row.querySelectorAll('.txt span, .good, button')].map((n) => n.textContent).join(' '))), c.rows, c.name);
    checkTraffic(service, { requests, errors });
    await context.close();
  }
});

test('the picker reaches a network computer: the typed host is tidied, a bare computer cannot be taken', async () => {
  const { context, page, requests, errors } = await openPage(browser, service, { path: '/#setup' });
  await asMac(page, { target: { path: out, ok: true, disk: null }, disks: [] });
  await page.reload();
  await page.waitForSelector('#setup-libs');
  await page.click('#setup-libs button >> text=Auswählen …');
  await page.waitForSelector('#setup-picker');
  assert.match(await page.textContent('#setup-picker'), /Netzwerkfreigaben erst im Finder verbinden/);
  assert.equal(await page.locator('#setup-picker .picker-network input').count(), 0, 'no host field where the service has no network');
  await page.click('#setup-picker .picker-row >> text=NAS');
  await until(page, () => document.querySelector('#setup-picker .picker-here').textContent === '\\\\NAS');
  assert.ok(await page.isDisabled('#setup-picker button >> text=Diesen Ordner nehmen'), 'a bare network computer');
  await page.click('#setup-picker .picker-row >> text=Music');
  await until(page, () => document.querySelector('#setup-picker .picker-here').textContent === '\\\\NAS\\Music');
  await page.click('#setup-picker button >> text=Diesen Ordner nehmen');
  assert.equal(await page.getAttribute('#setup-libs .folder >> nth=1', 'data-path'), '\\\\NAS\\Music');
  await context.close();
  checkTraffic(service, { requests, errors });

  // With the real service (which offers a host field): "nas/" and "//nas" both ask for "\\nas".
  for (const typed of ['nas/', '//nas\\']) {
    const opened = await openSetup(service);
    await opened.page.click('#setup-libs button >> text=Auswählen …');
    await opened.page.fill('#setup-picker .picker-network input', typed);
    const asked = opened.page.waitForRequest((request) => request.url().includes('/api/dirs?path=%5C'));
    await opened.page.press('#setup-picker .picker-network input', 'Enter');
    assert.equal(new URL((await asked).url()).searchParams.get('path'), '\\\\nas', typed);
    await until(opened.page, () => /^Fehler: /.test(document.querySelector('#toast').textContent));
    assert.ok(await opened.page.isVisible('#setup-picker'), 'a refused folder leaves the picker where it was');
    checkTraffic(service, opened);
    await opened.context.close();
  }
});

test('a setup the service cannot give replaces the tab by its reason; missing RAM disk facts only hide that card', async () => {
  const cases = [
    { refused: '**/api/setup', tab: 'Fehler: kaputt', card: false },
    { refused: '**/api/ramdisk', tab: null, card: false },
    { refused: null, tab: null, card: true },
  ];
  for (const c of cases) {
    const { context, page, requests, errors } = await openPage(browser, service, { path: '/#setup' });
    if (c.refused) {
      await page.route(c.refused, (route) => route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"kaputt"}' }));
    }
    await page.reload();
    await page.waitForSelector(c.tab ? '#tab-setup .error-text' : '#setup-save');
    if (c.tab) {
      assert.equal(await page.textContent('#tab-setup'), c.tab, String(c.refused));
      assert.equal(await page.locator('#setup-libs').count(), 0);
    } else {
      assert.equal(await page.locator('#setup-ram').count(), c.card ? 1 : 0, String(c.refused));
    }
    checkTraffic(service, { requests, errors });
    await context.close();
  }
});

test('where the service can quit, the quit card asks first and then says the service has ended', async () => {
  const { context, page, requests, errors } = await openPage(browser, service, { path: '/#setup' });
  // The service under test cannot quit; its status is answered as by one that can. Asked to
  // quit, it answers 404, which the page ignores as it ignores any failure of that request.
  await page.route('**/api/status', async (route) => {
    const answer = await route.fetch();
    const status = await answer.json();
    await route.fulfill({ response: answer, body: JSON.stringify({ ...status, can_quit: true }) });
  });
  await page.reload();
  await page.waitForSelector('#setup-quit');
  assert.match(await page.textContent('.setup-foot'), /^Gespeichert wird in .*setup\.json\.$/);
  assert.match(await page.textContent('#setup-quit'), /^Der Quillmere läuft im Hintergrund, ohne eigenes Fenster\./);
  let asked = '';
  page.once('dialog', (dialog) => { asked = dialog.message(); dialog.dismiss(); });
  await page.click('#setup-quit button');
  assert.equal(asked, 'Quillmere beenden? Laufende Aufträge werden abgebrochen.');
  assert.ok(!requests.some((url) => url.includes('/api/quit')), 'nothing is sent without the confirmation');
  page.once('dialog', (dialog) => dialog.accept());
  const quit = page.waitForRequest('**/api/quit');
  await page.click('#setup-quit button');
  assert.equal((await quit).method(), 'POST');
  await until(page, () => /beendet/.test(document.querySelector('#tab-setup').textContent));
  assert.equal(await page.textContent('#tab-setup'), 'Der Quillmere ist beendet. Zum Starten die App „Quillmere“ öffnen.');
  await statusPolls(page);  // a poll meanwhile does not bring the form back
  assert.equal(await page.locator('#setup-libs').count(), 0);
  checkTraffic(service, { requests, errors });
  await context.close();
});

// The mounts below `base`, read from the mount table (which writes a blank as "\040").
function mountsBelow(base) {
  return readFileSync('/proc/self/mountinfo', 'utf8').split('\n')
    .map((line) => (line.split(' ')[4] || '').replace(/\\([0-7]{3})/g, (whole, code) => String.fromCharCode(parseInt(code, 8))))
    .filter((point) => point.startsWith(base + '/'));
}

test('the RAM disk card creates a disk, makes it the target and removes another one', async (t) => {
  const own = tempDir('setup-ram');
  const base = join(own, 'ram');
  mkdirSync(base);
  const disks = await startService({ dir: own, libraries: [lib], output: join(own, 'Ziel'), args: ['--ramdisk-base', base] });
  try {
    const overview = await disks.api('/api/ramdisk');
    if (overview.platform !== 'linux' || !overview.tool) {
      t.skip(`the service may not mount file systems here (platform ${overview.platform}, tool ${overview.tool})`);
      return;
    }
    const opened = await openSetup(disks);
    const { page } = opened;
    await page.waitForSelector('#setup-ram');
    assert.match(await page.textContent('#setup-ram'), /Unter Linux ist eine RAM-Disk ein tmpfs/);
    assert.equal(await page.inputValue('#ram-size'), String(overview.suggest_gb));
    assert.equal(await page.getAttribute('#ram-size', 'min'), '1');
    assert.equal(await page.getAttribute('#ram-size', 'max'), String(overview.max_gb));
    assert.equal(await page.inputValue('#ram-name'), 'Quillmere-RAM');

    // Creates a disk through the form and waits for the job's outcome: its message, or the
    // refusal shown as "Fehler: …".
    const create = async (name) => {
      await page.fill('#ram-size', '1');
      await page.fill('#ram-name', name);
      await page.click('#ram-create');
      return until(page, (n) => {
        const failed = document.querySelector('#setup-ram .ram-job.error-text');
        if (failed) return failed.textContent;
        return (document.querySelector('#setup-ram .ram-job .good')?.textContent || '').includes(n) && 'ok';
      }, name);
    };
    const outcome = await create('QM Erste');
    if (outcome !== 'ok' && /einhängen|mount/i.test(outcome)) {
      t.skip('the system refuses the mount: ' + outcome);
      return;
    }
    assert.equal(outcome, 'ok');
    const first = join(base, 'QM Erste');
    assert.equal(await page.textContent('#setup-ram .ram-job .good'), `RAM-Disk ${first} mit 1 GB angelegt`);
    await page.click('#setup-ram button >> text=Als Ziel übernehmen');
    await until(page, () => /RAM-Disk ist jetzt das Ziel/.test(document.querySelector('.setup-message')?.textContent || ''));
    assert.equal((await disks.api('/api/setup')).output.path, first);
    assert.equal(await page.locator('#setup-ram button >> text=Als Ziel übernehmen').count(), 0);
    const row = (path) => `#setup-ram .disk[data-path="${path}"]`;
    assert.equal(await page.textContent(row(first) + ' .good'), 'ist das Ziel');
    assert.equal(await page.locator(row(first) + ' button').count(), 0, 'the target cannot be removed');
    assert.equal(await page.textContent(row(first) + ' .txt .muted'), '1 GB');

    assert.equal(await create('QM Zweite'), 'ok');
    const second = join(base, 'QM Zweite');
    await page.waitForSelector(row(second) + ' button');
    let asked = '';
    page.once('dialog', (dialog) => { asked = dialog.message(); dialog.accept(); });
    await page.click(row(second) + ' button');
    await until(page, (path) => !document.querySelector(`#setup-ram .disk[data-path="${path}"]`), second);
    assert.equal(asked, `RAM-Disk ${second} entfernen? Alles, was darauf liegt, ist danach weg.`);
    assert.match(await page.textContent('#setup-ram .ram-job .good'), /entfernt/);
    assert.deepEqual(mountsBelow(base), [first]);
    await shot(page, 'setup-ramdisk-desktop-dark');
    checkTraffic(disks, opened);
  } finally {
    // Whatever the test left mounted goes, also after a failure; only then is the folder removed.
    await disks.stop();
    const left = mountsBelow(base).reverse();
    for (const point of left) {
      try { execFileSync('umount', [point]); } catch (e) { console.log('could not unmount ' + point + ': ' + e.message); }
    }
    if (!mountsBelow(base).length) rmSync(own, { recursive: true, force: true });
  }
});

test('without the right to mount the card explains why and offers /dev/shm instead', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('only root can start the service with that right taken away');
    return;
  }
  const own = tempDir('setup-noram');
  const limited = await startService({ dir: own, libraries: [lib], output: join(own, 'Ziel'),
    wrap: ['setpriv', '--bounding-set', '-sys_admin', '--inh-caps', '-sys_admin'] });
  try {
    assert.equal((await limited.api('/api/ramdisk')).tool, false);
    const opened = await openSetup(limited);
    const { page } = opened;
    await page.waitForSelector('#setup-ram-tool');
    assert.match(await page.textContent('#setup-ram-tool'), /als root oder mit dem Recht CAP_SYS_ADMIN.*\/dev\/shm/);
    assert.equal(await page.locator('#ram-create').count(), 0, 'no form that could only fail');
    checkTraffic(limited, opened);
  } finally {
    await limited.stop();
  }
});

test('screenshots of the setup tab; no quit card where the service cannot quit', async () => {
  for (const [name, viewport, storage] of [
    ['setup-desktop-dark', DESKTOP, undefined],
    ['setup-phone-dark', PHONE, undefined],
    ['setup-desktop-light', DESKTOP, { theme: 'light' }],
    ['setup-phone-light', PHONE, { theme: 'light' }],
  ]) {
    const opened = await openSetup(service, { viewport, storage });
    const { page } = opened;
    assert.equal((await service.api('/api/status')).can_quit, false);
    assert.equal(await page.locator('#setup-quit').count(), 0);
    assert.match(await page.textContent('.setup-foot'), /^Gespeichert wird in .*setup\.json\. Die Angaben in „Quillmere starten\.bat“ gelten nur beim allerersten Start\.$/);
    await shot(page, name);
    await page.click('#setup-output button >> text=Auswählen …');
    await page.waitForSelector('#setup-picker');
    await page.$eval('#setup-picker', (card) => card.scrollIntoView({ block: 'start' }));
    await shot(page, name + '-picker');
    await page.$eval('#setup-archive', (card) => card.scrollIntoView({ block: 'start' }));
    await shot(page, name + '-lower');
    checkTraffic(service, opened);
    await opened.context.close();
  }
});
