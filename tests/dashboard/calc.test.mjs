// The dashboard's pure computations (feedd/dashboard/calc.js) against values worked out by
// hand: each case names the function, its arguments and the answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const C = require('../../feedd/dashboard/calc.js');

// Equal, with numbers compared to 1e-9 (the figures below are rounded by hand).
function near(got, want, where = 'value') {
  if (typeof want === 'number' && Number.isFinite(want)) {
    assert.equal(typeof got, 'number', `${where}: ${got} is not a number`);
    assert.ok(Math.abs(got - want) <= 1e-9 * Math.max(1, Math.abs(want)), `${where}: ${got} != ${want}`);
  } else if (want instanceof Map) {
    near([...got], [...want], where);
  } else if (Array.isArray(want)) {
    assert.ok(Array.isArray(got), `${where}: not an array`);
    assert.equal(got.length, want.length, `${where}: length`);
    want.forEach((w, i) => near(got[i], w, `${where}[${i}]`));
  } else if (want && typeof want === 'object') {
    assert.deepEqual(Object.keys(got).sort(), Object.keys(want).sort(), `${where}: keys`);
    for (const k of Object.keys(want)) near(got[k], want[k], `${where}.${k}`);
  } else {
    assert.equal(got, want, where);
  }
}

const d = (k) => `2020-01-${String(k + 1).padStart(2, '0')} 15:00:00`;
const days = (n) => Array.from({ length: n }, (_, k) => d(k));

// Trades of three instruments: A bought twice and sold in two parts (one round trip), B
// sold short then bought back beyond flat (a closed short, then an open long), C still open.
const trade = (id, order_book_id, side, q, p, cost, day, order_id = id) =>
  ({ id, order_book_id, side, last_quantity: q, last_price: p, transaction_cost: cost, calendar_dt: d(day), order_id, position_effect: '' });
const trades = [
  trade(3, 'A', 'SELL', 150, 13, 1, 3), trade(1, 'A', 'BUY', 100, 10, 1, 1), trade(2, 'A', 'BUY', 100, 12, 1, 2),
  trade(4, 'A', 'SELL', 50, 9, 1, 4), trade(5, 'B', 'SELL', 10, 50, 0.5, 2), trade(6, 'B', 'BUY', 30, 55, 0.5, 5),
  trade(7, 'C', 'BUY', 5, 20, 0, 6),
];

