// The queue as a listener uses it: adding from the library, the quiet button, job cards running
// to "fertig", hiding and clearing, the log, and cancelling a running job, without flicker.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, makeLibrary, startService, launchBrowser, openPage, until, statusPolls, shot, checkTraffic, useSettings, DESKTOP, PHONE, closeContexts } from './support.mjs';

afterEach(closeContexts);

const dir = tempDir('queue');
const lib = join(dir, 'Musik');
const out = join(dir, 'Ziel');
let service;
let browser;
let kurz;
let lang;

before(async () => {
  [kurz, lang] = makeLibrary(lib, [
    { folder: 'Kurz', cover: 'orange', tracks: ['Eins', 'Zwei', 'Drei'].map((title) => ({ title, artist: 'Band', album: 'Kurz' })) },
    { folder: 'Lang', embedded: 'purple', tracks: [{ title: 'Lang', artist: 'Band', album: 'Lang', seconds: 60 }] },
  ]);
  mkdirSync(out);
  service = await startService({ dir, libraries: [lib], output: out });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

const badges = (page) => page.$$eval('#tab-queue .job .badge', (nodes) => nodes.map((n) => n.textContent));
const titles = (page) => page.$$eval('#tab-queue .job .title', (nodes) => nodes.map((n) => n.textContent));

test('an album queued while quiet waits, then runs to "fertig"; finished jobs hide and clear', async () => {
  await useSettings(service, { format: 'flac', target: '2fs', bits: 24 });
  const opened = await openPage(browser, service, { path: '/#bib=' + encodeURIComponent(kurz) });
  const { page } = opened;
  await page.waitForSelector('#bib-card .album');

  // Quiet mode first, so that the jobs wait and can be looked at.
  assert.equal(await page.textContent('#quiet-text'), 'Ruhemodus aus');
  await page.click('#quiet');
  await page.waitForSelector('#quiet.on');
  assert.equal(await page.textContent('#quiet-text'), 'Ruhemodus an');
  assert.match(await page.textContent('#quiet-note'), /^Ruhemodus: Es wird gehört\./);

  await page.click('#bib-card .btn.primary');
  await until(page, () => document.querySelector('#toast:not([hidden])')?.textContent === '3 Stücke in der Warteschlange');
  await until(page, () => document.querySelector('#count:not([hidden])')?.textContent === '3');
  assert.equal(await page.locator('#bib-card .queued').count(), 4, 'the album and its three tracks read "in Liste"');

  // A fresh page does not know what was added; the service says what it passed over, and why.
  await page.reload();
  await page.waitForSelector('#bib-card .btn.primary');
  await page.click('#bib-card .btn.primary');
  await until(page, () => document.querySelector('#toast:not([hidden])')?.textContent ===
    'Nichts hinzugefügt · 3 übersprungen: wartet schon oder läuft gerade (3)');

  await page.click('#tabs [data-tab=queue]');
  assert.equal(new URL(page.url()).hash, '#queue');
  await page.waitForSelector('#tab-queue .job');
  assert.deepEqual(await titles(page), ['Drei', 'Zwei', 'Eins'], 'newest first');
  assert.deepEqual(await badges(page), ['wartet', 'wartet', 'wartet']);
  assert.equal(await page.textContent('#tab-queue .job .meta'), 'Band · Kurz · PCM 2fS · FLAC');
  assert.equal(await page.textContent('#tab-queue .job .when'), '0:01 Musik');

  await page.click('#quiet');
  await until(page, () => Array.from(document.querySelectorAll('#tab-queue .job .badge')).every((b) => b.textContent === 'fertig'));
  assert.ok(await page.isHidden('#quiet-note'));
  assert.ok(await page.isHidden('#count'));
  assert.deepEqual(await page.$$eval('#tab-queue .progress i', (bars) => bars.map((b) => b.style.width + ' ' + b.className)),
    ['100% done', '100% done', '100% done']);
  assert.deepEqual(readdirSync(join(out, 'Kurz')).filter((f) => f.endsWith('.flac')).sort(), ['01 Eins.flac', '02 Zwei.flac', '03 Drei.flac']);

  // The log unfolds and stays open while the tab redraws.
  await page.click('#tab-queue .log summary');
  await page.waitForSelector('#log-text', { state: 'visible' });
  assert.match(await page.textContent('#log-text'), /Eins/);
  await statusPolls(page);  // a poll or two redraw the tab
  assert.ok(await page.isVisible('#log-text'));

  await page.check('#hide-done');
  await until(page, () => document.querySelector('#tab-queue .empty')?.textContent === '3 erledigte Stücke ausgeblendet');
  await page.reload();
  await until(page, () => document.querySelector('#tab-queue .empty')?.textContent === '3 erledigte Stücke ausgeblendet');
  await page.uncheck('#hide-done');
  await page.waitForSelector('#tab-queue .job');

  await page.click('#tab-queue .job[data-id] .x');
  await until(page, () => document.querySelectorAll('#tab-queue .job').length === 2);
  await page.click('#tab-queue .qtools .btn >> text=Erledigte entfernen');
  await until(page, () => document.querySelector('#tab-queue .empty')?.textContent ===
    'Noch nichts in der Warteschlange. In der Bibliothek ein Album oder Stück antippen.');
  checkTraffic(service, opened);
  await opened.context.close();
});

test('a running job updates in place and is cancelled only after the confirmation', async () => {
  await useSettings(service, { format: 'dsf', dsd: 256 });
  const opened = await openPage(browser, service, { path: '/#bib=' + encodeURIComponent(lang) });
  const { page } = opened;
  await page.waitForSelector('#bib-card .album');
  await page.click('.track .add');
  await until(page, () => document.querySelector('#toast:not([hidden])')?.textContent === '1 Stück in der Warteschlange');
  await page.click('#tabs [data-tab=queue]');
  await until(page, () => document.querySelector('#tab-queue .job .badge')?.textContent === 'läuft');

  // The card and its parts are the same nodes while the bar moves on.
  await page.evaluate(() => {
    for (const node of document.querySelectorAll('#tab-queue .job, #tab-queue .job *')) node.qmSeen = true;
  });
  const widths = new Set();
  while (widths.size < 3) {
    widths.add(await until(page, (seen) => {
      const width = document.querySelector('#tab-queue .job .progress i').style.width;
      return width !== '0%' && !seen.includes(width) && width;
    }, [...widths]));
  }
  assert.ok(await page.evaluate(() => Array.from(document.querySelectorAll('#tab-queue .job, #tab-queue .job *')).every((n) => n.qmSeen)),
    'no card was rebuilt while only progress changed');
  assert.match(await page.textContent('#tab-queue .job .step'), / \d+ %$/);

  // Quiet mode pauses the modulator: the badge and the time line say so.
  await service.api('/api/quiet?on=1', {});
  await until(page, () => document.querySelector('#tab-queue .job .badge')?.textContent === 'pausiert');
  assert.equal(await page.textContent('#tab-queue .job .when'), 'pausiert');
  for (const [name, viewport, theme] of [['queue-desktop-dark', DESKTOP, ''], ['queue-phone-dark', PHONE, ''],
    ['queue-desktop-light', DESKTOP, 'light'], ['queue-phone-light', PHONE, 'light']]) {
    const view = await openPage(browser, service, { viewport, path: '/#queue', storage: { theme } });
    await view.page.waitForSelector('#tab-queue .job');
    await shot(view.page, name);
    await view.context.close();
  }

  const dialogs = [];
  let answer = false;
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    return answer ? dialog.accept() : dialog.dismiss();
  });
  await page.click('#tab-queue .job .btn >> text=Abbrechen');
  assert.deepEqual(dialogs, ['Dieses Stück abbrechen? Das bisher Gerechnete geht verloren.']);
  assert.equal(await page.textContent('#tab-queue .job .badge'), 'pausiert', 'dismissed: nothing happens');
  answer = true;
  await page.click('#tab-queue .job .btn >> text=Abbrechen');
  assert.equal(dialogs.length, 2);
  await until(page, () => !document.querySelector('#tab-queue .job'));
  const status = await service.api('/api/status');
  assert.deepEqual(status.queue, []);
  assert.ok(status.log.some((line) => /abgebrochen/.test(line)), status.log.join('\n'));
  assert.ok(!existsSync(join(out, 'Lang', '01 Lang.dsf')));
  assert.deepEqual(existsSync(join(out, 'Lang')) ? readdirSync(join(out, 'Lang')).filter((f) => f.endsWith('.part')) : [], []);
  await service.api('/api/quiet?on=0', {});
  checkTraffic(service, opened);
  await opened.context.close();
});
