// The page's state, its one request helper, texts, formatting, covers and toasts.
// The page holds almost nothing of its own: it polls the service and redraws what it reports.

const S = {
  lang: 'de',
  view: stored('bibView') === 'list' ? 'list' : 'cover',
  cancelling: 0,
  from: '',
  tab: 'bib',
  logOpen: false,
  ui: '',
  path: '',
  dir: null,
  status: null,
  settings: null,
  table: null,
  search: '',
  hits: null,
  added: new Set(),
  err: '',
};

// The output, sound and setup tabs live in scripts of their own and register here:
// open() draws the tab when it is opened (or the language changes), poll() runs after every
// status poll while the tab is open. Declared before those scripts, which run before shell.js.
const TAB_VIEWS = {};

// Browser storage may be refused (private windows, strict settings); the page then simply
// forgets its preferences.
function stored(key) {
  try { return localStorage.getItem(key) || ''; } catch (e) { return ''; }
}
function store(key, value) {
  try { localStorage.setItem(key, value); } catch (e) { /* preferences are a nicety */ }
}

const $ = (id) => document.getElementById(id);

// Builds an element: el('div', {class: 'x', onclick: f}, child, 'text', …). Texts are always set
// as text, never as markup, because names come from the user's folders and tags.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child);
  }
  return node;
}

const SVG_NS = 'http://www.w3.org/2000/svg';
function icon(pathData, cls) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  if (cls) svg.setAttribute('class', cls);
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', pathData);
  svg.append(path);
  return svg;
}
const HOUSE = 'M3 11 12 3l9 8M5 9.5V21h5v-6h4v6h5V9.5';

// One helper for every request: GET without a body, POST with a JSON body. An answer that is not
// JSON counts as an empty object; a failed request throws the service's own error text.
async function api(url, body) {
  const options = body === undefined ? {}
    : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const answer = await fetch(url, options);
  let data = {};
  try { data = JSON.parse(await answer.text()); } catch (e) { data = {}; }
  if (data === null || typeof data !== 'object') data = {};
  if (!answer.ok) throw new Error(data.error || answer.statusText || String(answer.status));
  return data;
}
const enc = encodeURIComponent;

// Every text is written in German; English comes from the one table in texts.js. "{0}", "{1}" …
// take the values in order. In English a decimal comma between digits of a fixed text becomes a
// point ("88,2 / 96 kHz"); values are inserted afterwards, so a folder name keeps its commas.
function t(german, ...values) {
  let text = german;
  if (S.lang === 'en') {
    if (Object.prototype.hasOwnProperty.call(EN, german)) text = EN[german];
    text = text.replace(/(\d),(\d)/g, '$1.$2');
  }
  return text.replace(/\{(\d+)\}/g, (whole, index) => (index < values.length ? String(values[index]) : whole));
}

// Elements that carry their German text as a marker are retranslated in place.
function retranslate() {
  document.documentElement.lang = S.lang;
  for (const node of document.querySelectorAll('[data-de]')) node.textContent = t(node.dataset.de);
  for (const node of document.querySelectorAll('[data-de-title]')) node.title = t(node.dataset.deTitle);
  for (const node of document.querySelectorAll('[data-de-placeholder]')) node.placeholder = t(node.dataset.dePlaceholder);
}

function errorToast(error) {
  toast(t('Fehler: {0}', error && error.message ? error.message : String(error)));
}

// Numbers in the page's language: a decimal comma in German, a point in English.
function decimal(value, digits) {
  const text = value.toFixed(digits);
  return S.lang === 'en' ? text : text.replace('.', ',');
}
const gb = (bytes) => decimal(bytes / 1e9, 1);
const mb = (bytes) => (bytes >= 1e9 ? gb(bytes) + ' GB' : Math.round(bytes / 1e6) + ' MB');
function khz(hz) {
  const locale = S.lang === 'en' ? 'en-GB' : 'de-DE';
  return (hz / 1000).toLocaleString(locale, { maximumFractionDigits: 1 }) + ' kHz';
}
function duration(seconds) {
  if (seconds === null || seconds === undefined || !isFinite(seconds)) return '';
  const whole = Math.round(seconds);
  return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
}

// The settings table as the service serves it (/api/settings/table): each setting's values,
// default and range, the rate names with their multiples, the families' base rates and what each
// format allows. The page keeps no copy of these facts; it asks once and reads them here.
function loadSettings() {
  return Promise.all([
    api('/api/settings').then((answer) => { S.settings = answer; }),
    S.table ? null : api('/api/settings/table').then((answer) => {
      if (!Array.isArray(answer.settings)) throw new Error(t('Einstellungstabelle fehlt'));
      S.table = answer;
    }),
  ]);
}
const settingRow = (key) => S.table.settings.find((row) => row.key === key);
const settingValue = (key, value) => settingRow(key).values.find((choice) => choice.value === value);
const formatRules = (format) => settingValue('format', format) || { pcm: false, bits: [] };
// A label the table holds in both languages, in the page's.
const tableLabel = (label) => label[S.lang] || label.de;
// The families' base rates in hertz, lowest first.
const familyBases = () => settingRow('family').values.filter((v) => v.base_hz).map((v) => v.base_hz).sort((a, b) => a - b);
// The rate names of the target, one per multiple: the first ("dxd" is another name of "8fs").
function rateNames() {
  const seen = new Set();
  return settingRow('target').values.filter((name) => !seen.has(name.factor) && seen.add(name.factor));
}
// The multiple of the base rate a rate name stands for; undefined for a number of hertz.
const rateFactor = (target) => (settingRow('target').values.find((v) => v.value === target) || {}).factor;
// The PCM rate in hertz a target means in a family: a rate name at the family's base, or for
// "like the source" at the lowest base; a number of hertz as it stands.
function targetHz(target, family) {
  const factor = rateFactor(target);
  const chosen = settingValue('family', family);
  if (factor) return factor * ((chosen && chosen.base_hz) || familyBases()[0]);
  return /^\+?\d+$/.test(target) ? Number(target) : NaN;
}

