// The setup tab ("Einrichtung"): music folders, target, archive, language, appearance, RAM disks.
// The tab keeps an editable copy of the setup; nothing reaches the service before "Speichern",
// except the language, the RAM disk actions and quitting, which act at once.

const RAMDISK_WATCH_MS = 2000;
const SETUP_GIB = 1073741824;

const SU = {
  saved: null,       // the last /api/setup answer
  ram: null,         // the last /api/ramdisk answer; null hides the RAM disk card
  libraries: [],     // the edited copy …
  output: '',
  archiv: '',
  auto: false,
  typed: '',         // the music folder being typed
  picker: null,      // { kind: 'lib' | 'output' | 'archiv', dir: /api/dirs answer }
  message: '',
  failed: false,
  size: '',          // the RAM disk form, kept across redraws of the card
  name: '',
  serial: 0,
  dirsSerial: 0,
  watching: false,
  quit: false,
  canQuit: false,
};

function takeSetup(saved) {
  SU.saved = saved;
  SU.libraries = (saved.libraries || []).map((entry) => entry.path);
  SU.output = (saved.output && saved.output.path) || '';
  SU.archiv = (saved.archive && saved.archive.path) || '';
  SU.auto = !!(saved.archive && saved.archive.auto);
}

async function openSetup() {
  if (SU.quit) {
    drawSetupQuit();
    return;
  }
  const serial = ++SU.serial;
  SU.picker = null;
  SU.message = '';
  $('tab-setup').replaceChildren(el('div', { class: 'setup' }, el('div', { class: 'card muted', text: t('lädt …') })));
  const [setup, ram] = await Promise.allSettled([api('/api/setup'), api('/api/ramdisk')]);
  if (serial !== SU.serial || S.tab !== 'setup') return;
  if (setup.status === 'rejected') {
    $('tab-setup').replaceChildren(el('div', { class: 'setup' },
      el('div', { class: 'card error-text', text: t('Fehler: {0}', setup.reason.message) })));
    return;
  }
  takeSetup(setup.value);
  takeRam(ram.status === 'fulfilled' ? ram.value : null, true);
  drawSetup();
  watchRam();
}

function takeRam(ram, fresh) {
  SU.ram = ram;
  if (!ram) return;
  if (fresh || !SU.size) SU.size = String(ram.suggest_gb || 1);
  if (fresh || !SU.name) SU.name = suggestedName(ram);
}

// A missing target "/Volumes/{name}" is most likely a RAM disk lost in a restart: the same name
// brings it back where the setup expects it.
function suggestedName(ram) {
  const target = SU.saved && SU.saved.output;
  if (ram.platform === 'macos' && target && target.path && !target.ok) {
    const match = /^\/Volumes\/([^/]+)\/?$/.exec(target.path);
    if (match) return match[1];
  }
  return 'Quillmere-RAM';
}

// ---- Drawing ----

function drawSetup() {
  const tab = $('tab-setup');
  const box = el('div', { class: 'setup' },
    withPicker('lib', librariesCard()),
    withPicker('output', targetCard()),
    SU.ram ? ramCard() : null,
    withPicker('archiv', archiveCard()),
    languageCard(),
    appearanceCard(),
    setupSaveCard(),
    el('p', { class: 'setup-foot muted', text: setupFootText() }),
    S.status && S.status.can_quit ? setupQuitCard() : null);
  SU.canQuit = !!(S.status && S.status.can_quit);
  tab.replaceChildren(box);
}

// A picker opens directly under the card whose field it fills.
function withPicker(kind, card) {
  if (!SU.picker || SU.picker.kind !== kind) return card;
  const group = document.createDocumentFragment();
  group.append(card, pickerCard());
  return group;
}

function setupHeading(text) {
  return el('h2', { text });
}

function setupStateLine(ok, text) {
  return el('p', { class: 'setup-state ' + (ok ? 'good' : 'error-text'), text });
}

