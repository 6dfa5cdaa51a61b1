// The page of a path with nothing behind it. On a run's address (/runs/{id}) it names the
// run and waits for it: a page opened before the run's first post turns into the run's page
// as soon as the run is stored.
'use strict';

(() => {
  const what = document.getElementById('what');
  const run = /^\/runs\/([^/]+)$/.exec(location.pathname);
  if (!run) {
    document.title = 'No such page · veltra-feedd';
    document.getElementById('title').textContent = 'No such page';
    what.textContent = `This server has no page at ${JSON.stringify(decodeURIComponent(location.pathname))}.`;
    return;
  }
  const id = decodeURIComponent(run[1]);
  const alg = new URLSearchParams(location.search).get('algorithm_id');
  what.textContent = `This database has no run with backtest_id ${JSON.stringify(id)}` +
    (alg ? ` and algorithm_id ${JSON.stringify(alg)}` : '') +
    '. It may not have posted yet, or it was stored in another database.';
  document.getElementById('waiting').hidden = false;
  // The positions of a day long before any run: a cheap question that only a stored run answers.
  const probe = `${API}/runs/${encodeURIComponent(id)}/positions?` +
    new URLSearchParams({ day: '1970-01-01', ...(alg ? { algorithm_id: alg } : {}) });
  poll(async () => {
    const res = await fetch(probe);
    if (res.ok) location.reload();
  }, 1000);
})();
