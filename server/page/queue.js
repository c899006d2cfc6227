// The queue tab: job cards newest first, their progress, cancel and remove, and the log.
// Cards are rebuilt only when the set of jobs or a badge changes; while a job merely advances,
// its bar and lines are updated in place, so nothing flickers and nothing loses focus.

const FINISHED = new Set(['fertig', 'vorhanden']);
let queueShape = null;

function badgeOf(job, quiet) {
  switch (job.state) {
    case 'wartet': return ['waiting', t('wartet')];
    case 'laeuft':
      if (S.cancelling === job.id) return ['stopping', t('bricht ab …')];
      return quiet ? ['paused', t('pausiert')] : ['running', t('läuft')];
    case 'fertig': return ['done', t('fertig')];
    case 'fehler': return ['error', t('Fehler')];
    case 'vorhanden': return ['present', t('schon da')];
    default: return ['other', String(job.state || '')];
  }
}

// What changes while a job runs: the bar, the step line and the time line.
function jobLines(job, status) {
  const running = job.state === 'laeuft';
  const current = running ? status.current || {} : {};
  let width = 0;
  let barClass = '';
  if (job.state === 'fertig') { width = 100; barClass = 'done'; }
  else if (running) width = isFinite(current.fraction) && current.fraction !== null ? current.fraction * 100 : 0;
  let step = job.message || '';
  if (running && current.stage) {
    step = current.fraction === null || current.fraction === undefined
      ? current.stage + ' …' : current.stage + ' ' + Math.floor(current.fraction * 100) + ' %';
  }
  let when = '';
  if (running) {
    if (status.quiet) when = t('pausiert');
    else if (isFinite(current.eta) && current.eta !== null) when = t('noch ca. {0}', duration(current.eta));
  } else if (job.seconds !== null && job.seconds !== undefined) {
    when = t('{0} Musik', duration(job.seconds));
  }
  return { width, barClass, step, when, failed: job.state === 'fehler' };
}

function drawQueue() {
  const section = $('tab-queue');
  const status = S.status;
  if (!status) {
    section.replaceChildren(el('div', { class: 'empty error-text', text: S.err || t('verbinde …') }));
    queueShape = null;
    return;
  }
  const hide = stored('hideDone') === '1';
  const all = (status.queue || []).slice().reverse();
  if (!all.some((job) => job.id === S.cancelling && job.state === 'laeuft')) S.cancelling = 0;
  const shown = hide ? all.filter((job) => !FINISHED.has(job.state)) : all;
  const hidden = all.length - shown.length;
  const shape = [S.lang, hidden, S.cancelling, ...shown.map((job) => job.id + ':' + badgeOf(job, status.quiet)[0])].join('|');
  if (shape === queueShape) {
    updateQueue(section, shown, status);
    return;
  }
  queueShape = shape;
  const finishedCount = all.filter((job) => FINISHED.has(job.state) || job.state === 'fehler').length;
  const toolbar = el('div', { class: 'qtools' },
    el('label', { class: 'check' },
      el('input', { type: 'checkbox', id: 'hide-done', checked: hide, onchange: (event) => { store('hideDone', event.target.checked ? '1' : '0'); drawQueue(); } }),
      t('Erledigte ausblenden')),
    el('button', { type: 'button', class: 'btn small', text: t('Erledigte entfernen'), disabled: finishedCount === 0, onclick: clearFinished }));
  const jobs = el('div', { class: 'jobs' });
  if (!all.length) jobs.append(el('div', { class: 'empty', text: t('Noch nichts in der Warteschlange. In der Bibliothek ein Album oder Stück antippen.') }));
  else if (!shown.length) jobs.append(el('div', { class: 'empty', text: hidden === 1 ? t('Ein erledigtes Stück ausgeblendet') : t('{0} erledigte Stücke ausgeblendet', hidden) }));
  for (const job of shown) jobs.append(jobCard(job, status));
  const log = el('details', { class: 'log', open: S.logOpen, ontoggle: (event) => { S.logOpen = event.target.open; } },
    el('summary', { text: t('Protokoll') }),
    el('pre', { class: 'mono', id: 'log-text', text: (status.log || []).join('\n') }));
  section.replaceChildren(toolbar, jobs, log);
}

function jobCard(job, status) {
  const [badgeClass, badgeText] = badgeOf(job, status.quiet);
  const lines = jobLines(job, status);
  const meta = [job.artist, job.album, job.target].filter(Boolean).join(' · ');
  const button = job.state === 'laeuft'
    ? el('button', { type: 'button', class: 'btn small', text: t('Abbrechen'), disabled: S.cancelling === job.id, onclick: () => cancelJob(job.id) })
    : el('button', { type: 'button', class: 'x', text: '×', title: t('Aus der Liste entfernen'), 'aria-label': t('Aus der Liste entfernen'), onclick: () => removeJob(job.id) });
  return el('div', { class: 'card job', 'data-id': job.id },
    thumb(job.path, job.album || job.title, 't48'),
    el('div', { class: 'body' },
      el('div', { class: 'head' }, el('span', { class: 'title', text: job.title || lastComponent(job.path) }),
        el('span', { class: 'badge ' + badgeClass, text: badgeText })),
      el('div', { class: 'meta', text: meta }),
      el('div', { class: 'progress' }, el('i', { class: lines.barClass, style: 'width:' + lines.width + '%' })),
      el('div', { class: 'lines' },
        el('span', { class: 'step' + (lines.failed ? ' error-text' : ''), text: lines.step }),
        el('span', { class: 'when', text: lines.when }))),
    button);
}

function updateQueue(section, shown, status) {
  for (const job of shown) {
    const card = section.querySelector('.job[data-id="' + job.id + '"]');
    if (!card) continue;
    const lines = jobLines(job, status);
    const bar = card.querySelector('.progress i');
    const width = lines.width + '%';
    if (bar.style.width !== width) bar.style.width = width;
    setText(card.querySelector('.step'), lines.step);
    setText(card.querySelector('.when'), lines.when);
  }
  setText($('log-text'), (status.log || []).join('\n'));
}

function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

async function cancelJob(id) {
  if (!confirm(t('Dieses Stück abbrechen? Das bisher Gerechnete geht verloren.'))) return;
  S.cancelling = id;
  drawQueue();
  try {
    await api('/api/queue/remove?id=' + enc(id), {});
  } catch (e) {
    S.cancelling = 0;
    errorToast(e);
  }
  poll();
}

async function removeJob(id) {
  try {
    await api('/api/queue/remove?id=' + enc(id), {});
  } catch (e) {
    errorToast(e);
  }
  poll();
}

async function clearFinished() {
  try {
    await api('/api/queue/clear', {});
  } catch (e) {
    errorToast(e);
  }
  poll();
}
