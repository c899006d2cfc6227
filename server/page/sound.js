// The sound tab ("Klang"): the processing settings that apply to new jobs, as four cards of
// option buttons. Every choice posts the whole settings object; the service's answer is what the
// tab then shows.

TAB_VIEWS.klang = { open: drawSound };

const PCM_RATES = [
  { value: '2fs', name: '2fS', first: '88,2', both: '88,2 / 96 kHz' },
  { value: '4fs', name: '4fS', first: '176,4', both: '176,4 / 192 kHz' },
  { value: '8fs', name: '8fS', first: '352,8', both: '352,8 / 384 kHz' },
  { value: '16fs', name: '16fS', first: '705,6', both: '705,6 / 768 kHz' },
  { value: '32fs', name: '32fS', first: '1,41', both: '1,41 / 1,54 MHz' },
];
const DSD_RATES = [
  { value: 64, both: '2,8 / 3,1 MHz' },
  { value: 128, both: '5,6 / 6,1 MHz' },
  { value: 256, both: '11,3 / 12,3 MHz' },
  { value: 512, both: '22,6 / 24,6 MHz' },
];
// FLAC cannot hold these rates: FLAC at 16fS or 32fS is written as WAV.
const BEYOND_FLAC = new Set(['16fs', '32fs']);

// The settings after one choice, with the rules the writers need: FLAC always has 24 bits and
// no rate above 8fS; a new format other than WAV starts at 24 bits, WAV keeps its depth.
function settingsAfter(current, changes) {
  const next = { ...current, ...changes };
  if ('format' in changes && changes.format !== 'wav') next.bits = 24;
  if (next.format === 'flac' && BEYOND_FLAC.has(next.target)) next.format = 'wav';
  if (next.format === 'flac') next.bits = 24;
  return next;
}

async function chooseSetting(changes) {
  try {
    S.settings = await api('/api/settings', settingsAfter(S.settings, changes));
  } catch (e) {
    errorToast(e);
  }
  drawSound();
  drawLibrary();  // the album card names the target
}

function settingCard(title, ...body) {
  return el('section', { class: 'card setting' }, el('h2', { class: 'card-title', text: title }), ...body);
}

// One radio group; its label heads it unless the card's title already names it.
function settingGroup(label, options, chosen, key, { cls = 'chips', heading = true } = {}) {
  return el('div', { class: 'group' }, heading ? el('h3', { text: label }) : null,
    radioGroup(cls, label, options, chosen, (value) => chooseSetting({ [key]: value })));
}

function fold(...texts) {
  return el('details', { class: 'fold' }, el('summary', { text: t('Mehr dazu') }), ...texts.map((text) => el('p', { text })));
}

const onOff = () => [{ value: true, label: t('an') }, { value: false, label: t('aus') }];

