// The header, the tab bar, the polling loop and the start of the page.

const TABS = ['bib', 'queue', 'ram', 'klang', 'setup'];
// The output, sound and setup tabs register in TAB_VIEWS (base.js).
const POLL_MS = 1000;
let askedLanguage = false;
let polling = null;
let pollAgain = false;

function setLanguage(lang) {
  if (lang !== 'de' && lang !== 'en') return;
  if (lang === S.lang) return;
  S.lang = lang;
  retranslate();
  queueShape = null;
  drawLibrary();
  if (S.tab === 'queue') drawQueue();
  else if (TAB_VIEWS[S.tab]) TAB_VIEWS[S.tab].open();
}

// One poll at a time; a poll asked for while one is under way runs right after it, so an
// action's result is never drawn from a status fetched before the action.
function poll() {
  if (polling) {
    pollAgain = true;
    return polling;
  }
  polling = pollOnce().finally(() => {
    polling = null;
    if (pollAgain) {
      pollAgain = false;
      poll();
    }
  });
  return polling;
}

async function pollOnce() {
  let status;
  try {
    status = await api('/api/status');
  } catch (e) {
    S.err = t('Keine Verbindung zum Quillmere: {0}', e.message);
    drawHeader();
    if (S.tab === 'queue' && !S.status) drawQueue();
    return;
  }
  S.err = '';
  if (status.lang) setLanguage(status.lang);
  // A service that has no language yet follows the first English browser that opens the page.
  if (status.lang_set === false && !askedLanguage) {
    askedLanguage = true;
    if (/^en/i.test(navigator.language || '')) {
      try {
        await api('/api/language', { path: 'en' });
        status = await api('/api/status');
        if (status.lang) setLanguage(status.lang);
      } catch (e) { /* the page stays in the service's language */ }
    }
  }
  // A new service version serves a new page: load it.
  if (S.ui && status.ui && status.ui !== S.ui) {
    location.reload();
    return;
  }
  if (!S.ui) S.ui = status.ui || '';
  S.status = status;
  drawHeader();
  if (S.tab === 'queue') drawQueue();
  else if (TAB_VIEWS[S.tab] && TAB_VIEWS[S.tab].poll) TAB_VIEWS[S.tab].poll();
}

function drawHeader() {
  const status = S.status;
  const problem = $('problem');
  let text = '';
  if (!status) text = S.err || t('verbinde …');
  else if (S.err) text = S.err;
  else if (status.problem) text = status.problem;
  else if (!status.output) text = t('noch kein Ziel eingestellt');
  problem.textContent = text;
  problem.hidden = !text;
  if (!status) return;
  document.title = (status.host ? status.host + ' · ' : '') + 'Quillmere';

  const disk = status.disk || {};
  const total = Number(disk.total) || 0;
  const used = Number(disk.used) || 0;
  $('ring').setAttribute('stroke-dasharray', (total ? Math.min(100, used / total * 100) : 0) + ' 100');
  $('pill-label').textContent = outputLabel(status.output);
  const narrow = window.matchMedia('(max-width: 600px)').matches;
  $('pill-text').textContent = narrow ? gb(used) + ' GB'
    : t('{0} von {1} GB', gb(used), total ? gb(total) : '–');

  const quiet = $('quiet');
  quiet.classList.toggle('on', !!status.quiet);
  quiet.setAttribute('aria-pressed', status.quiet ? 'true' : 'false');
  $('quiet-text').textContent = status.quiet ? t('Ruhemodus an') : t('Ruhemodus aus');
  quiet.title = $('quiet-text').textContent;
  const note = $('quiet-note');
  note.hidden = !status.quiet;
  note.textContent = status.quiet ? t('Ruhemodus: Es wird gehört. Neue Aufträge warten, ein laufender Modulator pausiert – jetzt wird nichts gerechnet.') : '';

  const open = (status.queue || []).filter((job) => job.state === 'wartet' || job.state === 'laeuft').length;
  const count = $('count');
  count.textContent = open ? String(open) : '';
  count.hidden = !open;
}

