// The sound tab: every choice posts the whole settings, with the rules FLAC needs applied first.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, startService, launchBrowser, openPage, until, shot, checkTraffic, useSettings, DESKTOP, PHONE, closeContexts } from './support.mjs';

afterEach(closeContexts);

const dir = tempDir('sound');
let service;
let browser;

before(async () => {
  mkdirSync(join(dir, 'lib'));
  mkdirSync(join(dir, 'out'));
  service = await startService({ dir, libraries: [join(dir, 'lib')], output: join(dir, 'out') });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
});

const chips = (page, group) => page.$$eval(`#tab-klang [role=radiogroup][aria-label="${group}"] [role=radio]`,
  (buttons) => buttons.map((b) => [b.textContent, b.title, b.getAttribute('aria-checked')]));

// Clicks an option (by its value) and waits until the service's answer has been drawn.
async function choose(page, group, value) {
  await page.evaluate(() => { document.querySelector('#tab-klang .sound').dataset.drawn = 'before'; });
  await page.click(`#tab-klang [role=radiogroup][aria-label="${group}"] [data-value="${value}"]`);
  await until(page, () => !document.querySelector('#tab-klang .sound').dataset.drawn);
  return service.api('/api/settings');
}

test('the chips and their rules: FLAC is 24 bit and never above 8fS', async () => {
  const opened = await openPage(browser, service, { path: '/#klang' });
  const { page } = opened;
  await page.waitForSelector('#tab-klang .sound');
  assert.deepEqual(await chips(page, 'DSD-Rate'), [
    ['DSD64', '2,8 / 3,1 MHz', 'false'], ['DSD128', '5,6 / 6,1 MHz', 'true'],
    ['DSD256', '11,3 / 12,3 MHz', 'false'], ['DSD512', '22,6 / 24,6 MHz', 'false']]);
  assert.equal(await page.textContent('#tab-klang .readonly'), '7. Ordnung · H∞ 1,45');
  assert.equal(await page.locator('#tab-klang [aria-label="Bittiefe"]').count(), 0);
  await shot(page, 'sound-desktop-dark');

  // Each step: the group, the option, and what the service then stores.
  const steps = [
    ['Ausgabe', 'wav', { format: 'wav', bits: 24, target: '8fs' }],
    ['Bittiefe', '32', { format: 'wav', bits: 32 }],
    ['PCM-Zielrate', '16fs', { format: 'wav', bits: 32, target: '16fs' }],
    // FLAC cannot hold 16fS: the choice stores WAV, at 24 bit like every new format but WAV.
    ['Ausgabe', 'flac', { format: 'wav', bits: 24, target: '16fs' }],
    ['PCM-Zielrate', '8fs', { format: 'wav', target: '8fs' }],
    ['Bittiefe', '32', { format: 'wav', bits: 32 }],
    ['Ausgabe', 'flac', { format: 'flac', bits: 24, target: '8fs' }],
    ['Ratenfamilie', '48k', { family: '48k' }],
    ['Rekonstruktionsfilter', 'steep', { filter: 'steep' }],
    ['Pegel', '-6', { gain: '-6' }],
    ['Noise Shaping (ab 8fS)', 'false', { noise_shaping: false }],
    ['Dither', 'false', { dither: false }],
    ['Album am Stück (gapless)', 'true', { gapless: true }],
  ];
  for (const [group, value, expected] of steps) {
    const stored = await choose(page, group, value);
    for (const [key, want] of Object.entries(expected)) assert.equal(stored[key], want, `${group} → ${value}: ${key}`);
  }
  assert.deepEqual(await chips(page, 'PCM-Zielrate'), [
    ['2fS · 88,2…', '88,2 / 96 kHz', 'false'], ['4fS · 176,4…', '176,4 / 192 kHz', 'false'],
    ['8fS · 352,8…', '352,8 / 384 kHz', 'true'], ['16fS · 705,6…', '705,6 / 768 kHz', 'false'],
    ['32fS · 1,41…', '1,41 / 1,54 MHz', 'false']]);
  assert.equal(await page.locator('#tab-klang [aria-label="Bittiefe"]').count(), 0, 'FLAC has no choice of depth');

  // The arrow keys move within a group and choose.
  await page.focus('#tab-klang [aria-label="Ratenfamilie"] [aria-checked=true]');
  await page.keyboard.press('ArrowRight');
  await until(page, () => document.querySelector('#tab-klang [aria-label="Ratenfamilie"] [aria-checked=true]')?.textContent === 'wie die Quelle');
  assert.equal((await service.api('/api/settings')).family, 'auto');

  // The album card of the library names the new target.
  await page.click('#tabs [data-tab=bib]');
  assert.match(await page.textContent('#bib-card'), /Ziel gerade: PCM 8fS · FLAC$/);
  checkTraffic(service, opened);
  await opened.context.close();
});

