// What the page tests share: a library made with real tools, the real service on a port the
// system chose, and Debian's chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const SERVER = process.env.QUILLMERE_SERVER_BINARY || 'build/quillmere-server';
export const BUILD = process.env.QUILLMERE_BUILD_DIR || 'build';
export const SHOTS = join(BUILD, 'screenshots');

export function tempDir(name) {
  return mkdtempSync(join(tmpdir(), 'qm-page-' + name + '-'));
}

const run = (program, args) => execFileSync(program, args, { stdio: ['ignore', 'ignore', 'pipe'] });

// One short tone per length, made once per library and copied: sox is the slow part.
function tone(dir, seconds) {
  const file = join(dir, `.tone-${seconds}.flac`);
  run('sox', ['-n', '-r', '44100', '-b', '16', '-c', '2', file, 'synth', String(seconds), 'pinknoise', 'vol', '0.3']);
  return file;
}

// A picture in the given colour, as the files a music folder holds ("cover.jpg").
export function picture(file, colour) {
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${colour}:s=64x64`, '-frames:v', '1', file]);
}

// Makes albums: [{folder, tracks: [{title, artist, album, no, seconds}], cover: colour|null,
// embedded: colour|null}] below root. Returns the paths of the album folders.
export function makeLibrary(root, albums) {
  mkdirSync(root, { recursive: true });
  const tones = new Map();
  const folders = [];
  for (const album of albums) {
    const folder = join(root, album.folder);
    mkdirSync(folder, { recursive: true });
    folders.push(folder);
    let embedded = null;
    if (album.embedded) {
      embedded = join(root, `.embedded-${album.embedded}.jpg`);
      picture(embedded, album.embedded);
    }
    album.tracks.forEach((track, index) => {
      const seconds = track.seconds || 1;
      if (!tones.has(seconds)) tones.set(seconds, tone(root, seconds));
      const no = track.no || index + 1;
      const file = join(folder, `${String(no).padStart(2, '0')} ${track.title}.flac`);
      copyFileSync(tones.get(seconds), file);
      const tags = [`--set-tag=TITLE=${track.title}`, `--set-tag=TRACKNUMBER=${no}`];
      if (track.artist) tags.push(`--set-tag=ARTIST=${track.artist}`);
      if (track.album) tags.push(`--set-tag=ALBUM=${track.album}`);
      if (embedded) tags.push(`--import-picture-from=3||||${embedded}`);
      run('metaflac', [...tags, file]);
    });
    if (album.cover) picture(join(folder, 'cover.jpg'), album.cover);
  }
  for (const file of tones.values()) rmSync(file);
  return folders;
}

// How long the service may take to print its banner: generous, as the two cores are shared with
// builds and other tests.
const START_MS = 30000;

// The address the service's banner names once it listens ("… läuft auf http://127.0.0.1:41234/ …"),
// read from its standard output as it comes; rejected when the service ends first.
function bannerAddress(child, output) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error('the service printed no banner:\n' + output())), START_MS);
    child.stdout.on('data', function watch(chunk) {
      seen += chunk;
      const found = /http:\/\/(127\.0\.0\.1:\d+)\//.exec(seen);
      if (!found) return;
      clearTimeout(timer);
      child.stdout.off('data', watch);
      resolve(`http://${found[1]}`);
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error('the service ended at once:\n' + output()));
    });
  });
}