// The pill names the output: its drive letter ("R:"), else its last folder, else "Ziel".
function outputLabel(output) {
  if (!output) return t('Ziel');
  const drive = /^([A-Za-z]:)[\\/]?$/.exec(output);
  if (drive) return drive[1].toUpperCase();
  return lastComponent(output) || output;
}

// Switching tabs rewrites the address fragment without adding to the history; an address that
// names a library folder is kept as it stands, so a reload opens that folder again.
function showTab(tab, keepAddress) {
  if (!TABS.includes(tab)) tab = 'bib';
  S.tab = tab;
  for (const button of document.querySelectorAll('#tabs [data-tab]')) {
    button.setAttribute('aria-selected', button.dataset.tab === tab ? 'true' : 'false');
  }
  for (const name of TABS) $('tab-' + name).hidden = name !== tab;
  if (!keepAddress) history.replaceState(null, '', tab === 'bib' ? location.pathname + location.search : '#' + tab);
  if (tab === 'queue') {
    queueShape = null;
    drawQueue();
  } else if (TAB_VIEWS[tab]) {
    TAB_VIEWS[tab].open();
  }
}

async function toggleQuiet() {
  const on = !(S.status && S.status.quiet);
  try {
    await api('/api/quiet?on=' + (on ? '1' : '0'), {});
  } catch (e) {
    errorToast(e);
  }
  poll();
}

function readFragment() {
  let fragment = location.hash.slice(1);
  try { fragment = decodeURIComponent(fragment); } catch (e) { /* an odd fragment is read as it stands */ }
  if (fragment.startsWith('bib=')) return { tab: 'bib', folder: fragment.slice(4) };
  return { tab: TABS.includes(fragment) ? fragment : '', folder: '' };
}

async function start() {
  retranslate();
  initLibrary();
  for (const button of document.querySelectorAll('#tabs [data-tab]')) {
    button.addEventListener('click', () => showTab(button.dataset.tab));
  }
  $('pill').addEventListener('click', () => showTab('ram'));
  $('quiet').addEventListener('click', toggleQuiet);
  window.matchMedia('(max-width: 600px)').addEventListener('change', drawHeader);
  // "Like the system" follows the device's light or dark preference as it changes.
  window.matchMedia('(prefers-color-scheme: light)').addEventListener('change', applyTheme);
  drawHeader();

  // The settings with their table, the first status and the folder the address names are asked
  // for side by side; the folder is drawn once the others are in (its card names the target).
  const folder = readFragment().folder;
  const browsing = browseRequest(folder);
  browsing.catch(() => { /* openFolder shows the failure */ });
  const settings = loadSettings().catch(() => { /* the album card names no target then */ });
  await Promise.all([settings, poll()]);
  await followAddress(true, { folder, request: browsing });
  performance.mark('qm-ready');
  // An address typed or followed later (a bookmark of a folder) opens what it names.
  window.addEventListener('hashchange', () => followAddress(false));
  setInterval(poll, POLL_MS);
}

// "#{tab}" opens that tab, "#bib={folder}" the library at that folder; the library's folder is
// opened in any case. Without a tab, a service that still needs setting up opens the setup.
async function followAddress(starting, asked) {
  const wanted = readFragment();
  let tab = wanted.tab;
  if (!tab) tab = starting && S.status && S.status.setup_needed ? 'setup' : 'bib';
  showTab(tab, !!wanted.folder);
  await openFolder(wanted.folder, asked && asked.folder === wanted.folder ? asked.request : undefined);
}

function applyTheme() {
  const theme = stored('theme');
  const light = theme === 'light' || (theme === 'system' && window.matchMedia('(prefers-color-scheme: light)').matches);
  if (light) document.documentElement.setAttribute('data-theme', 'light');
  else document.documentElement.removeAttribute('data-theme');
}

start();