function librariesCard() {
  const known = new Map(((SU.saved && SU.saved.libraries) || []).map((entry) => [entry.path, entry.ok]));
  const rows = el('div', { class: 'folders' });
  for (const path of SU.libraries) {
    let state = el('span', { class: 'muted', text: t('neu, wird beim Speichern geprüft') });
    if (known.has(path)) {
      state = known.get(path) ? el('span', { class: 'good', text: t('erreichbar') })
        : el('span', { class: 'error-text', text: t('nicht erreichbar') });
    }
    rows.append(el('div', { class: 'folder', 'data-path': path },
      el('div', { class: 'txt' }, el('span', { class: 'path', text: path }), state),
      el('button', { type: 'button', class: 'btn small', text: t('Entfernen'), onclick: () => {
        SU.libraries = SU.libraries.filter((entry) => entry !== path);
        drawSetup();
      } })));
  }
  if (!SU.libraries.length) rows.append(el('p', { class: 'muted', text: t('Noch kein Musikordner.') }));
  const field = el('input', {
    class: 'field', id: 'setup-lib', type: 'text', autocomplete: 'off', spellcheck: 'false', value: SU.typed,
    placeholder: t('Pfad, z. B. D:\\Musik, \\\\192.168.10.10\\Music oder /Volumes/Music'),
    'aria-label': t('Musikordner'),
    oninput: (event) => { SU.typed = event.target.value; },
    onkeydown: (event) => { if (event.key === 'Enter') { event.preventDefault(); addLibrary(SU.typed); } },
  });
  return el('section', { class: 'card', id: 'setup-libs' },
    setupHeading(t('Musikordner')),
    el('p', { class: 'muted', text: t('Aus diesen Ordnern wird hochgerechnet. Sie erscheinen in der Bibliothek, gelesen wird dort nur.') }),
    rows,
    el('div', { class: 'entry' }, field,
      el('button', { type: 'button', class: 'btn', text: t('Auswählen …'), onclick: () => openPicker('lib', SU.typed) }),
      el('button', { type: 'button', class: 'btn', text: t('Hinzufügen'), onclick: () => addLibrary(SU.typed) })));
}

// Adding trims the text and ignores an empty or repeated path.
function addLibrary(text) {
  const path = String(text || '').trim();
  if (path && !SU.libraries.includes(path)) SU.libraries.push(path);
  SU.typed = '';
  drawSetup();
  const field = $('setup-lib');
  if (field) field.focus();
}

function setupPathField(id, key, placeholder, label) {
  return el('input', {
    class: 'field', id, type: 'text', autocomplete: 'off', spellcheck: 'false', value: SU[key],
    placeholder, 'aria-label': label, oninput: (event) => { SU[key] = event.target.value; },
  });
}

function targetCard() {
  const saved = SU.saved.output || {};
  let state = null;
  if (saved.path && saved.ok) {
    const disk = saved.disk || {};
    state = setupStateLine(true, saved.path + ': ' + t('{0} von {1} GB belegt, frei {2} GB',
      gb(Number(disk.used) || 0), gb(Number(disk.total) || 0), gb(Number(disk.free) || 0)));
  } else if (saved.path) {
    state = setupStateLine(false, saved.path + t(' ist nicht erreichbar'));
  }
  return el('section', { class: 'card', id: 'setup-output' },
    setupHeading(t('Ziel (RAM-Disk)')),
    el('p', { class: 'muted', text: t('Hier landen die hochgerechneten Dateien, am besten auf einer RAM-Disk (unter Windows z. B. R:\\). Eine RAM-Disk kannst Du unten anlegen. Ein Ordner, der Musikordner enthält, geht nicht als Ziel, weil „Entfernen“ dort löscht.') }),
    el('div', { class: 'entry' },
      setupPathField('setup-target', 'output', t('Pfad, z. B. R:\\'), t('Ziel')),
      el('button', { type: 'button', class: 'btn', text: t('Auswählen …'), onclick: () => openPicker('output', SU.output) })),
    state);
}

function archiveCard() {
  const saved = SU.saved.archive || {};
  let state = null;
  if (saved.path && saved.ok) {
    state = setupStateLine(true, saved.path + ': ' + t('frei') + ' ' + gb(Number(saved.disk && saved.disk.free) || 0) + ' GB');
  } else if (saved.path) {
    state = setupStateLine(false, saved.path + t(' ist nicht erreichbar'));
  }
  return el('section', { class: 'card', id: 'setup-archive' },
    setupHeading(t('Archiv (dauerhaft speichern)')),
    el('p', { class: 'muted', text: t('Ein Ordner, in dem hochgerechnete Dateien dauerhaft liegen, z. B. auf dem NAS oder auf D:. Nach einem Neustart lädst Du sie im Reiter RAM-Disk von hier zurück, statt neu zu rechnen. Leer lassen, wenn Du kein Archiv möchtest.') }),
    el('div', { class: 'entry' },
      setupPathField('setup-archiv', 'archiv', t('Pfad, z. B. \\\\192.168.10.10\\Music\\Quillmere-Archiv'), t('Archiv')),
      el('button', { type: 'button', class: 'btn', text: t('Auswählen …'), onclick: () => openPicker('archiv', SU.archiv) })),
    el('label', { class: 'check' },
      el('input', { type: 'checkbox', id: 'setup-auto', checked: SU.auto, onchange: (event) => { SU.auto = event.target.checked; } }),
      el('span', { text: t('Fertige Stücke automatisch ins Archiv kopieren') })),
    state);
}