// Starts quillmere-server with its own setup file; a setup written beforehand (language, sound
// settings) is used as it stands. `args` are further service options (--ramdisk-base …), and
// `wrap` a program with its options that starts the service (to run it with fewer rights).
export async function startService({ libraries, output, dir, setup, args: extra = [], wrap = [] }) {
  const config = join(dir, 'setup.json');
  if (setup) writeFileSync(config, JSON.stringify(setup));
  // Port 0: the system picks a free port while the service binds, and the banner names it.
  const args = ['--config', config, '--bind', '127.0.0.1', '--port', '0'];
  for (const library of libraries || []) args.push('--library', library);
  if (output) args.push('--output', output);
  args.push(...extra);
  const command = wrap.length ? [...wrap, SERVER, ...args] : [SERVER, ...args];
  const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  // The banner comes once the service listens: from then on connections wait in its backlog.
  const url = await bannerAddress(child, () => log);
  return {
    url,
    config,
    log: () => log,
    async api(path, body) {
      const answer = await fetch(url + path, body === undefined ? {} : {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      return answer.json();
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    },
  };
}

// Debian's chromium, headless, without any of its own network traffic (the machine's network is
// closed, and the tests check that the page alone speaks, and only to the service).
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

// Contexts a failed test left open are closed after it, so that their connections do not count
// against the next test's (the service allows a peer only so many at once).
const openContexts = new Set();
export async function closeContexts() {
  for (const context of [...openContexts]) await context.close();
}

// A fresh browser context (its own storage) and page that records every request and every error.
export async function openPage(browser, service, { viewport = DESKTOP, locale = 'de-DE', colorScheme = 'dark', path = '/', storage } = {}) {
  const context = await browser.newContext({ viewport, locale, colorScheme, deviceScaleFactor: 1 });
  openContexts.add(context);
  context.on('close', () => openContexts.delete(context));
  if (storage) {
    await context.addInitScript((values) => {
      if (sessionStorage.getItem('qm-seeded')) return;
      sessionStorage.setItem('qm-seeded', '1');
      for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
    }, storage);
  }
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (request) => requests.push(request.url()));
  page.on('pageerror', (error) => errors.push('page error: ' + error.message));
  page.on('console', (message) => {
    // A cover the service does not have answers 404 by design, a folder it refuses 400, and the
    // browser reports every such load on the console: that is the page working, not an error of
    // its script.
    if (message.type() === 'error' && !/Failed to load resource: the server responded with a status of 40[04]/.test(message.text())) {
      errors.push('console: ' + message.text());
    }
  });
  await page.goto(service.url + path);
  return { context, page, requests, errors };
}

// Waits until the page has polled the service's status `count` more times, answered or not. The
// page polls once its previous poll is handled, so after two the first one has been drawn: the
// event to wait for where a test shows that a poll changes nothing.
export async function statusPolls(page, count = 2) {
  for (let i = 0; i < count; i++) {
    await new Promise((resolve) => {
      const ended = (request) => {
        if (new URL(request.url()).pathname !== '/api/status') return;
        page.off('requestfinished', ended);
        page.off('requestfailed', ended);
        resolve();
      };
      page.on('requestfinished', ended);
      page.on('requestfailed', ended);
    });
  }
}

// Waits until fn (run in the page) returns something truthy, and returns it.
export async function until(page, fn, arg, timeout = 20000) {
  const handle = await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  return handle.jsonValue();
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name + '.png') });
}

// Only what the page may ask for, only from the service, and a console free of errors.
const allowed = ['/', '/index.html', '/api/status', '/api/settings', '/api/settings/table', '/api/browse', '/api/search', '/api/cover',
  '/api/queue', '/api/queue/remove', '/api/queue/clear', '/api/quiet', '/api/language',
  '/api/output', '/api/output/delete', '/api/archive', '/api/archive/save', '/api/archive/load',
  '/api/setup', '/api/dirs', '/api/ramdisk', '/api/ramdisk/remove', '/api/quit'];
export function checkTraffic(service, { requests, errors }) {
  for (const url of requests) {
    const u = new URL(url);
    assert.equal(u.origin, service.url, `a request left the service: ${url}`);
    assert.ok(allowed.includes(u.pathname), `a request the page should not make: ${url}`);
  }
  assert.deepEqual(errors, []);
}

// The sound settings with some fields changed, as the sound tab would post them.
export async function useSettings(service, changes) {
  const current = await service.api('/api/settings');
  return service.api('/api/settings', { ...current, ...changes });
}