const cases = [
  ['drawdown: value over the running peak, gaps kept', () => C.drawdown([1, 2, 1, null, 3, 1.5]), [0, 0, -0.5, null, 0, -0.5]],
  ['drawdown of nothing', () => C.drawdown(undefined), []],
  // Peak 1.2 on day 1, trough 0.9 on day 2, back at 1.3 on day 4; 1.3 to 1.17 and back on
  // day 6; 1.3 to 1.1 on day 7, not recovered.
  ['drawdown periods, deepest first, the open one without recovery',
    () => C.drawdownPeriods(days(8), [1, 1.2, 0.9, 1.0, 1.3, 1.17, 1.3, 1.1], 5), [
      { start: d(1), trough: d(2), recovery: d(4), depth: -0.25, days: 3 },
      { start: d(6), trough: d(7), recovery: null, depth: 1.1 / 1.3 - 1, days: 1 },
      { start: d(4), trough: d(5), recovery: d(6), depth: -0.1, days: 2 },
    ]],
  ['drawdown periods: only the n deepest', () => C.drawdownPeriods(days(8), [1, 1.2, 0.9, 1.0, 1.3, 1.17, 1.3, 1.1], 1).length, 1],
  ['drawdown periods of a rising series', () => C.drawdownPeriods(days(3), [1, 2, 3]), []],
  // Jan 2020 ends at 1.1 (+10%), Feb at 0.99 (-10%), the year -1%; Jan 2021 at 1.089 (+10%).
  ['monthly returns chain each month to the one before',
    () => C.monthlyReturns(['2020-01-30', '2020-01-31', '2020-02-28', '2021-01-29'], [1.0, 1.1, 0.99, 1.089], 1),
    new Map([['2020', { months: [0.1, -0.1, ...new Array(10).fill(null)], total: -0.01 }],
      ['2021', { months: [0.1, ...new Array(11).fill(null)], total: 0.1 }]])],
  ['daily returns from values', () => C.returnsOf([1, 1.1, null, 2, 1]), [null, 0.1, null, null, -0.5]],
  // Window 3, four periods a year (sqrt 2). Days 0-2: mean 1/150, sample sd sqrt(7/30000);
  // benchmark variance 1/30000, covariance 1/12000: beta 2.5. Days 1-3: mean 1/300, the same
  // sd; benchmark variance 1e-4, covariance 1e-4: beta 1.
  ['rolling sharpe, volatility and beta over a full window',
    () => C.rolling([0.01, -0.01, 0.02, 0], [0.01, 0, 0.01, -0.01], 3, 4), {
      sharpe: [null, null, 0.8728715609439694, 0.4364357804719847],
      vol: [null, null, 0.030550504633038933, 0.030550504633038933],
      beta: [null, null, 2.5, 1],
    }],
  ['rolling: a missing day keeps its windows empty, a flat window has no sharpe',
    () => C.rolling([0.01, null, 0.01, 0.01, 0.01], null, 2, 1), {
      sharpe: [null, null, null, null, null], vol: [null, null, null, 0, 0], beta: [null, null, null, null, null],
    }],
  ['histogram: equal bins, the largest value in the last', () => C.histogram([0, 1, 2, 3, 4, 10, null, NaN], 5),
    { lo: 0, width: 2, counts: [2, 2, 1, 0, 1] }],
  ['histogram of equal values', () => C.histogram([3, 3], 5), { lo: 3, width: 0, counts: [2] }],
  ['histogram of nothing', () => C.histogram([null], 5), { lo: 0, width: 0, counts: [] }],
  ['exposure: market over total value', () => C.exposure([50, null, 0, 30], [100, 100, 0, 120]), [0.5, null, null, 0.25]],
  ['summary extras: capital, benchmark, excess, Calmar, best and worst day', () => C.summaryExtras({
    dts: days(3),
    port: { starting_cash: [1000, 1000, 1000], total_value: [1000, 1100, 1050], total_returns: [0, 0.1, 0.05],
      annualized_returns: [0, 0.2, 0.3], daily_returns: [0, 0.1, -0.05] },
    bench: { total_returns: [0, 0.02, 0.03] }, maxDrawdown: -0.05,
  }), { start_capital: 1000, end_capital: 1050, benchmark_returns: 0.03, excess_returns: 0.02, calmar: 6,
    best_day: { value: 0.1, dt: d(1) }, worst_day: { value: -0.05, dt: d(2) } }],
  ['summary extras of a run with no days', () => C.summaryExtras({ dts: [], port: {}, bench: {}, maxDrawdown: null }),
    { start_capital: null, end_capital: null, benchmark_returns: null, excess_returns: null, calmar: null, best_day: null, worst_day: null }],
  // A: 100 @10 + 100 @12 (average 11), 150 sold @13 (+300), 50 @9 (-100), costs 4: +196.
  // B: short 10 @50, bought 30 @55: -50 less costs 1 = -51; the 20 left open a long.
  ['round trips: flat to flat per instrument, costs taken off, reversals open the next', () => C.roundTrips(trades), {
    trips: [
      { order_book_id: 'A', side: 'long', open_dt: d(1), close_dt: d(4), trades: 4, quantity: 200, pnl: 196, closed: true },
      { order_book_id: 'B', side: 'short', open_dt: d(2), close_dt: d(5), trades: 2, quantity: 10, pnl: -51, closed: true },
      { order_book_id: 'B', side: 'long', open_dt: d(5), close_dt: null, trades: 1, quantity: 20, pnl: 0, closed: false },
      { order_book_id: 'C', side: 'long', open_dt: d(6), close_dt: null, trades: 1, quantity: 5, pnl: 0, closed: false },
    ],
    closed: 2, wins: 1, win_rate: 0.5, gross_profit: 196, gross_loss: 51, profit_factor: 196 / 51,
  }],
  ['round trips: only winners have no finite profit factor', () => C.roundTrips([trade(1, 'A', 'BUY', 100, 10, 0, 1), trade(2, 'A', 'SELL', 100, 11, 0, 2)]).profit_factor, Infinity],
  ['round trips of no trades', () => C.roundTrips([]), { trips: [], closed: 0, wins: 0, win_rate: null, gross_profit: 0, gross_loss: 0, profit_factor: null }],
  ['a rejected order from its warning line',
    () => C.rejectedOrder('2015-01-05 15:00:00 WARNING order_shares(AAPL, -100) rejected: AAPL is suspended on 2015-01-05'),
    { calendar_dt: '2015-01-05 15:00:00', kind: 'order_shares', order_book_id: 'AAPL', amount: -100, reason: 'AAPL is suspended on 2015-01-05' }],
  ['not a rejection: another level', () => C.rejectedOrder('2015-01-05 15:00:00 INFO order_shares(AAPL, 1) rejected: x'), null],
  ['not a rejection: a plain line', () => C.rejectedOrder('2015-01-05 15:00:00 WARNING the order was not rejected'), null],
  ['orders: fills grouped by order, rejections from the log, by day', () => C.orders(
    [trade(1, 'A', 'BUY', 100, 10, 1, 1, 'o1'), trade(2, 'A', 'BUY', 300, 12, 2, 1, 'o1'), trade(3, 'B', 'SELL', 5, 7, 0, 3, 'o2')],
    [{ text: `${d(2)} WARNING order_target_percent(C, 0.5) rejected: C has no price yet` }, { text: `${d(2)} INFO hello` }]), [
    { calendar_dt: d(1), order_id: 'o1', order_book_id: 'A', side: 'BUY', position_effect: '', quantity: 400, price: 11.5, cost: 3, status: 'filled', reason: '' },
    { calendar_dt: d(2), order_id: '', order_book_id: 'C', side: 'BUY', position_effect: '', quantity: 0.5, price: null, cost: null, status: 'rejected', reason: 'order_target_percent: C has no price yet' },
    { calendar_dt: d(3), order_id: 'o2', order_book_id: 'B', side: 'SELL', position_effect: '', quantity: 5, price: 7, cost: 0, status: 'filled', reason: '' },
  ]],
  ['trade filter: the instrument in any case and part, and the side',
    () => C.filterTrades([{ order_book_id: 'AAPL', side: 'BUY' }, { order_book_id: 'AAPL', side: 'SELL' }, { order_book_id: 'MSFT', side: 'BUY' }],
      { instrument: ' apl ', side: 'SELL' }), [{ order_book_id: 'AAPL', side: 'SELL' }]],
  ['trade filter: nothing asked keeps all', () => C.filterTrades([{ order_book_id: 'X', side: 'BUY' }]).length, 1],
  ['sort: by a key, nulls last, descending', () => C.sortRows([{ k: 2 }, { k: null }, { k: 3 }, { k: 1 }], 'k', -1).map((r) => r.k), [3, 2, 1, null]],
  ['markers thinned to one per kind and bucket', () => C.thinMarkers([0, 1, 2, 5, 9, 1.5, null], ['B', 'B', 'S', 'B', 'B', 'S', 'B'], 4), [0, 2, 3, 4]],
  ['CSV: quotes, doubled quotes, empty cells, numbers', () => C.parseCsv('id,order_book_id,last_price,note\r\n1,AAPL,10.5,\r\n2,"A,""B""",-1e-3,""\r\n'), [
    { id: 1, order_book_id: 'AAPL', last_price: 10.5, note: null }, { id: 2, order_book_id: 'A,"B"', last_price: -0.001, note: '' }]],
  ['CSV: columns kept as text', () => C.parseCsv('id,order_book_id\n7,1e5\n', ['order_book_id']), [{ id: 7, order_book_id: '1e5' }]],
  ['CSV of a header only', () => C.parseCsv('id,text\r\n'), []],
  ['settings: sections, comments, values as written', () => C.settingsRows(
    '# run\n[base]\nstart_date = 2015-01-05 # first day\naccounts = { STOCK = 100000 }\n\n[mod.veltra_pro]\ncomment = "a # b"\n'), [
    { key: 'base.start_date', value: '2015-01-05' }, { key: 'base.accounts', value: '{ STOCK = 100000 }' },
    { key: 'mod.veltra_pro.comment', value: '"a # b"' }]],
  ['settings: a JSON object flattened, texts as they are', () => C.settingsRows(
    '{"base": {"start_date": "2015-03-02", "accounts": {"STOCK": 100000}, "frequency": "1d"}, "extra": {}, "list": [1, "a"], "on": true}'), [
    { key: 'base.start_date', value: '2015-03-02' }, { key: 'base.accounts.STOCK', value: '100000' }, { key: 'base.frequency', value: '1d' },
    { key: 'extra', value: '{}' }, { key: 'list', value: '[1,"a"]' }, { key: 'on', value: 'true' }]],
  ['settings of no text', () => C.settingsRows(null), []],
  ['parameters that differ, a missing one differs', () => C.differingParams([{ fast: 5, slow: 20 }, { fast: 10, slow: 20 }, { fast: 5 }]), ['fast', 'slow']],
  ['parameters all alike', () => C.differingParams([{ a: 1 }, { a: 1 }, null].slice(0, 2)), []],
  ['parameter text', () => C.paramText({ fast: 5, name: 'x', on: true }), 'fast=5 name=x on=true'],
  ...[['FAST=5 failed', true], ['fast=10', false], ['', true], ['cross slow=20', true]].map(([q, want]) =>
    [`run search '${q}'`, () => C.runMatches({ comment: 'ma_cross fast=5 slow=20', params: { fast: 5, slow: 20 }, status: 'failed' }, q), want]),
  ...[[3.21, '3.2 s'], [42, '42 s'], [185, '3 min 05 s'], [3725, '1 h 02 min'], [null, '']].map(([s, want]) =>
    [`duration ${s}`, () => C.duration(s), want]),
  ['file name from a run id', () => C.fileName(' run 1/2 '), 'run_1_2'],
];

