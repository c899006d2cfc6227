// The page around the tabs: the language a fresh service adopts from the browser, the reload on a
// new page version, the theme before the first paint, the header's problem line and the phone
// layout.
import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, startService, launchBrowser, openPage, until, statusPolls, checkTraffic, BUILD, DESKTOP, PHONE, closeContexts } from './support.mjs';

afterEach(closeContexts);

const browserReady = launchBrowser();
after(async () => (await browserReady).close());

// A fresh service: a library, an output, and no language chosen yet.
async function freshService(name) {
  const dir = tempDir(name);
  mkdirSync(join(dir, 'lib'));
  mkdirSync(join(dir, 'out'));
  return startService({ dir, libraries: [join(dir, 'lib')], output: join(dir, 'out') });
}

test('the document is one self-contained text', () => {
  const page = readFileSync(join(BUILD, 'page', 'page.html'), 'utf8');
  const bytes = statSync(join(BUILD, 'page', 'page.html')).size;
  console.log(`page document: ${bytes} bytes`);
  assert.ok(bytes <= 200 * 1024, `${bytes} bytes`);
  assert.doesNotMatch(page, /<(script|img|link|iframe)[^>]+(src|href)="(?!data:)/i, 'no external files');
  assert.doesNotMatch(page, /@import|url\((?!data:)/i, 'no external style sheets or fonts');
});

test('every text of the page has its English entry, and every entry is used', () => {
  const folder = join(process.cwd(), '..', '..', 'server', 'page');
  const scripts = readdirSync(folder).filter((f) => f.endsWith('.js') && f !== 'texts.js')
    .map((f) => readFileSync(join(folder, f), 'utf8')).join('\n');
  const html = readFileSync(join(folder, 'index.html'), 'utf8');
  const EN = new Function(readFileSync(join(folder, 'texts.js'), 'utf8') + '; return EN;')();
  const texts = new Set();
  // t('…') with a literal text; texts built at run time are checked in the browser tests.
  for (const [, literal] of scripts.matchAll(/\bt\(\s*('(?:[^'\\]|\\.)*')/g)) texts.add(new Function('return ' + literal)());
  for (const [, text] of html.matchAll(/data-de(?:-title|-placeholder)?="([^"]*)"/g)) texts.add(text);
  assert.deepEqual([...texts].filter((text) => !Object.prototype.hasOwnProperty.call(EN, text)), [], 'without English');
  assert.deepEqual(Object.keys(EN).filter((text) => !texts.has(text)), [], 'English for texts no longer used');
});

test('a browser set to English switches a fresh service to English once; a German one leaves it', async () => {
  const browser = await browserReady;
  for (const [locale, expected] of [['de-DE', 'de'], ['en-GB', 'en']]) {
    const service = await freshService('lang-' + locale);
    try {
      const opened = await openPage(browser, service, { locale });
      const { page } = opened;
      await until(page, (lang) => document.documentElement.lang === lang && document.querySelector('#bib-card h2'), expected);
      assert.equal(await page.textContent('#bib-card h2'), expected === 'en' ? 'Welcome' : 'Willkommen');
      const status = await service.api('/api/status');
      assert.equal(status.lang, expected, locale);
      assert.equal(status.lang_set, expected === 'en', locale);
      const asked = () => opened.requests.filter((url) => url.endsWith('/api/language')).length;
      assert.equal(asked(), expected === 'en' ? 1 : 0, locale);
      // Once the service has a language, a reload asks no more.
      await page.reload();
      await page.waitForSelector('#bib-card h2');
      await statusPolls(page);
      assert.equal(asked(), expected === 'en' ? 1 : 0, locale);
      checkTraffic(service, opened);
      await opened.context.close();
    } finally {
      await service.stop();
    }
  }
});

test('a new page version reloads the page; a lost service is named in the header', async () => {
  const browser = await browserReady;
  const service = await freshService('stamp');
  try {
    const opened = await openPage(browser, service);
    const { page } = opened;
    await page.waitForSelector('#bib-card h2');
    assert.equal(await page.title(), (await service.api('/api/status')).host + ' · Quillmere');
    assert.ok(await page.isHidden('#problem'));
    await page.evaluate(() => { window.qmBeforeReload = true; });
    // The service answers with another build stamp, as a new version would.
    await page.route('**/api/status', async (route) => {
      const answer = await route.fetch();
      route.fulfill({ response: answer, json: { ...(await answer.json()), ui: 'another page' } });
    });
    await page.waitForFunction(() => !window.qmBeforeReload, null, { timeout: 10000 });
    await page.unroute('**/api/status');
    await page.waitForSelector('#bib-card h2');

    await service.stop();
    await until(page, () => /^Keine Verbindung zum Quillmere: /.test(document.getElementById('problem').textContent));
    assert.ok(await page.isVisible('#problem'));
    await opened.context.close();
  } finally {
    await service.stop();
  }
});

test('without a target the header says so and the setup tab opens', async () => {
  const browser = await browserReady;
  const dir = tempDir('no-target');
  mkdirSync(join(dir, 'lib'));
  const service = await startService({ dir, libraries: [join(dir, 'lib')] });
  try {
    const opened = await openPage(browser, service);
    const { page } = opened;
    await until(page, () => document.getElementById('problem').textContent === 'noch kein Ziel eingestellt');
    await until(page, () => location.hash === '#setup' && !document.getElementById('tab-setup').hidden);
    assert.equal(await page.textContent('#pill-label'), 'Ziel');
    assert.equal(await page.textContent('#pill-text'), '0,0 von – GB');
    checkTraffic(service, opened);
    await opened.context.close();
  } finally {
    await service.stop();
  }
});

test('the stored light theme is applied before the first paint; the phone has its tab bar at the bottom', async () => {
  const browser = await browserReady;
  const service = await freshService('theme');
  try {
    for (const [theme, scheme, expected] of [['light', 'dark', 'rgb(245, 245, 247)'], ['', 'light', 'rgb(18, 20, 23)'],
      ['system', 'light', 'rgb(245, 245, 247)'], ['system', 'dark', 'rgb(18, 20, 23)']]) {
      const context = await browser.newContext({ viewport: PHONE, colorScheme: scheme });
      // The colour of the page at the moment its body first exists, before anything below the
      // head has run or been painted.
      await context.addInitScript((stored) => {
        localStorage.setItem('theme', stored);
        new MutationObserver((changes, observer) => {
          if (!document.body) return;
          window.qmFirstBackground = getComputedStyle(document.documentElement).backgroundColor;
          observer.disconnect();
        }).observe(document, { childList: true, subtree: true });
      }, theme);
      const page = await context.newPage();
      await page.goto(service.url + '/');
      await page.waitForSelector('#bib-card h2');
      const label = `theme "${theme}" with a ${scheme} system`;
      assert.equal(await page.evaluate(() => window.qmFirstBackground), expected, label);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), expected, label);
      const bar = await page.locator('#tabs').boundingBox();
      assert.equal(Math.round(bar.y + bar.height), PHONE.height, 'the tab bar sits at the bottom');
      assert.equal(bar.width, PHONE.width);
      const fields = await page.$$eval('#tabs [data-tab]', (tabs) => tabs.map((t) => Math.round(t.getBoundingClientRect().width)));
      assert.equal(new Set(fields).size, 1, `five equal fields: ${fields}`);
      assert.ok(await page.isHidden('.name'), 'the product name is hidden on a phone');
      for (const box of await page.$$eval('button:not([hidden]), input', (nodes) => nodes
        .filter((n) => n.offsetParent !== null && !n.closest('.az'))
        .map((n) => [n.id || n.className || n.textContent, n.getBoundingClientRect().height]))) {
        assert.ok(box[1] >= 44, `touch target ${box[0]} is ${box[1]} px high`);
      }
      await context.close();
    }
    // On a desktop the tabs sit under the header.
    const opened = await openPage(browser, service, { viewport: DESKTOP });
    const bar = await opened.page.locator('#tabs').boundingBox();
    assert.ok(bar.y < 150, `tab bar at ${bar.y}`);
    await opened.context.close();
  } finally {
    await service.stop();
  }
});
