// The output tab ("RAM-Disk"): what lies in the output folder and in the archive, a gauge of the
// space it takes, and the moves between the two.

const GAUGE_EVERY_MS = 2000;
// A folder whose volume holds more than three times as much other data (and over a gigabyte) is a
// shared drive: the gauge then shows the albums against the free space only.
const SHARED_OTHER_FACTOR = 3;
const SHARED_OTHER_BYTES = 1e9;
const OTHER_SEGMENT_SHARE = 0.01;  // an "other" segment only from 1 % of the volume
// Bytes per minute of music as the settings write it: DSF at DSD128 takes about 85 MB a minute;
// FLAC compresses upsampled 24-bit audio to about 70 % of the PCM size.
const DSF_BYTES_PER_MINUTE_AT_128 = 85e6;
const FLAC_SHARE = 0.7;

const out = { data: null, error: '', archive: null, fetched: 0, loading: false, again: false, drawnCopy: null };

TAB_VIEWS.ram = {
  open() {
    if (!out.data && !out.error) $('tab-ram').replaceChildren(el('div', { class: 'empty', text: t('lädt …') }));
    else drawOutput();
    refreshOutput(true);
  },
  // A copy that starts, advances or ends redraws the whole tab (its buttons depend on it);
  // otherwise only the gauge follows the folder, at most every 2 seconds.
  poll() {
    if (out.data && copyKey() !== out.drawnCopy) refreshOutput(true);
    else if (Date.now() - out.fetched >= GAUGE_EVERY_MS) refreshOutput(false);
  },
};

function copyKey() {
  const copy = S.status && S.status.kopie;
  return copy ? [copy.state, copy.done, copy.total, copy.text].join(':') : '';
}

// Fetches the output folder (and, for a whole redraw, the archive). A gauge refresh repaints only
// the gauge, so that buttons under the listener's finger stay where they are.
async function refreshOutput(whole) {
  if (out.loading) {
    // One refresh at a time; a whole redraw asked for meanwhile follows it.
    out.again = out.again || whole;
    return;
  }
  out.loading = true;
  out.fetched = Date.now();
  try {
    try {
      out.data = await api('/api/output');
      out.error = '';
    } catch (e) {
      out.data = null;
      out.error = e.message;
    }
    if (whole) {
      out.archive = null;
      if (S.status && S.status.archiv) {
        try { out.archive = await api('/api/archive'); } catch (e) { out.archive = null; }
      }
    }
  } finally {
    out.loading = false;
  }
  if (S.tab === 'ram') {
    if (whole || !$('gauge')) drawOutput();
    else drawGauge($('gauge'));
  }
  if (out.again) {
    out.again = false;
    refreshOutput(true);
  }
}

// Minutes of music the free space holds with the current settings, as text; empty when unknown.
// A rate name counts at the highest family's base, the larger files; a target that is no rate
// name counts as the default target.
function listeningTime(free, settings) {
  if (!settings || !S.table || !(free > 0)) return '';
  const rules = formatRules(settings.format);
  let perMinute;
  if (!rules.pcm) {
    perMinute = DSF_BYTES_PER_MINUTE_AT_128 * settings.dsd / 128;
  } else {
    const highest = familyBases()[familyBases().length - 1];
    const hz = (rateFactor(settings.target) || rateFactor(settingRow('target').default)) * highest;
    const bits = rules.bits.length > 1 ? settings.bits : rules.bits[0];
    perMinute = hz * bits * 2 / 8 * 60;
    if (settings.format === 'flac') perMinute *= FLAC_SHARE;
  }
  if (!(perMinute > 0)) return '';
  const minutes = Math.floor(free / perMinute);
  return minutes >= 120 ? t('etwa {0} Stunden', Math.round(minutes / 60)) : t('etwa {0} Minuten', minutes);
}

// The name of the folder that holds the running job's source: the album being computed.
function computingName() {
  const running = ((S.status && S.status.queue) || []).find((job) => job.state === 'laeuft');
  if (!running) return null;
  const parts = String(running.path || '').split(/[\\/]+/).filter(Boolean);
  return parts.length >= 2 ? parts[parts.length - 2] : null;
}

function drawGauge(box) {
  const disk = out.data.disk || {};
  const items = out.data.items || [];
  const total = Number(disk.total) || 0;
  const used = Number(disk.used) || 0;
  const free = Number(disk.free) || 0;
  const known = items.reduce((sum, item) => sum + (Number(item.size) || 0), 0);
  const other = Math.max(0, used - known);
  const shared = other > SHARED_OTHER_FACTOR * known && other > SHARED_OTHER_BYTES;
  const scale = shared ? known + free : total;
  const share = (bytes) => (scale > 0 ? Math.min(100, bytes / scale * 100) : 0);
  const computing = computingName();

  const bar = el('div', { class: 'gauge', role: 'img', 'aria-label': t('Belegung des Ausgabeordners (RAM-Disk)') });
  const legend = el('div', { class: 'legend' });
  for (const item of items) {
    const segment = el('i', { title: item.name + ' · ' + mb(Number(item.size) || 0), 'data-name': item.name });
    segment.style.width = share(Number(item.size) || 0) + '%';
    if (item.name === computing) {
      segment.className = 'computing';
    } else {
      segment.style.background = albumColour(item.path, item.name, () => { if ($('gauge')) drawGauge($('gauge')); });
    }
    bar.append(segment);
    const square = el('b');
    square.style.background = item.name === computing ? 'var(--amber)' : albumColour(item.path, item.name);
    legend.append(el('span', {}, square, item.name));
  }
  if (!shared && total > 0 && other > OTHER_SEGMENT_SHARE * total) {
    const segment = el('i', { class: 'other', title: t('Sonstiges') + ' · ' + mb(other) });
    segment.style.width = share(other) + '%';
    bar.append(segment);
    legend.append(el('span', {}, el('b', { class: 'other' }), t('Sonstiges')));
  }
  const albums = items.length === 1 ? t('1 Album') : t('{0} Alben', items.length);
  const amount = shared ? gb(known) + ' GB' : gb(used) + t(' von ') + gb(total) + ' GB';
  const time = listeningTime(free, S.settings);
  const right = t('frei') + ' ' + gb(free) + ' GB' + (time ? ', ' + t('Platz für ') + time : '');
  box.replaceChildren(bar,
    el('div', { class: 'caption' }, el('span', { text: albums + ' · ' + amount }), el('span', { class: 'muted', text: right })),
    legend);
}