const optionLabels = (page, group) => page.$$eval(`#tab-klang [role=radiogroup][aria-label="${group}"] [role=radio]`,
  (buttons) => buttons.map((b) => (b.querySelector('.opt') || b).textContent));

// Opens the sound tab once the service holds `settings`, with the settings table served as
// `table` changes it (the service's own when it is not given).
async function openSound(settings, table, viewport = DESKTOP) {
  await useSettings(service, settings);
  const opened = await openPage(browser, service, { path: '/#klang', viewport });
  if (table) {
    const served = table(await service.api('/api/settings/table'));
    await opened.page.route('**/api/settings/table', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(served) }));
    await opened.page.reload();
  }
  await opened.page.waitForSelector('#tab-klang .sound');
  return opened;
}

test('the choices, their words and order and the target text come from the served table', async () => {
  const opened = await openSound({ format: 'wav', bits: 32, target: '16fs', family: '48k' });
  const { page } = opened;
  assert.deepEqual(await optionLabels(page, 'Ausgabe'), ['DSD (DSF)', 'PCM als FLAC (bis 384 kHz, 24 Bit)', 'PCM als WAV (24 oder 32 Bit)']);
  assert.deepEqual(await chips(page, 'Ratenfamilie'), [
    ['wie die Quelle', '', 'false'], ['immer 44,1er', '', 'false'], ['immer 48er', '', 'true']]);
  assert.deepEqual(await chips(page, 'Bittiefe'), [['24 Bit', '', 'false'], ['32 Bit', '', 'true']]);
  assert.deepEqual(await optionLabels(page, 'Rekonstruktionsfilter'), ['Nyquist (Standard)', 'Steil', 'Sanft (apodisierend)', 'Ideal (Sinc)']);
  await page.click('#tabs [data-tab=bib]');
  assert.match(await page.textContent('#bib-card'), /Ziel gerade: PCM 16fS · WAV 32 Bit, 48er-Familie$/);
  checkTraffic(service, opened);
  await opened.context.close();

  await service.api('/api/language', { path: 'en' });
  try {
    const english = await openSound({ format: 'wav', bits: 24, target: '2fs', family: '44k1' });
    await until(english.page, () => document.documentElement.lang === 'en');
    assert.deepEqual((await chips(english.page, 'Rate family')).map((chip) => chip[0]), ['like the source', 'always 44.1', 'always 48']);
    assert.deepEqual((await chips(english.page, 'Bit depth')).map((chip) => chip[0]), ['24 bit', '32 bit']);
    await english.page.click('#tabs [data-tab=bib]');
    assert.match(await english.page.textContent('#bib-card'), /Current target: PCM 2fS · WAV 24 bit, 44.1 family$/);
    await english.context.close();
  } finally {
    await service.api('/api/language', { path: 'de' });
  }
});

