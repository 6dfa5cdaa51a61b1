#!/usr/bin/env bash
# Rebuilds examples/bundle from the real daily prices in ../shared/data (AAPL, COKE, GOOGL,
# TSLA, YHOO, 2015-2017), with an equal-weight index USEW of those stocks and a future
# USEW_F on it beside them.
#   examples/make_bundle.sh [path/to/veltra] [path/to/daily-us-stocks-2015-2017.csv]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
veltra="${1:-$here/../build/bin/veltra}"
csv="${2:-$here/../../shared/data/daily-us-stocks-2015-2017.csv}"
rm -rf "$here/bundle"
"$veltra" bundle import --csv "$csv" --out "$here/bundle" --index USEW --future USEW_F
cp "$here/bundle-LICENSE.txt" "$here/bundle/LICENSE"
echo "make_bundle: wrote $here/bundle"