for (const [name, run, want] of cases) test(name, () => near(run(), want));

test('day series: rows merged in any order keep every column on one sorted axis', () => {
  const s = new C.DaySeries((dt) => Number(dt.slice(8, 10)));
  const port = s.table(), plots = s.table();
  const last = s.merge({ id: [1, 2], calendar_dt: [d(2), d(3)], unit_net_value: [1.1, 1.2] }, port);
  near(last, { id: 2, calendar_dt: d(3), unit_net_value: 1.2 });
  s.mergeNamed({ id: [1, 2], calendar_dt: [d(0), d(3)], series_name: ['ma', 'ma'], value: [5, 'x'] }, plots);
  s.merge({ id: [3], calendar_dt: [d(2)], unit_net_value: [1.15] }, port);
  assert.equal(s.merge({ id: [] }, port), null);
  near(s.dts, [d(0), d(2), d(3)]);
  near(s.ts, [1, 3, 4]);
  near(port.unit_net_value, [null, 1.15, 1.2]);
  near(plots.ma, [5, null, null]);
  near([...s.at].sort(), [[d(0), 0], [d(2), 1], [d(3), 2]]);
});

// The state that follows a run's trades as they come: each piece's state worked by hand, the
// state before a piece left as it was, a page asked again counted once.
test('round trips taken piece by piece', () => {
  const at = (id) => trades.find((t) => t.id === id);
  const s0 = C.roundTripState();
  // A bought 100 @10 and 100 @12 (costs 1 each): long 200 at 11.
  const s1 = C.addRoundTrips(s0, [at(2), at(1)]);
  near(s1.trips, [{ order_book_id: 'A', side: 'long', open_dt: d(1), close_dt: null, trades: 2, quantity: 200, pnl: -2, closed: false }]);
  near(s1.open.get('A'), { k: 0, pos: 200, avg: 11 });
  // A sells 150 @13: +300, cost 1.
  const s2 = C.addRoundTrips(s1, [at(3)]);
  near(s2.trips, [{ order_book_id: 'A', side: 'long', open_dt: d(1), close_dt: null, trades: 3, quantity: 200, pnl: 297, closed: false }]);
  near(s2.open.get('A'), { k: 0, pos: 50, avg: 11 });
  near(C.tripStats(s2), { closed: 0, wins: 0, win_rate: null, gross_profit: 0, gross_loss: 0, profit_factor: null });
  near(s1.trips[0].pnl, -2, 'the state before');
  assert.equal(s1.trips.length, 1);
  near(s1.open.get('A'), { k: 0, pos: 200, avg: 11 }, 'the state before');
  // A's last 50 @9 close it at +196; B sold short 10 @50 and bought back 30 @55 closes at
  // -51, 20 open long; C opens.
  const s3 = C.addRoundTrips(s2, [at(4), at(5), at(6), at(7)]);
  near(C.tripStats(s3), { closed: 2, wins: 1, win_rate: 0.5, gross_profit: 196, gross_loss: 51, profit_factor: 196 / 51 });
  near(C.tripStats(s3, (id) => id === 'B'), { closed: 1, wins: 0, win_rate: 0, gross_profit: 0, gross_loss: 51, profit_factor: 0 });
  near(s3.trips.filter((t) => !t.closed).map((t) => [t.order_book_id, t.side, t.quantity]), [['B', 'long', 20], ['C', 'long', 5]]);
  near(s3.open.get('B'), { k: 2, pos: 20, avg: 55 });
  assert.ok(!s3.open.has('A'));
  assert.equal(C.addRoundTrips(s3, [at(6), at(7)]), s3, 'trades already taken change nothing');
  assert.equal(C.addRoundTrips(s3, []), s3);
});

