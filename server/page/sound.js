// The sound tab ("Klang"): the processing settings that apply to new jobs, as four cards of
// option buttons. Every choice posts the whole settings object; the service's answer is what the
// tab then shows.

TAB_VIEWS.klang = { open: drawSound };

// The words of each value; which values there are, in which order, and what they allow is the
// settings table's. A value the page has no words for shows its spelling.
const formatWords = () => ({
  dsf: [t('DSD (DSF)'), t('für DACs mit DSD-Eingang; Roon reicht DSD unverändert durch')],
  flac: [t('PCM als FLAC (bis 384 kHz, 24 Bit)'), t('mit Tags und Cover')],
  wav: [t('PCM als WAV (24 oder 32 Bit)'), t('auch über 384 kHz')],
});
const filterWords = () => ({
  nyquist: [t('Nyquist (Standard)'), t('Übergang mittig um die alte Grenzfrequenz, Originalwerte bleiben exakt')],
  steep: [t('Steil'), t('schließt genau an der alten Grenzfrequenz')],
  gentle: [t('Sanft (apodisierend)'), t('weicher Übergang ab ca. 90 % der Grenzfrequenz')],
  brickwall: [t('Ideal (Sinc)'), t('harter Schnitt ohne Übergang')],
});
function wordOptions(values, words) {
  return values.map(({ value }) => (words[value] ? { value, label: words[value][0], sub: words[value][1] } : { value, label: value }));
}

// A rate as a chip names it, in German (t() makes the comma a point in English): in kHz with at
// most one decimal below 1 MHz, above in MHz with `mhzDigits` decimals.
function rateNumber(hz, mhzDigits) {
  const text = hz >= 1e6 ? (hz / 1e6).toFixed(mhzDigits) : String(Math.round(hz / 100) / 10);
  return text.replace('.', ',');
}
// A multiple of the base rate in every family, "88,2 / 96 kHz".
function familyRates(factor, mhzDigits) {
  const rates = familyBases().map((base) => base * factor);
  return rates.map((hz) => rateNumber(hz, mhzDigits)).join(' / ') + (rates[rates.length - 1] >= 1e6 ? ' MHz' : ' kHz');
}
const PCM_MHZ_DIGITS = 2;  // 1,41 / 1,54 MHz
const DSD_MHZ_DIGITS = 1;  // 2,8 / 3,1 MHz

// The settings after one choice, with the rules of the table applied, so that what is posted
// always saves: a format without a choice of word length writes its own (DSD, which has none,
// starts again at the default), a format with a choice keeps the current one; a target above
// the format's highest rate turns it into the first PCM format that reaches the rate.
function settingsAfter(current, changes) {
  const next = { ...current, ...changes };
  if ('format' in changes) {
    const bits = formatRules(next.format).bits;
    if (!(bits.length > 1 && bits.includes(next.bits))) next.bits = bits.length ? bits[0] : settingRow('bits').default;
  }
  const limit = formatRules(next.format).max_rate_hz;
  const rate = targetHz(next.target, next.family);
  if (limit && rate > limit) {
    const reaching = settingRow('format').values.find((f) => f.pcm && !(f.max_rate_hz < rate));
    if (reaching) next.format = reaching.value;
  }
  const bits = formatRules(next.format).bits;
  if (bits.length === 1) next.bits = bits[0];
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
  if (!s || !S.table) {
    tab.replaceChildren(el('div', { class: 'empty', text: t('lädt …') }));
    loadSettings().then(drawSound, (e) => {
      tab.replaceChildren(el('div', { class: 'empty error-text', text: e.message }));
    });
    return;
  }
  const rules = formatRules(s.format);
  const dsd = !rules.pcm;
  const formats = settingRow('format').values;

  // DSD first, then the PCM formats.
  const output = settingCard(t('Ausgabe'), settingGroup(t('Ausgabe'),
    wordOptions([...formats.filter((f) => !f.pcm), ...formats.filter((f) => f.pcm)], formatWords()),
    s.format, 'format', { cls: 'options', heading: false }));

  const rate = dsd
    ? settingGroup(t('DSD-Rate'), settingRow('dsd').allowed.map((multiple) => ({
      value: multiple, label: 'DSD' + multiple, title: t(familyRates(multiple, DSD_MHZ_DIGITS)) })), s.dsd, 'dsd', { heading: false })
    : settingGroup(t('PCM-Zielrate'), rateNames().map((name) => {
      const first = rateNumber(name.factor * familyBases()[0], PCM_MHZ_DIGITS);
      return { value: name.value, label: t(name.value.replace(/fs$/, 'fS') + ' · ' + first + '…'), title: t(familyRates(name.factor, PCM_MHZ_DIGITS)) };
    }), s.target, 'target', { heading: false });
  const family = settingGroup(t('Ratenfamilie'), settingRow('family').values.map((v) => ({
    value: v.value, label: v.label ? t('immer {0}', tableLabel(v.label)) : t('wie die Quelle') })), s.family, 'family');
  const explain = [];
  if (dsd) explain.push(t('Bei DSD heißt „wie die Quelle“ immer die übliche 44,1er-Familie (DSD128 = 5,6 MHz), auch bei 96- oder 192-kHz-Quellen. 48er-DSD spielen Roon und die meisten DACs nicht ab.'));
  explain.push(t('Ein Familienwechsel (z. B. CD → 384 kHz) wird in einem Zug über den ganzen Titel gerechnet. Was Dein DAC annimmt, steht in seiner Anleitung (der EMM DAC2X z. B. bis 384 kHz bzw. DSD128).'));
  // Only a format that writes more than one word length offers the choice.
  const depth = rules.bits.length > 1
    ? settingGroup(t('Bittiefe'), rules.bits.map((bits) => ({ value: bits, label: t('{0} Bit', bits) })), s.bits, 'bits') : null;
  const rates = settingCard(dsd ? t('DSD-Rate') : t('PCM-Zielrate'), rate, family, fold(...explain), depth);

  const filter = settingCard(t('Rekonstruktionsfilter'), settingGroup(t('Rekonstruktionsfilter'),
    wordOptions(settingRow('filter').values, filterWords()), s.filter, 'filter', { cls: 'options', heading: false }));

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
