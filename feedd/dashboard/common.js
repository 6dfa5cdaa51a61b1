// Shared helpers of the dashboard pages: requests, the server's state, number formats,
// sortable tables, polling, downloads, chart colours.
'use strict';

const API = '/api/v1/dashboard';

class ApiError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

// Whether the server answers, as the page last saw it: a notice at the top of the page while
// it does not (the page keeps what it has and asks again), gone when it answers again.
const server = {
  downSince: null,
  listeners: [],
  onChange(fn) { this.listeners.push(fn); },
  _notice() {
    let n = document.getElementById('notice');
    if (!n) {
      n = el('div', { id: 'notice', class: 'notice', role: 'status', hidden: true });
      document.body.prepend(n);
    }
    return n;
  },
  down(why) {
    if (this.downSince === null) this.downSince = new Date();
    const n = this._notice();
    n.textContent = `veltra-feedd does not answer since ${this.downSince.toISOString().slice(11, 19)} UTC (${why}). ` +
      'This page shows what it had and asks again every few seconds.';
    n.hidden = false;
    for (const fn of this.listeners) fn(false);
  },
  up() {
    if (this.downSince === null) return;
    this.downSince = null;
    this._notice().hidden = true;
    for (const fn of this.listeners) fn(true);
  },
};

// A GET of the server; network failures and 5xx answers mark the server down, any other
// answer up. Throws ApiError with the server's message.
async function request(url) {
  let res;
  try {
    res = await fetch(url);
  } catch (e) {
    server.down('no connection');
    throw new ApiError(0, `${url}: no answer from veltra-feedd (${e.message})`);
  }
  if (res.status >= 500) server.down(`status ${res.status}`);
  else server.up();
  return res;
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  return q.toString() ? '?' + q : '';
}

// GET of a JSON answer; throws ApiError with the server's message.
async function getJson(url) {
  const res = await request(url);
  const body = await res.json().catch(() => ({}));
  if (!res.ok) throw new ApiError(res.status, body.error || `${url}: status ${res.status}`);
  return body;
}
const api = (path, params = {}) => getJson(API + path + query(params));

// GET of a CSV answer as rows (VeltraCalc.parseCsv; the columns in keepText stay texts).
async function apiCsv(path, params = {}, keepText = []) {
  const url = API + path + query({ ...params, format: 'csv' });
  const res = await request(url);
  const text = await res.text();
  if (!res.ok) throw new ApiError(res.status, `${url}: status ${res.status}`);
  return VeltraCalc.parseCsv(text, keepText);
}

function csvUrl(path, params = {}) {
  return API + path + query({ format: 'csv', ...params });
}

// A run's key: its algorithm id and backtest id, after its source on a server of several
// machines.
const runKey = (r) => (r.source == null ? '' : `${r.source}\t`) + `${r.algorithm_id}\t${r.backtest_id}`;

// The plain API's entry of every run ({status, comment, params, started_at, ...} where the
// server gives them), by runKey; empty when it cannot be read.
async function runFields() {
  const byKey = new Map();
  try {
    const { runs } = await getJson('/api/v1/runs');
    for (const r of runs || []) byKey.set(runKey(r), r);
  } catch (e) {
    if (e.status === 0) throw e;
  }
  return byKey;
}