function fileWords(count) {
  return count + (count === 1 ? t(' Datei') : t(' Dateien'));
}

function copyRunning() {
  return !!(S.status && S.status.kopie && S.status.kopie.state === 'laeuft');
}

function drawOutput() {
  const tab = $('tab-ram');
  if (out.error) {
    tab.replaceChildren(el('div', { class: 'empty error-text', text: out.error }));
    return;
  }
  if (!out.data) return;
  const status = S.status || {};
  out.drawnCopy = copyKey();
  const archive = !!status.archiv;
  const busy = copyRunning();
  const name = outputLabel(status.output);
  const gauge = el('div', { id: 'gauge' });
  drawGauge(gauge);
  const parts = [el('div', { class: 'card output-card' },
    el('h2', { class: 'card-title' }, t('Im Speicher') + ' ', el('span', { class: 'muted', title: status.output || '', text: name })),
    gauge,
    el('p', { class: 'muted small', text: t('Nach einem Neustart des Rechners ist eine RAM-Disk leer.') +
      (archive ? t(' Was im Archiv liegt, lädst Du unten mit einem Tipp zurück.') : t(' Mit einem Archiv (Einrichtung) lassen sich Alben dauerhaft speichern.')) }))];

  const copy = status.kopie;
  if (copy && copy.state === 'laeuft') {
    const pct = copy.total > 0 ? Math.floor(copy.done / copy.total * 100) : 0;
    parts.push(el('div', { class: 'note copy' }, el('div', { text: copy.text + ' … ' + pct + ' %' }),
      el('div', { class: 'progress' }, el('i', { style: 'width:' + pct + '%' }))));
  } else if (copy && copy.text) {
    parts.push(el('div', { class: 'card copy' + (copy.state === 'fehler' ? ' error-text' : ''), text: copy.text }));
  }

  const items = out.data.items || [];
  const list = el('div', { class: 'items' });
  if (!items.length) list.append(el('div', { class: 'empty', text: t('Die RAM-Disk ist leer.') }));
  for (const item of items) {
    const files = item.files || [];
    const what = item.dir
      ? fileWords(files.length) + ': ' + files.slice(0, 3).join(', ') + (files.length > 3 ? ' …' : '')
      : t('Datei');
    let save = null;
    if (archive) {
      if (item.archived === true) save = el('span', { class: 'badge done', text: t('im Archiv') });
      else save = el('button', { type: 'button', class: 'btn small', disabled: busy,
        text: item.archived === false ? t('Rest speichern') : t('Dauerhaft speichern'),
        onclick: () => outputAction('/api/archive/save', item.path) });
    }
    list.append(el('div', { class: 'card item', 'data-path': item.path },
      thumb(item.path, item.name, 't48'),
      el('div', { class: 'txt' }, el('div', { class: 'title', text: item.name }),
        el('div', { class: 'sub', text: what }), el('div', { class: 'sub', text: mb(Number(item.size) || 0) })),
      el('div', { class: 'actions' }, save,
        el('button', { type: 'button', class: 'btn small', text: t('Entfernen'), onclick: () => {
          if (confirm(t('„{0}“ von der RAM-Disk entfernen?', item.name))) outputAction('/api/output/delete', item.path);
        } }))));
  }
  parts.push(list);

  if (archive && out.archive) {
    const stored = out.archive.items || [];
    const section = el('section', { class: 'archive' }, el('h2', { class: 'section-title', text: t('Archiv') }));
    if (!stored.length) section.append(el('div', { class: 'empty', text: t('Im Archiv liegt noch nichts.') }));
    for (const item of stored) {
      section.append(el('div', { class: 'card item', 'data-path': item.path },
        thumb(item.path, item.name, 't48'),
        el('div', { class: 'txt' }, el('div', { class: 'title', text: item.name }),
          el('div', { class: 'sub', text: fileWords(Number(item.files) || 0) + ' · ' + mb(Number(item.size) || 0) })),
        el('div', { class: 'actions' }, item.on_ram
          ? el('span', { class: 'muted', text: t('liegt auf der RAM-Disk') })
          : el('button', { type: 'button', class: 'btn small', disabled: busy, text: t('Auf die RAM-Disk laden'),
            onclick: () => outputAction('/api/archive/load', item.path) }))));
    }
    parts.push(section);
  }
  tab.replaceChildren(...parts);
}

async function outputAction(url, path) {
  try {
    const answer = await api(url, { path });
    // A delete leaves what the service did not write and says so in the display language.
    if (answer.left > 0 && answer.message) toast(answer.message);
  } catch (e) {
    errorToast(e);
  }
  await poll();
  refreshOutput(true);
}