function languageCard() {
  return el('section', { class: 'card' },
    setupHeading('Sprache · Language'),
    radioGroup('seg', 'Sprache · Language', [
      { value: 'de', label: 'Deutsch' },
      { value: 'en', label: 'English' },
    ], S.lang, chooseLanguage),
    el('p', { class: 'muted', text: t('Gilt für die Oberfläche und das Protokoll auf allen Geräten.') }));
}

async function chooseLanguage(lang) {
  if (lang === S.lang) return;
  try {
    await api('/api/language', { path: lang });
  } catch (e) {
    errorToast(e);
    drawSetup();
    return;
  }
  location.reload();
}

function themeChoice() {
  const theme = stored('theme');
  return theme === 'light' || theme === 'system' ? theme : '';
}

function appearanceCard() {
  const group = radioGroup('seg', t('Erscheinungsbild'), [
    { value: '', label: t('Dunkel') },
    { value: 'light', label: t('Hell') },
    { value: 'system', label: t('Wie das System') },
  ], themeChoice(), (theme) => {
    store('theme', theme);
    applyTheme();
    const fresh = appearanceCard();
    card.replaceWith(fresh);
    const chosen = fresh.querySelector('[aria-checked="true"]');
    if (chosen) chosen.focus();
  });
  const card = el('section', { class: 'card', id: 'setup-theme' },
    setupHeading(t('Erscheinungsbild')),
    group,
    el('p', { class: 'muted', text: t('Dunkel ist die Vorgabe. Gilt für diesen Browser; „Wie das System“ folgt der Einstellung des Geräts.') }));
  return card;
}

function setupSaveCard() {
  return el('div', { class: 'setup-save' },
    el('button', { type: 'button', class: 'btn primary', id: 'setup-save', text: t('Speichern'), onclick: () => saveSetup(t('Gespeichert. Die Bibliothek zeigt jetzt die neuen Ordner.')) }),
    SU.message ? el('span', { class: 'setup-message ' + (SU.failed ? 'error-text' : 'good'), role: 'status', text: SU.message }) : null);
}

async function saveSetup(success) {
  const button = $('setup-save');
  if (button) button.disabled = true;
  try {
    const saved = await api('/api/setup', {
      libraries: SU.libraries, output: SU.output, archiv: SU.archiv, archiv_auto: SU.auto,
    });
    takeSetup(saved);
    SU.message = success;
    SU.failed = false;
    SU.picker = null;
    openFolder('');
    poll();
  } catch (e) {
    SU.message = t('Fehler: {0}', e.message);
    SU.failed = true;
  }
  if (S.tab === 'setup' && !SU.quit) drawSetup();
}

function setupFootText() {
  let text = t('Gespeichert wird in {0}.', SU.saved.config || '');
  if (!(S.status && S.status.can_quit)) text += t(' Die Angaben in „Quillmere starten.bat“ gelten nur beim allerersten Start.');
  return text;
}

function setupQuitCard() {
  return el('section', { class: 'card', id: 'setup-quit' },
    el('p', { text: t('Der Quillmere läuft im Hintergrund, ohne eigenes Fenster. Hier beendest Du ihn. Gestartet wird er wieder mit einem Doppelklick auf die App.') }),
    el('button', { type: 'button', class: 'btn', text: t('Quillmere beenden'), onclick: async () => {
      if (!confirm(t('Quillmere beenden? Laufende Aufträge werden abgebrochen.'))) return;
      try { await api('/api/quit', {}); } catch (e) { /* it may end before it answers */ }
      SU.quit = true;
      drawSetupQuit();
    } }));
}

function drawSetupQuit() {
  $('tab-setup').replaceChildren(el('div', { class: 'setup' },
    el('div', { class: 'card', text: t('Der Quillmere ist beendet. Zum Starten die App „Quillmere“ öffnen.') })));
}

// ---- The folder picker ----