// Incremental and whole-run computation agree however the trades (in id order, as the pages
// come) are cut into pieces. A
// longer hand-made series: two instruments, a reversal across pieces, a zero quantity.
const series = [
  trade(1, 'A', 'BUY', 100, 10, 1, 0), trade(2, 'B', 'SELL', 40, 20, 0.5, 0), trade(3, 'A', 'BUY', 50, 13, 1, 1),
  trade(4, 'A', 'SELL', 200, 12, 2, 2), trade(5, 'B', 'BUY', 0, 21, 0, 2), trade(6, 'B', 'BUY', 40, 18, 0.5, 3),
  trade(7, 'A', 'BUY', 80, 11, 1, 4), trade(8, 'B', 'BUY', 10, 19, 0.1, 4), trade(9, 'A', 'SELL', 30, 15, 0.3, 5),
  trade(10, 'B', 'SELL', 10, 17, 0.1, 6),
];
const cuts = (xs, at) => [0, ...at, xs.length].slice(1).map((end, k, ends) => xs.slice(k ? ends[k - 1] : 0, end));
const pieceCases = [
  ['every trade alone', series.map((t) => [t])],
  ...series.map((_, k) => [`two pieces, cut after ${k}`, cuts(series, [k])]),
  ['three pieces, each out of id order', cuts(series, [3, 7]).map((p) => [...p].reverse())],
  ['pieces that repeat the last trades of the one before', [series.slice(0, 4), series.slice(2, 8), series.slice(5)]],
];
test('round trips by pieces equal the whole run', () => {
  const whole = C.roundTrips(series);
  // A: long 150 at 11 sold 200 @12: +150 less 4 = 146, the 50 left open a short at 12, bought
  // back 80 @11: +50 less 1 = 49, the 30 left long at 11, sold 30 @15: +120 less 0.3.
  near(whole.trips.filter((t) => t.order_book_id === 'A').map((t) => [t.side, t.closed, t.pnl]),
    [['long', true, 146], ['short', true, 49], ['long', true, 119.7]]);
  for (const [name, pieces] of pieceCases) {
    const s = pieces.reduce((st, p) => C.addRoundTrips(st, p), C.roundTripState());
    near({ trips: s.trips, ...C.tripStats(s) }, whole, name);
  }
});