function drawSound() {
  const tab = $('tab-klang');
  const s = S.settings;
  if (!s) {
    tab.replaceChildren(el('div', { class: 'empty', text: t('lädt …') }));
    api('/api/settings').then((settings) => { S.settings = settings; drawSound(); }, (e) => {
      tab.replaceChildren(el('div', { class: 'empty error-text', text: e.message }));
    });
    return;
  }
  const dsd = s.format === 'dsf';

  const output = settingCard(t('Ausgabe'), settingGroup(t('Ausgabe'), [
    { value: 'dsf', label: t('DSD (DSF)'), sub: t('für DACs mit DSD-Eingang; Roon reicht DSD unverändert durch') },
    { value: 'flac', label: t('PCM als FLAC (bis 384 kHz, 24 Bit)'), sub: t('mit Tags und Cover') },
    { value: 'wav', label: t('PCM als WAV (24 oder 32 Bit)'), sub: t('auch über 384 kHz') },
  ], s.format, 'format', { cls: 'options', heading: false }));

  const rate = dsd
    ? settingGroup(t('DSD-Rate'), DSD_RATES.map((r) => ({ value: r.value, label: 'DSD' + r.value, title: t(r.both) })), s.dsd, 'dsd', { heading: false })
    : settingGroup(t('PCM-Zielrate'), PCM_RATES.map((r) => ({ value: r.value, label: t(r.name + ' · ' + r.first + '…'), title: t(r.both) })), s.target, 'target', { heading: false });
  const family = settingGroup(t('Ratenfamilie'), [
    { value: 'auto', label: t('wie die Quelle') }, { value: '44k1', label: t('immer 44,1er') }, { value: '48k', label: t('immer 48er') },
  ], s.family, 'family');
  const explain = [];
  if (dsd) explain.push(t('Bei DSD heißt „wie die Quelle“ immer die übliche 44,1er-Familie (DSD128 = 5,6 MHz), auch bei 96- oder 192-kHz-Quellen. 48er-DSD spielen Roon und die meisten DACs nicht ab.'));
  explain.push(t('Ein Familienwechsel (z. B. CD → 384 kHz) wird in einem Zug über den ganzen Titel gerechnet. Was Dein DAC annimmt, steht in seiner Anleitung (der EMM DAC2X z. B. bis 384 kHz bzw. DSD128).'));
  const depth = s.format === 'wav'
    ? settingGroup(t('Bittiefe'), [{ value: 24, label: t('24 Bit') }, { value: 32, label: t('32 Bit') }], s.bits, 'bits') : null;
  const rates = settingCard(dsd ? t('DSD-Rate') : t('PCM-Zielrate'), rate, family, fold(...explain), depth);

  const filter = settingCard(t('Rekonstruktionsfilter'), settingGroup(t('Rekonstruktionsfilter'), [
    { value: 'nyquist', label: t('Nyquist (Standard)'), sub: t('Übergang mittig um die alte Grenzfrequenz, Originalwerte bleiben exakt') },
    { value: 'steep', label: t('Steil'), sub: t('schließt genau an der alten Grenzfrequenz') },
    { value: 'gentle', label: t('Sanft (apodisierend)'), sub: t('weicher Übergang ab ca. 90 % der Grenzfrequenz') },
    { value: 'brickwall', label: t('Ideal (Sinc)'), sub: t('harter Schnitt ohne Übergang') },
  ], s.filter, 'filter', { cls: 'options', heading: false }));

  const details = settingCard(t('Feinheiten'),
    settingGroup(t('Pegel'), [
      { value: 'auto', label: t('Auto (nur absenken)') }, { value: '-3', label: '−3 dB' },
      { value: '-6', label: '−6 dB' }, { value: 'none', label: t('unverändert') }], s.gain, 'gain'),
    dsd ? el('div', { class: 'group' }, el('h3', { text: 'Modulator' }),
      el('p', { class: 'readonly', text: t('{0}. Ordnung', s.dsd_order) + ' · H∞ ' + decimal(Number(s.dsd_hinf), 2) })) : null,
    dsd ? null : settingGroup(t('Noise Shaping (ab 8fS)'), onOff(), s.noise_shaping, 'noise_shaping'),
    dsd ? null : settingGroup('Dither', [{ value: true, label: 'TPDF' }, { value: false, label: t('aus') }], s.dither, 'dither'),
    settingGroup(t('Album am Stück (gapless)'), onOff(), s.gapless, 'gapless'),
    fold(t('Für Alben, bei denen die Musik von einem Stück ins nächste läuft (Live, Klassik, Konzeptalben): Übergänge ohne Knacken, ein gemeinsamer Pegel fürs ganze Album. Vorher wird das Album einmal vermessen, das dauert etwas länger. Am besten das ganze Album auf einmal hinzufügen.'),
      t('Die Einstellungen gelten für alle Geräte und für neue Aufträge und bleiben nach einem Neustart erhalten. Laufende Aufträge behalten ihre Einstellungen.')));

  // Keep the keyboard where it was: a redraw after a choice focuses the same option again.
  const focused = document.activeElement && document.activeElement.closest && document.activeElement.closest('#tab-klang [role=radio]');
  const focusKey = focused ? focused.closest('[role=radiogroup]').getAttribute('aria-label') : null;
  tab.replaceChildren(el('div', { class: 'sound' }, output, rates, filter, details));
  if (focusKey !== null) {
    const group = Array.from(tab.querySelectorAll('[role=radiogroup]')).find((g) => g.getAttribute('aria-label') === focusKey);
    const chosen = group && group.querySelector('[aria-checked=true]');
    if (chosen) chosen.focus();
  }
}