// A run's status from the plain API's entry; live or finished from the dashboard's own
// answer where the server gives none.
const statusOf = (fields, live) => (fields && fields.status) || (live ? 'live' : 'finished');
// A run's name: its comment, else its ids.
const runName = (r, fields) => (fields && fields.comment) || `${r.backtest_id} · algorithm ${r.algorithm_id}`;

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'style') throw new Error('style attributes are refused by the pages\' policy: set element.style');
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) e.append(c);
  return e;
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const pct = (v, d = 2) => (isNum(v) ? (v * 100).toFixed(d) + '%' : '–');
const num = (v, d = 2) => (isNum(v) ? v.toFixed(d) : v === Infinity ? '∞' : '–');
const money = (v) => (isNum(v) ? v.toLocaleString('en-US', { maximumFractionDigits: 0 }) : '–');
function plain(v) {
  if (v === null || v === undefined) return '';
  if (isNum(v)) return Math.abs(v) >= 1e5 || Number.isInteger(v) ? String(Math.round(v * 100) / 100) : String(+v.toPrecision(8));
  return String(v);
}
const signClass = (v) => (isNum(v) ? (v > 0 ? 'pos' : v < 0 ? 'neg' : '') : '');
const day = (dt) => (typeof dt === 'string' ? dt.slice(0, 10) : '');
// "YYYY-MM-DD HH:MM:SS" (UTC) as seconds since 1970, uPlot's time unit.
function toTs(dt) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2}):(\d{2}))?/.exec(dt || '');
  if (!m) return null;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0)) / 1000;
}
// A run's page; a backtest id that several runs share is told apart by the algorithm id and,
// on a server of several machines, the source.
const runHref = (r, shared) =>
  '/runs/' + encodeURIComponent(r.backtest_id) +
  (shared ? query({ algorithm_id: r.algorithm_id, source: r.source }) : '');

// A table whose header sorts it: columns [{key, label, text?, fmt?, cls?, render?}]. With
// `page`, it shows that many rows at a time of the sorted whole (pager(): the controls).
// With `fixedRows` the caller never changes a row in place (a changed row is a new object)
// and only appends to an array it sets again: set() then leaves a page showing the same
// rows as it is, and sorts again only when the rows or the order changed.
class SortTable {
  constructor(columns, { onRow, rowKey, page = 0, onDraw, fixedRows = false } = {}) {
    this.columns = columns;
    this.onRow = onRow;
    this.rowKey = rowKey;
    this.onDraw = onDraw;
    this.page = page;
    this.fixedRows = fixedRows;
    this._shown = null;    // the rows drawn, when fixedRows
    this._sorted = null;   // {rows, length, key, dir, out}: the last sort, when fixedRows
    this.offset = 0;
    this.sortKey = null;
    this.dir = 1;
    this.rows = [];
    this.selected = null;
    this.head = el('tr');
    this.body = el('tbody');
    this.table = el('table', {}, el('thead', {}, this.head), this.body);
    this.setColumns(columns);
  }
  setColumns(columns) {
    this.columns = columns;
    this._shown = null;
    this.head.replaceChildren(...columns.map((c) =>
      el('th', { class: c.text ? 'text' : '', 'data-key': c.key, 'data-dir': this.sortKey === c.key ? this.dir : '',
        onclick: () => this.sortBy(c.key) }, c.label)));
  }
  sortBy(key, dir) {
    this.dir = dir ?? (this.sortKey === key ? -this.dir : 1);
    this.sortKey = key;
    this.offset = 0;
    for (const th of this.head.children) th.dataset.dir = th.dataset.key === key ? this.dir : '';
    this.render();
  }
  set(rows, { keepPage = true } = {}) {
    this.rows = rows;
    if (!keepPage || this.offset >= rows.length) this.offset = 0;
    this.render(this.fixedRows);
  }
  sorted() {
    const c = this._sorted, rows = this.rows;
    if (this.fixedRows && c && c.rows === rows && c.length === rows.length && c.key === this.sortKey && c.dir === this.dir) return c.out;
    const col = this.columns.find((x) => x.key === this.sortKey);
    const out = !col || !col.value ? VeltraCalc.sortRows(rows, this.sortKey, this.dir)
      : VeltraCalc.sortRows(rows.map((r) => ({ r, k: col.value(r) })), 'k', this.dir).map((x) => x.r);
    if (this.fixedRows) this._sorted = { rows, length: rows.length, key: this.sortKey, dir: this.dir, out };
    return out;
  }
  turn(by) {
    this.offset = Math.max(0, Math.min(this.offset + by * this.page, Math.max(0, this.rows.length - 1)));
    this.render();
  }
  // Draws the page; with `unlessSame`, a page of the same rows (and selection) drawn last
  // time is left as it is.
  render(unlessSame = false) {
    let rows = this.sorted();
    if (this.page) rows = rows.slice(this.offset, this.offset + this.page);
    const last = this._shown;
    if (unlessSame && last && last.selected === this.selected && last.rows.length === rows.length && rows.every((r, k) => r === last.rows[k])) {
      if (this.onDraw) this.onDraw(this);
      return;
    }
    this._shown = this.fixedRows ? { rows, selected: this.selected } : null;
    this.body.replaceChildren(...rows.map((r) => {
      const tr = el('tr', { 'data-id': this.rowKey ? this.rowKey(r) : null },
        this.columns.map((c) => {
          const v = c.value ? c.value(r) : r[c.key];
          const content = c.render ? c.render(r) : c.fmt ? c.fmt(v, r) : plain(v);
          return el('td', { class: [c.text ? 'text' : '', c.cls ? c.cls(v, r) : ''].join(' ').trim() }, content);
        }));
      if (this.rowKey && this.selected === this.rowKey(r)) tr.classList.add('sel');
      if (this.onRow) tr.addEventListener('click', (e) => this.onRow(r, tr, e));
      return tr;
    }));
    if (this.onDraw) this.onDraw(this);
  }
}