const PICKER_KINDS = { lib: 'Musikordner', output: 'Ziel', archiv: 'Archiv' };

async function openPicker(kind, path) {
  const serial = ++SU.dirsSerial;
  let dir;
  try {
    dir = await api('/api/dirs?path=' + enc(String(path || '').trim()));
  } catch (e) {
    if (serial === SU.dirsSerial) errorToast(e);
    return;
  }
  if (serial !== SU.dirsSerial || S.tab !== 'setup' || !SU.saved) return;
  const opening = !SU.picker || SU.picker.kind !== kind;
  SU.picker = { kind, dir };
  if (opening) {
    drawSetup();
  } else {
    const old = $('setup-picker');
    if (old) old.replaceWith(pickerCard());
  }
  const card = $('setup-picker');
  if (card) {
    if (opening) card.scrollIntoView({ block: 'nearest' });
    card.querySelector('h3').focus({ preventScroll: !opening });
  }
}

function closePicker() {
  SU.picker = null;
  drawSetup();
}

// "\\" followed by a name and at most one more backslash: a computer, not yet one of its shares.
function bareComputer(path) {
  return /^\\\\[^\\/]+\\?$/.test(path);
}

// A typed host loses trailing slashes and backslashes and starts with exactly two backslashes.
function hostPath(text) {
  let host = String(text || '').trim().replace(/[\\/]+$/, '');
  if (!host.startsWith('\\\\')) host = '\\\\' + host.replace(/^[\\/]+/, '');
  return host;
}

function takeFolder(path) {
  const kind = SU.picker.kind;
  if (kind === 'lib') {
    if (!SU.libraries.includes(path)) SU.libraries.push(path);
  } else {
    SU[kind] = path;
  }
  closePicker();
}

function pickerCard() {
  const { kind, dir } = SU.picker;
  const path = dir.path || '';
  const top = !path;
  const host = (S.status && S.status.host) || t('diesem Rechner');
  const nav = el('div', { class: 'picker-nav' },
    el('button', { type: 'button', class: 'btn small', text: t('Laufwerke'), onclick: () => openPicker(kind, '') }),
    top ? null : el('button', { type: 'button', class: 'btn small', text: t('eine Ebene höher'), onclick: () => openPicker(kind, dir.parent || '') }));
  const list = el('div', { class: 'picker-list' });
  for (const sub of dir.dirs || []) {
    list.append(el('button', { type: 'button', class: 'picker-row', 'data-path': sub.path, title: sub.path, onclick: () => openPicker(kind, sub.path) },
      icon('M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v8.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z', 'folder-icon'),
      el('span', { text: sub.name })));
  }
  if (!(dir.dirs || []).length) list.append(el('p', { class: 'muted', text: t('keine Unterordner') }));

  let network = null;
  if (top && dir.network) {
    const field = el('input', {
      class: 'field', type: 'text', autocomplete: 'off', spellcheck: 'false',
      placeholder: t('Netzwerk-Rechner, z. B. \\\\192.168.10.10 oder \\\\NAS'),
      'aria-label': t('Netzwerk-Rechner, z. B. \\\\192.168.10.10 oder \\\\NAS'),
      onkeydown: (event) => { if (event.key === 'Enter') { event.preventDefault(); openHost(); } },
    });
    const openHost = () => { if (field.value.trim()) openPicker(kind, hostPath(field.value)); };
    network = el('div', { class: 'picker-network' },
      el('div', { class: 'entry' }, field, el('button', { type: 'button', class: 'btn', text: t('Öffnen'), onclick: openHost })),
      el('p', { class: 'muted', text: t('Ein NAS oder Rechner im Netzwerk, der noch nicht in der Liste steht, hier eintragen. Danach seine Freigaben antippen.') }));
  } else if (top) {
    network = el('p', { class: 'muted', text: t('Netzwerkfreigaben erst im Finder verbinden (Gehe zu → Mit Server verbinden), dann stehen sie hier in der Liste.') });
  }

  return el('section', { class: 'card picker', id: 'setup-picker', 'aria-label': t('{0} auswählen', t(PICKER_KINDS[kind])) },
    el('h3', { tabindex: '-1', text: t('{0} auswählen', t(PICKER_KINDS[kind])) }),
    nav,
    el('p', { class: 'picker-here' + (top ? ' muted' : ' path'), text: top ? t('Laufwerke und Ordner auf {0}', host) : path }),
    list,
    network,
    el('div', { class: 'picker-actions' },
      el('button', { type: 'button', class: 'btn primary', text: t('Diesen Ordner nehmen'), disabled: top || bareComputer(path), onclick: () => takeFolder(path) }),
      el('button', { type: 'button', class: 'btn', text: t('Abbrechen'), onclick: closePicker })));
}

