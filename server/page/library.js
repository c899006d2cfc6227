// The library tab: search, folders (as a list or as cover tiles), the album card and its tracks.

const SEARCH_DELAY_MS = 250;
const AZ_FROM = 25;  // folders from which the A–Z bar is shown
let searchTimer = 0;
let searchSerial = 0;
let browseSerial = 0;

function initLibrary() {
  const box = $('search');
  box.addEventListener('input', () => {
    S.search = box.value;
    clearTimeout(searchTimer);
    searchTimer = setTimeout(runSearch, SEARCH_DELAY_MS);
  });
}

async function runSearch() {
  const text = S.search.trim();
  const serial = ++searchSerial;
  if (!text) {
    S.hits = null;
    drawLibrary();
    return;
  }
  try {
    const hits = await api('/api/search?q=' + enc(text));
    if (serial !== searchSerial) return;  // a newer search has been started meanwhile
    S.hits = hits;
  } catch (e) {
    if (serial !== searchSerial) return;
    S.hits = { hits: [], ready: true, error: e.message };
  }
  drawLibrary();
}

function clearSearch() {
  clearTimeout(searchTimer);
  searchSerial++;
  S.search = '';
  S.hits = null;
  $('search').value = '';
}

// Opens a library folder ("" = the list of music folders) and remembers where the user came from.
// `asked`, when given, is the browse request for `path` already under way.
async function openFolder(path, asked) {
  clearSearch();
  const serial = ++browseSerial;
  S.from = S.dir ? S.dir.path || '' : S.path;
  S.path = path;
  try {
    const dir = await (asked || browseRequest(path));
    if (serial !== browseSerial) return;
    S.dir = dir;
  } catch (e) {
    if (serial !== browseSerial) return;
    S.dir = { path, name: lastComponent(path), parent: null, dirs: [], tracks: [], error: e.message };
  }
  drawLibrary(true);
  performance.mark('qm-browse');
}

function lastComponent(path) {
  const parts = String(path || '').split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path || '');
}

function browseRequest(path) {
  return api('/api/browse?path=' + enc(path));
}