// A table other than the service's shows that the tab holds no copy of its facts: FLAC stops at
// 300 kHz, WAV writes 24 bits only, DSD has two rates and the target a name more.
test('the tab follows the table it is served: rates, depths and the FLAC limit', async () => {
  const opened = await openSound({ format: 'dsf', dsd: 64, target: '8fs', family: 'auto', bits: 24 }, (table) => {
    const row = (key) => table.settings.find((r) => r.key === key);
    const format = (value) => row('format').values.find((v) => v.value === value);
    format('flac').max_rate_hz = 300000;
    format('wav').bits = [24];
    row('dsd').allowed = [64, 256];
    row('target').values.push({ value: '64fs', factor: 64 });
    return table;
  });
  const { page } = opened;
  assert.deepEqual(await chips(page, 'DSD-Rate'), [['DSD64', '2,8 / 3,1 MHz', 'true'], ['DSD256', '11,3 / 12,3 MHz', 'false']]);

  const steps = [
    // 8fS is 352,8 kHz, above this table's FLAC limit: the choice stores WAV.
    ['Ausgabe', 'flac', { format: 'wav', bits: 24, target: '8fs' }],
    ['PCM-Zielrate', '4fs', { format: 'wav', target: '4fs' }],
    ['Ausgabe', 'flac', { format: 'flac', bits: 24, target: '4fs' }],
    ['PCM-Zielrate', '8fs', { format: 'wav', bits: 24, target: '8fs' }],
  ];
  for (const [group, value, expected] of steps) {
    const stored = await choose(page, group, value);
    for (const [key, want] of Object.entries(expected)) assert.equal(stored[key], want, `${group} → ${value}: ${key}`);
  }
  assert.equal(await page.locator('#tab-klang [aria-label="Bittiefe"]').count(), 0, 'WAV of this table has no choice of depth');
  assert.deepEqual((await chips(page, 'PCM-Zielrate')).slice(-2), [
    ['32fS · 1,41…', '1,41 / 1,54 MHz', 'false'], ['64fS · 2,82…', '2,82 / 3,07 MHz', 'false']]);
  await shot(page, 'sound-served-table');
  checkTraffic(service, opened);
  await opened.context.close();
});

test('a refused choice toasts and shows the old state again; English numbers have points', async () => {
  const opened = await openPage(browser, service, { path: '/#klang', viewport: PHONE });
  const { page } = opened;
  await page.waitForSelector('#tab-klang .sound');
  const before = await service.api('/api/settings');
  await page.route('**/api/settings', (route) => (route.request().method() === 'POST'
    ? route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"nicht gespeichert"}' })
    : route.continue()));
  await page.click('#tab-klang [aria-label="Pegel"] [data-value="none"]');
  await until(page, () => document.querySelector('#toast:not([hidden])')?.textContent === 'Fehler: nicht gespeichert');
  assert.equal(await page.textContent('#tab-klang [aria-label="Pegel"] [aria-checked=true]'), before.gain === '-6' ? '−6 dB' : 'Auto (nur absenken)');
  assert.deepEqual(await service.api('/api/settings'), before);
  await page.unroute('**/api/settings');
  await shot(page, 'sound-phone-dark');

  await service.api('/api/language', { path: 'en' });
  try {
    await page.reload();
    await page.waitForSelector('#tab-klang .sound');
    await until(page, () => document.documentElement.lang === 'en');
    const rates = await chips(page, 'PCM target rate');
    assert.deepEqual(rates[0], ['2fS · 88.2…', '88.2 / 96 kHz', 'false']);
  } finally {
    await service.api('/api/language', { path: 'de' });
  }
  await opened.context.close();

  for (const [name, viewport] of [['sound-desktop-light', DESKTOP], ['sound-phone-light', PHONE]]) {
    const view = await openPage(browser, service, { path: '/#klang', viewport, storage: { theme: 'light' } });
    await view.page.waitForSelector('#tab-klang .sound');
    await shot(view.page, name);
    await view.context.close();
  }
});