// ---- The RAM disk card ----

const ramJobRunning = () => !!(SU.ram && SU.ram.job && SU.ram.job.state === 'laeuft');

// A disk holds the target when the saved target is reachable and lies on it: its path, compared
// without regard to case, is the disk's path or continues it after a separator.
function holdsTarget(diskPath) {
  const target = SU.saved && SU.saved.output;
  if (!target || !target.ok || !target.path) return false;
  const inner = target.path.toLowerCase();
  const outer = String(diskPath || '').toLowerCase().replace(/[\\/]+$/, '');
  if (!outer) return false;
  return inner === outer || (inner.startsWith(outer) && /[\\/]/.test(inner.charAt(outer.length)));
}

function ramCard() {
  const ram = SU.ram;
  const linux = ram.platform === 'linux';
  const busy = ramJobRunning();
  const card = el('section', { class: 'card', id: 'setup-ram' }, setupHeading(t('RAM-Disk anlegen')));
  card.append(el('p', { class: 'muted', text: linux
    ? t('Unter Linux ist eine RAM-Disk ein tmpfs im Arbeitsspeicher; der Quillmere hängt sie im Ordner ein, den seine Option --ramdisk-base nennt (sonst /mnt). Sie lohnt sich nur, wenn neben ihr genug Arbeitsspeicher frei bleibt, denn das Hochrechnen braucht den Speicher selbst. Sonst ist ein normaler Ordner als Ziel besser.')
    : t('Auf dem Mac lohnt sich eine RAM-Disk nur, wenn er selbst abspielt und viel Arbeitsspeicher hat (ab etwa 32 GB). Sonst ist ein normaler Ordner als Ziel besser, denn das Hochrechnen braucht den Speicher selbst.') }));
  const target = SU.saved.output || {};
  if (target.path && !target.ok) {
    card.append(el('p', { class: 'error-text', text: t('Das Ziel {0} fehlt, z. B. nach einem Neustart. Hier neu anlegen.', target.path) }));
  }

  if (!ram.tool) {
    card.append(el('div', { class: 'note', id: 'setup-ram-tool', text: linux
      ? t('Hier kann der Quillmere keine RAM-Disk anlegen: Dafür muss er Dateisysteme einhängen dürfen, und das darf er nur, wenn er als root oder mit dem Recht CAP_SYS_ADMIN läuft. Als Ziel taugt stattdessen /dev/shm (liegt schon im Arbeitsspeicher, oben bei „Ziel“ z. B. /dev/shm/Quillmere eintragen) oder ein normaler Ordner.')
      : t('Auf diesem Mac kann der Quillmere keine RAM-Disk anlegen, weil das Werkzeug dafür (hdiutil) fehlt. Ein normaler Ordner taugt genauso als Ziel.') }));
  } else {
    const host = (S.status && S.status.host) || t('diesem Rechner');
    card.append(el('p', { text: t('Arbeitsspeicher auf {0}: {1} GB, davon gerade frei {2} GB. Fürs Hochrechnen langer Stücke braucht der Rechner selbst noch etwa 8 bis 12 GB, deshalb ist {3} GB vorgeschlagen.',
      host, Math.round((Number(ram.ram_total) || 0) / SETUP_GIB), decimal((Number(ram.ram_free) || 0) / SETUP_GIB, 1), ram.suggest_gb) }));
    const size = el('input', { class: 'field', id: 'ram-size', type: 'number', min: '1', max: String(ram.max_gb), step: '1', inputmode: 'numeric', value: SU.size,
      oninput: (event) => { SU.size = event.target.value; } });
    const name = el('input', { class: 'field', id: 'ram-name', type: 'text', autocomplete: 'off', spellcheck: 'false', maxlength: '40', value: SU.name,
      oninput: (event) => { SU.name = event.target.value; } });
    card.append(el('div', { class: 'ram-form' },
      el('label', { class: 'ram-size' }, el('span', { text: t('Größe in GB') }), size),
      el('label', { class: 'ram-name' }, el('span', { text: t('Name') }), name),
      el('button', { type: 'button', class: 'btn primary', id: 'ram-create', text: t('Anlegen'), disabled: busy, onclick: createRamDisk })));
    card.append(el('p', { class: 'muted', text: linux
      ? t('Ohne Passwort. Ein tmpfs belegt nur so viel Arbeitsspeicher, wie Dateien darauf liegen, höchstens die gewählte Größe. Entfernen hängt es aus und gibt den Speicher wieder frei.')
      : t('Ohne Passwort, sie erscheint im Finder unter „Orte“. Auswerfen gibt den Speicher wieder frei.') }));
    card.append(el('p', { class: 'muted', text: t('Nach einem Neustart ist die RAM-Disk weg, dann hier neu anlegen.') }));
  }

  const job = ram.job;
  if (job) {
    if (job.state === 'laeuft') {
      card.append(el('div', { class: 'note ram-job', text: job.message || '' }));
    } else if (job.state === 'fehler') {
      card.append(el('p', { class: 'ram-job error-text', text: t('Fehler: {0}', job.message || '') }));
    } else {
      const line = el('div', { class: 'ram-job done' }, el('span', { class: 'good', text: job.message || '' }));
      if (job.kind === 'anlegen' && job.path && !holdsTarget(job.path)) {
        line.append(el('button', { type: 'button', class: 'btn small', text: t('Als Ziel übernehmen'), onclick: () => {
          SU.output = job.path;
          saveSetup(t('RAM-Disk ist jetzt das Ziel.'));
        } }));
      }
      card.append(line);
    }
  }

  const disks = ram.disks || [];
  if (disks.length) {
    const list = el('div', { class: 'folders' });
    for (const disk of disks) {
      const size = disk.size ? Math.round(Number(disk.size) / SETUP_GIB) + ' GB' : '';
      let end = null;
      // Only the service's own disks can go, and never the one holding the target or the archive;
      // the service says why a disk stays.
      if (holdsTarget(disk.path)) end = el('span', { class: 'good', text: t('ist das Ziel') });
      else if (disk.removable === false) end = el('span', { class: 'muted kept', title: disk.kept || '', text: disk.own ? t('hält das Archiv') : t('nicht vom Quillmere angelegt') });
      else if (ram.tool) {
        end = el('button', { type: 'button', class: 'btn small', text: t('Entfernen'), disabled: busy, onclick: () => removeRamDisk(disk.path) });
      }
      list.append(el('div', { class: 'folder disk', 'data-path': disk.path },
        el('div', { class: 'txt' }, el('span', { class: 'path', text: disk.path }), el('span', { class: 'muted', text: size })), end));
    }
    card.append(el('h3', { text: t('Vorhandene RAM-Disks') }), list);
  }
  return card;
}