// Calls fn at most once per `ms` (never below a second), one call at a time, until stopped.
// While the server does not answer it asks every 2 s.
function poll(fn, ms = 1000) {
  let timer = null, stopped = false;
  const wait = () => (server.downSince ? 2000 : Math.max(1000, typeof ms === 'function' ? ms() : ms));
  const tick = async () => {
    try { await fn(); } catch (e) { console.warn('poll:', e.message); }
    if (!stopped) timer = setTimeout(tick, wait());
  };
  timer = setTimeout(tick, wait());
  return () => { stopped = true; clearTimeout(timer); };
}

function showMessage(main, title, text, back = true) {
  main.replaceChildren(el('section', { class: 'message', id: 'message' },
    el('h2', {}, title), el('p', {}, text), back ? el('p', {}, el('a', { href: '/' }, 'All runs')) : null));
}

function saveBlob(name, blob) {
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
const download = (name, text) => saveBlob(name, new Blob([text], { type: 'text/csv' }));

// The page's colours (style.css variables), for what a canvas draws.
function colour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}
function axisStyle() {
  const fg = colour('--muted'), line = colour('--line');
  return { stroke: fg, grid: { stroke: line, width: 1 }, ticks: { stroke: line, width: 1 } };
}
const darkScheme = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

// A chart as a PNG file: its title, the plot and the legend's series names on the page's
// background.
function chartPng(u, title, name) {
  const src = u.ctx.canvas, pad = 8 * devicePixelRatio, head = 24 * devicePixelRatio;
  const out = document.createElement('canvas');
  out.width = src.width + 2 * pad;
  out.height = src.height + head + 2 * pad;
  const ctx = out.getContext('2d');
  ctx.fillStyle = colour('--card') || '#fff';
  ctx.fillRect(0, 0, out.width, out.height);
  ctx.fillStyle = colour('--fg') || '#000';
  ctx.font = `${14 * devicePixelRatio}px system-ui, sans-serif`;
  let x = pad;
  ctx.fillText(title, x, pad + 14 * devicePixelRatio);
  x += ctx.measureText(title + '   ').width;
  u.series.slice(1).forEach((s, k) => {
    if (!s.show || !s.label) return;
    ctx.fillStyle = (u.colours || [])[k] || colour('--fg');
    ctx.fillRect(x, pad + 4 * devicePixelRatio, 10 * devicePixelRatio, 10 * devicePixelRatio);
    ctx.fillStyle = colour('--fg');
    ctx.fillText(s.label, x + 14 * devicePixelRatio, pad + 14 * devicePixelRatio);
    x += ctx.measureText(s.label).width + 28 * devicePixelRatio;
  });
  ctx.drawImage(src, pad, pad + head);
  out.toBlob((blob) => saveBlob(name, blob), 'image/png');
}