// The target the sound settings describe, as the library and the queue name it.
function targetText(settings) {
  if (!settings || !S.table) return '';
  const rules = formatRules(settings.format);
  if (!rules.pcm) return t('DSD{0} als DSF', settings.dsd);
  let text = 'PCM ' + String(settings.target || '').replace(/fs$/i, 'fS') + ' · ' + settings.format.toUpperCase();
  if (rules.bits.length > 1) text += ' ' + t('{0} Bit', settings.bits);
  const family = settingValue('family', settings.family);
  if (family && family.label) text += t(', {0}-Familie', tableLabel(family.label));
  return text;
}

// An album's colour: its cover drawn at 8 × 8 pixels and averaged, pushed away from grey so
// that neighbouring albums differ, and lifted when dark. Until the cover is there (or when there
// is none) a hue from the name stands in. Kept per path for the life of the page.
const colours = new Map();
function nameHue(name) {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) % 4294967296;
  return 'hsl(' + (h % 360) + ', 40%, 52%)';
}
function albumColour(path, name, onChange) {
  const known = colours.get(path);
  if (known) return known.colour;
  const entry = { colour: nameHue(name || path) };
  colours.set(path, entry);
  const image = new Image();
  image.onload = () => {
    try {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 8;
      const context = canvas.getContext('2d', { willReadFrequently: true });
      context.drawImage(image, 0, 0, 8, 8);
      const pixels = context.getImageData(0, 0, 8, 8).data;
      let r = 0, g = 0, b = 0;
      for (let i = 0; i < pixels.length; i += 4) { r += pixels[i]; g += pixels[i + 1]; b += pixels[i + 2]; }
      const n = pixels.length / 4;
      let rgb = [r / n, g / n, b / n];
      const mean = (rgb[0] + rgb[1] + rgb[2]) / 3;
      rgb = rgb.map((c) => mean + (c - mean) * 1.35 + (mean < 70 ? 70 - mean : 0));
      rgb = rgb.map((c) => Math.round(Math.min(255, Math.max(0, c))));
      entry.colour = 'rgb(' + rgb.join(', ') + ')';
      if (onChange) onChange(path, entry.colour);
    } catch (e) { /* the name's hue stays */ }
  };
  image.src = '/api/cover?path=' + enc(path);
  return entry.colour;
}

// A cover for a file or folder, loaded lazily; one that fails becomes a tile with the first
// letter of the name.
function thumb(path, name, size) {
  const image = el('img', { class: 'thumb ' + size, loading: 'lazy', decoding: 'async', alt: '' });
  image.addEventListener('error', () => image.replaceWith(letterTile(name, size)), { once: true });
  image.src = '/api/cover?path=' + enc(path);
  return image;
}
function letterTile(name, size) {
  const first = Array.from(String(name || '').trim())[0];
  return el('div', { class: 'thumb tile ' + size, 'aria-hidden': 'true', text: first ? first.toUpperCase() : '?' });
}

// One message box at the bottom; a new message replaces the old one and restarts its time.
let toastTimer = 0;
function toast(message) {
  const box = $('toast');
  box.textContent = message;
  box.hidden = false;
  box.style.animation = 'none';
  void box.offsetWidth;  // restarts the entrance animation for a replaced message
  box.style.animation = '';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, 3500);
}

// Within a group of option buttons marked as a radio group the arrow keys move to the previous
// or next option, wrapping, and choose it.
document.addEventListener('keydown', (event) => {
  const keys = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };
  if (!(event.key in keys)) return;
  const option = event.target.closest && event.target.closest('[role="radio"]');
  const group = option && option.closest('[role="radiogroup"]');
  if (!group) return;
  const options = Array.from(group.querySelectorAll('[role="radio"]')).filter((o) => !o.disabled);
  const next = options[(options.indexOf(option) + keys[event.key] + options.length) % options.length];
  event.preventDefault();
  next.focus();
  next.click();
});

// A radio group of option buttons: [{value, label, title, sub}], the chosen value, and what to
// do. An option with `sub` shows it as a second, quieter line.
function radioGroup(cls, label, options, chosen, onChoose) {
  const group = el('div', { class: cls, role: 'radiogroup', 'aria-label': label });
  for (const option of options) {
    const on = option.value === chosen;
    const button = el('button', {
      type: 'button', role: 'radio', 'aria-checked': on ? 'true' : 'false', tabindex: on ? '0' : '-1',
      title: option.title, 'data-value': String(option.value), onclick: () => onChoose(option.value),
    });
    if (option.sub) button.append(el('span', { class: 'opt', text: option.label }), el('span', { class: 'opt-sub', text: option.sub }));
    else button.textContent = option.label;
    group.append(button);
  }
  return group;
}