function redrawRam() {
  const old = $('setup-ram');
  if (old && SU.ram) old.replaceWith(ramCard());
}

async function ramAction(url, body) {
  try {
    takeRam(await api(url, body), false);
  } catch (e) {
    errorToast(e);
  }
  if (S.tab !== 'setup') return;
  redrawRam();
  watchRam();
}

function createRamDisk() {
  ramAction('/api/ramdisk', { gb: Number(SU.size), name: SU.name.trim() });
}

function removeRamDisk(path) {
  if (!confirm(t('RAM-Disk {0} entfernen? Alles, was darauf liegt, ist danach weg.', path))) return;
  ramAction('/api/ramdisk/remove', { path });
}

// While a job runs the card follows it every 2 s; a failed fetch keeps the last answer. The
// watch ends with the job or when the tab is left, and leaves an open picker undisturbed.
async function watchRam() {
  if (SU.watching || !ramJobRunning()) return;
  SU.watching = true;
  try {
    while (ramJobRunning() && S.tab === 'setup' && !SU.quit) {
      await new Promise((resolve) => setTimeout(resolve, RAMDISK_WATCH_MS));
      if (S.tab !== 'setup' || SU.quit) break;
      try {
        takeRam(await api('/api/ramdisk'), false);
      } catch (e) {
        continue;
      }
      if (!ramJobRunning()) {
        // The job may have changed what the target's state is; read the setup again.
        try { SU.saved = await api('/api/setup'); } catch (e) { /* the last answer stays */ }
      }
      if (!SU.picker) redrawRam();
    }
  } finally {
    SU.watching = false;
  }
}

TAB_VIEWS.setup = {
  open: openSetup,
  poll() {
    // The quit card and the footer follow what the service says it can do.
    if (SU.saved && !SU.quit && !SU.picker && !!(S.status && S.status.can_quit) !== SU.canQuit) drawSetup();
  },
};