// A folder's letter for the A–Z bar: its first character without accents, "#" outside A–Z.
function letterOf(name) {
  const first = String(name || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').charAt(0).toUpperCase();
  return first >= 'A' && first <= 'Z' ? first : '#';
}

function drawLibrary(opened) {
  const body = $('bib-body');
  const card = $('bib-card');
  const section = $('tab-bib');
  body.replaceChildren();
  if (S.hits) {
    section.classList.remove('wide');
    drawHits(body);
    drawCard(card);
    return;
  }
  const dir = S.dir;
  if (!dir) return;
  const top = !dir.path;
  body.append(crumbs(dir));
  if (dir.error) {
    section.classList.remove('wide');
    body.append(el('div', { class: 'empty error-text', text: dir.error }));
    drawCard(card);
    return;
  }
  const dirs = dir.dirs || [];
  const tracks = dir.tracks || [];
  const switchable = !top && dirs.length > 1 && tracks.length === 0;
  const tiles = switchable && S.view === 'cover';
  section.classList.toggle('wide', tiles);
  if (switchable) {
    body.append(el('div', { class: 'tools' },
      el('span', { class: 'muted', text: t('{0} Ordner', dirs.length) }),
      radioGroup('seg', t('Ansicht'), [
        { value: 'cover', label: t('Cover') }, { value: 'list', label: t('Liste') }],
      S.view, (view) => { S.view = view; store('bibView', view); drawLibrary(true); })));
  }
  if (dirs.length >= AZ_FROM) body.append(azBar(dirs));
  if (dirs.length === 0 && tracks.length === 0) {
    body.append(el('div', { class: 'empty', text: t('Keine Unterordner.') }));
  } else if (tiles) {
    body.append(el('div', { class: 'grid' }, ...dirs.map((d) => folderTile(d))));
  } else if (dirs.length) {
    body.append(el('div', { class: 'rows' }, ...dirs.map((d) => folderRow(d, top))));
  }
  drawCard(card);
  if (opened) revealCameFrom(body);
}

// The row of the folder the user came from is marked and brought to the middle; otherwise the
// page starts at the top.
function revealCameFrom(body) {
  const came = body.querySelector('.came');
  if (came) came.scrollIntoView({ block: 'center' });
  else window.scrollTo(0, 0);
}

function crumbs(dir) {
  const line = el('nav', { class: 'crumbs', 'aria-label': t('Bibliothek') });
  if (!dir.path) {
    line.append(el('span', { class: 'here', text: t('Bibliothek') }));
    return line;
  }
  line.append(el('button', { type: 'button', text: t('Bibliothek'), onclick: () => openFolder('') }), '›');
  if (dir.parent) {
    line.append(el('button', { type: 'button', text: lastComponent(dir.parent), onclick: () => openFolder(dir.parent) }), '›');
  }
  line.append(el('span', { class: 'here', text: dir.name || lastComponent(dir.path) }));
  return line;
}

function azBar(dirs) {
  const present = new Set(dirs.map((d) => letterOf(d.name)));
  const bar = el('div', { class: 'az', role: 'navigation', 'aria-label': 'A–Z' });
  for (const letter of ['#', ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ']) {
    bar.append(el('button', {
      type: 'button', text: letter, disabled: !present.has(letter),
      onclick: () => {
        const target = document.querySelector('#bib-body [data-letter="' + letter + '"]');
        if (target) target.scrollIntoView({ block: 'start' });
      },
    }));
  }
  return bar;
}

function folderRow(d, top) {
  const row = el('button', {
    type: 'button', class: 'row' + (d.path === S.from ? ' came' : ''), 'data-path': d.path, 'data-letter': letterOf(d.name),
    onclick: () => openFolder(d.path),
  });
  row.append(top ? icon(HOUSE, 'house') : thumb(d.path, d.name, 't40'),
    el('span', { class: 'txt' }, el('span', { class: 'title', text: d.name })));
  return row;
}

function folderTile(d) {
  return el('button', {
    type: 'button', class: 'cell' + (d.path === S.from ? ' came' : ''), 'data-path': d.path, 'data-letter': letterOf(d.name),
    onclick: () => openFolder(d.path),
  }, thumb(d.path, d.name, 'tfull'), el('span', { class: 'label', text: d.name }));
}

function drawHits(body) {
  const found = S.hits;
  let line = t('{0} Treffer', (found.hits || []).length);
  if (found.ready === false) line += t(' · Suchverzeichnis wird noch vervollständigt …');
  body.append(el('p', { class: 'hits-line', text: line }));
  if (found.error) body.append(el('div', { class: 'empty error-text', text: found.error }));
  body.append(el('div', { class: 'rows' }, ...(found.hits || []).map((hit) => {
    const row = el('button', { type: 'button', class: 'row', 'data-path': hit.path, onclick: () => openFolder(hit.path) });
    row.append(thumb(hit.path, hit.name, 't40'), el('span', { class: 'txt' },
      el('span', { class: 'title', text: hit.name }), el('span', { class: 'sub', text: hit.path })));
    return row;
  })));
}

function isQueued(path) {
  return S.added.has(path) || (S.dir && S.added.has(S.dir.path));
}

// The right column: the welcome card at the top level, the album card for a folder of tracks,
// a hint otherwise.
function drawCard(card) {
  card.replaceChildren();
  const dir = S.dir;
  if (!dir) return;
  const target = targetText(S.settings);
  if (!dir.path) {
    const host = (S.status && S.status.host) || t('der Rechner');
    card.append(el('div', { class: 'card welcome' },
      el('h2', { text: t('Willkommen') }),
      el('p', { text: t('Links einen Musikordner öffnen oder oben suchen. Ein Album oder einzelne Stücke antippen, dann rechnet {0} sie mit den Einstellungen unter „Klang“ ins Ziel (am besten eine RAM-Disk). Der Player, z. B. Roon, spielt sie von dort.', host) }),
      el('p', { text: t('Ziel gerade: {0}', target) })));
    return;
  }
  const tracks = dir.tracks || [];
  if (!tracks.length) {
    card.append(el('div', { class: 'card muted', text: t('Ordner wählen – Stücke erscheinen hier, sobald ein Ordner Musikdateien enthält.') }));
    return;
  }
  const artists = new Set(tracks.map((x) => x.artist || ''));
  const albums = new Set(tracks.map((x) => x.album || ''));
  const mixed = artists.size > 1 || albums.size > 1;
  const artist = artists.size === 1 ? [...artists][0] : t('Verschiedene');
  const album = tracks[0].album || dir.name || lastComponent(dir.path);
  const first = tracks[0];
  const facts = [];
  if (first.rate) facts.push(khz(first.rate) + (first.bits ? ' · ' + first.bits + ' Bit' : ''));
  const total = tracks.reduce((sum, x) => sum + (isFinite(x.seconds) && x.seconds !== null ? x.seconds : 0), 0);
  facts.push(tracks.length + ' ' + t('Stücke'));
  facts.push(duration(total));
  const queued = S.added.has(dir.path);
  card.append(el('div', { class: 'card' },
    el('div', { class: 'album' },
      thumb(dir.path, album, 't150'),
      el('div', {},
        el('div', { class: 'artist', text: artist || t('Verschiedene') }),
        el('h2', { text: album }),
        el('div', { class: 'facts', text: facts.join(' · ') }),
        queued ? el('span', { class: 'queued', text: t('in Liste') })
          : el('button', { type: 'button', class: 'btn primary', text: t('Ganzes Album hochrechnen'), onclick: () => addPaths([dir.path]) }),
        el('div', { class: 'target' }, t('Ziel: {0}', target) + ' ',
          el('button', { type: 'button', class: 'link', text: t('ändern'), onclick: () => showTab('klang') })))),
    el('div', { class: 'tracks' }, ...tracks.map((x, i) => trackRow(x, i, mixed, artist)))));
}

function trackRow(x, index, mixed, albumArtist) {
  const title = el('span', { class: 'title', title: x.file }, x.title || x.file);
  if (x.artist && x.artist !== albumArtist) title.append(el('span', { class: 'who', text: ' – ' + x.artist }));
  return el('div', { class: 'track', 'data-path': x.path },
    el('span', { class: 'no', text: x.no || String(index + 1) }),
    mixed ? thumb(x.path, x.album || x.title || x.file, 't28') : null,
    el('span', { class: 'txt' }, title, mixed && x.album ? el('span', { class: 'sub', text: x.album }) : null),
    el('span', { class: 'len', text: duration(x.seconds) }),
    isQueued(x.path) ? el('span', { class: 'queued', text: t('in Liste') })
      : el('button', { type: 'button', class: 'add', title: t('Hochrechnen'), 'aria-label': t('Hochrechnen'), text: '+', onclick: () => addPaths([x.path]) }));
}

async function addPaths(paths) {
  try {
    const answer = await api('/api/queue', { paths });
    for (const path of paths) S.added.add(path);
    const added = Number(answer.added) || 0;
    const skipped = Number(answer.skipped) || 0;
    let text = added === 0 ? t('Nichts hinzugefügt')
      : added === 1 ? t('1 Stück in der Warteschlange') : t('{0} Stücke in der Warteschlange', added);
    // The service words each reason in the display language.
    const reasons = (answer.reasons || []).map((r) => `${r.reason} (${r.count})`).join(', ');
    if (skipped > 0) text += ' · ' + t('{0} übersprungen: {1}', skipped, reasons);
    toast(text);
  } catch (e) {
    errorToast(e);
  }
  drawLibrary();
  poll();
}
