// The sound tab: every choice posts the whole settings, with the rules FLAC needs applied first.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, startService, launchBrowser, openPage, until, shot, checkTraffic, DESKTOP, PHONE, closeContexts } from './support.mjs';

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
