// Shared helpers of the dashboard pages: requests, number formats, sortable tables, polling.
'use strict';

const API = '/api/v1/dashboard';

class ApiError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

// GET of a dashboard query; throws ApiError with the server's message.
async function api(path, params = {}) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  const url = API + path + (q.toString() ? '?' + q : '');
  const res = await fetch(url);
  const body = await res.json().catch(() => ({}));
  if (!res.ok) throw new ApiError(res.status, body.error || `${url}: status ${res.status}`);
  return body;
}

function csvUrl(path, params = {}) {
  const q = new URLSearchParams({ format: 'csv' });
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  return API + path + '?' + q;
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) e.append(c);
  return e;
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const pct = (v, d = 2) => (isNum(v) ? (v * 100).toFixed(d) + '%' : '–');
const num = (v, d = 2) => (isNum(v) ? v.toFixed(d) : '–');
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
const runHref = (r, shared) =>
  '/runs/' + encodeURIComponent(r.backtest_id) + (shared ? '?algorithm_id=' + encodeURIComponent(r.algorithm_id) : '');

// A table whose header sorts it: columns [{key, label, text?, fmt?, cls?}].
class SortTable {
  constructor(columns, { onRow, rowKey } = {}) {
    this.columns = columns;
    this.onRow = onRow;
    this.rowKey = rowKey;
    this.sortKey = null;
    this.dir = 1;
    this.rows = [];
    this.selected = null;
    this.head = el('tr', {}, columns.map((c) =>
      el('th', { class: c.text ? 'text' : '', 'data-key': c.key, onclick: () => this.sortBy(c.key) }, c.label)));
    this.body = el('tbody');
    this.table = el('table', {}, el('thead', {}, this.head), this.body);
  }
  sortBy(key) {
    this.dir = this.sortKey === key ? -this.dir : 1;
    this.sortKey = key;
    for (const th of this.head.children) th.dataset.dir = th.dataset.key === key ? this.dir : '';
    this.render();
  }
  set(rows) { this.rows = rows; this.render(); }
  render() {
    let rows = this.rows;
    if (this.sortKey) {
      const k = this.sortKey, d = this.dir;
      rows = [...rows].sort((a, b) => {
        const x = a[k], y = b[k];
        if (x === y) return 0;
        if (x === null || x === undefined) return 1;
        if (y === null || y === undefined) return -1;
        return (x < y ? -1 : 1) * d;
      });
    }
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
  }
}

// Calls fn at most once per `ms` (never below a second), one call at a time, until stopped.
function poll(fn, ms = 1000) {
  let timer = null, stopped = false;
  const wait = () => Math.max(1000, typeof ms === 'function' ? ms() : ms);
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

function download(name, text) {
  const a = el('a', { href: URL.createObjectURL(new Blob([text], { type: 'text/csv' })), download: name });
  document.body.append(a);
  a.click();
  a.remove();
}