test('orders taken piece by piece keep the order of the whole run', () => {
  const logs = [
    { id: 11, text: `${d(2)} WARNING order_shares(C, 100) rejected: no price` },
    { id: 12, text: `${d(1)} WARNING order_shares(B, -5) rejected: suspended` },
    { id: 13, text: `${d(2)} INFO hello` },
  ];
  const fills = [trade(1, 'A', 'BUY', 100, 10, 1, 1, 'o1'), trade(2, 'A', 'BUY', 300, 12, 2, 1, 'o1'),
    trade(3, 'B', 'SELL', 5, 7, 0, 2, 'o2'), trade(4, 'B', 'SELL', 5, 9, 0, 2, 'o2')];
  const whole = C.orders(fills, logs);
  // Day 1: the filled o1 (400 at 11.5), then the rejection; day 2: o2 (10 at 8), then C.
  near(whole.map((o) => [o.calendar_dt, o.order_book_id, o.status, o.quantity, o.price]), [
    [d(1), 'A', 'filled', 400, 11.5], [d(1), 'B', 'rejected', -5, null], [d(2), 'B', 'filled', 10, 8], [d(2), 'C', 'rejected', 100, null]]);
  // The rejections first, then each fill alone: an order grows across pieces and a fill of
  // a day still goes before that day's rejections.
  let s = C.addOrders(C.orderState(), [], logs);
  const before = s.list;
  for (const t of fills) s = C.addOrders(s, [t]);
  near(s.list, whole);
  near([s.filled, s.rejected], [2, 2]);
  assert.equal(before.length, 2, 'the state before is left as it was');
  assert.equal(C.addOrders(s, fills.slice(2), logs.slice(1)), s, 'trades and lines already taken change nothing');
});
