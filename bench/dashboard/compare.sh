#!/usr/bin/env bash
# The render benchmark (render.sh) of several builds, interleaved round by round on the same
# machine, and the medians over the rounds of each build's figures (each round's own figures
# are medians over its opens and polls).
#   bench/dashboard/compare.sh NAME=BUILD_DIR...     ROUNDS (default 3), and render.mjs's
#   OPENS, STREAM_SECONDS, STOCKS; each round's output is kept in $OUT (default a temp folder)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
rounds="${ROUNDS:-3}"
out="${OUT:-$(mktemp -d -t veltra-render-compare-XXXXXX)}"
mkdir -p "$out"
[ $# -ge 1 ] || { echo "usage: $0 NAME=BUILD_DIR..." >&2; exit 2; }
for ((r = 1; r <= rounds; r++)); do
  for pair in "$@"; do
    name="${pair%%=*}" dir="${pair#*=}"
    echo "round $r: $name ($dir)" >&2
    "$here/render.sh" "$dir" > "$out/$name.$r.txt" 2>&1 || { cat "$out/$name.$r.txt" >&2; exit 1; }
  done
done
echo "rounds: $rounds, output in $out"
node - "$out" "$rounds" "$@" <<'JS'
const fs = require('fs');
const [out, rounds, ...pairs] = process.argv.slice(2);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const keys = ['first', 'seen', 'trades', 'series', 'redraw', 'views', 'poll', 'heapBefore', 'heapAfter'];
console.log(['build', ...keys].join('\t'));
for (const pair of pairs) {
  const name = pair.split('=')[0], results = [];
  for (let r = 1; r <= +rounds; r++) {
    const line = fs.readFileSync(`${out}/${name}.${r}.txt`, 'utf8').split('\n').find((l) => l.startsWith('result '));
    if (line) results.push(JSON.parse(line.slice(7)));
  }
  console.log([name, ...keys.map((k) => {
    const xs = results.map((x) => x[k]).filter((x) => x !== null && x !== undefined);
    return xs.length ? median(xs).toFixed(k.startsWith('heap') ? 1 : 0) : '-';
  })].join('\t'));
}
JS
