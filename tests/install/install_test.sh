#!/usr/bin/env bash
# install_test.sh CMAKE BUILD_DIR SOURCE_DIR CXX: see CMakeLists.txt beside this file.
set -euo pipefail
trap 'echo "install_test: line $LINENO: $BASH_COMMAND failed" >&2' ERR
# The plug-in posts to the fixed 127.0.0.1:10300: in a network namespace of its own when
# one can be made, so that other programs on the machine holding that port do not matter.
if [ -z "${INSTALL_TEST_NETNS:-}" ] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  INSTALL_TEST_NETNS=1 exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
cmake=$1 build=$2 src=$3 cxx=$4
port=10300

work=$(mktemp -d)
feedd=""
cleanup() {
  if [ -n "$feedd" ] && kill -0 "$feedd" 2>/dev/null; then
    kill -TERM "$feedd"
    wait "$feedd" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for f in bin/veltra bin/veltra-feedd lib/libveltra.so lib/libveltra_pro_mod.so \
         share/veltra-pro/results.sql include/veltra_pro/mod.hpp include/veltra/mod.hpp \
         include/veltra_feed/kinds.hpp; do
  [ -e "$prefix/$f" ] || fail "$f is not installed under $prefix"
done
# The binaries take their libraries from the prefix, not from the build tree.
# The output is taken whole before it is matched: `ldd | grep -q` under pipefail fails when
# grep stops reading at its first match while ldd is still writing (SIGPIPE).
libs=$(ldd "$prefix/bin/veltra")
[[ "$libs" == *"=> $prefix/bin/../lib/libveltra.so"* ]] ||
  fail "bin/veltra does not load $prefix/lib/libveltra.so: $libs"

# Every installed header compiles with only the prefix on the include path.
{
  cd "$prefix/include"
  find . -name '*.hpp' | sed 's|^\./\(.*\)$|#include "\1"|'
} > "$work/all_headers.cpp"
"$cxx" -std=c++20 -fsyntax-only -I"$prefix/include" "$work/all_headers.cpp" ||
  fail "the installed headers do not compile on their own"

# A short backtest with the plug-in, everything from the prefix.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "127.0.0.1:$port is taken by another program; the plug-in posts there"
fi
sqlite3 "$work/results.sqlite" < "$prefix/share/veltra-pro/results.sql"
cat > "$work/veltra-pro.toml" <<CONF
sqlite_path = "$work/results.sqlite"
pid_path = "$work/pids"
bundle_path = "$src/examples/bundle"
dalvex_username = "install-test"
dalvex_password = "install-test"
dalvex_host = "127.0.0.1"
dalvex_port = 16010
CONF
cat > "$work/run.toml" <<RUN
[base]
start_date = 2015-03-02
end_date = 2015-04-30
strategy_file = "$src/examples/strategies/ma_cross.lua"
accounts = { STOCK = 100000 }
benchmark = "USEW"
frequency = "1d"

[mod.veltra_pro]
enabled = true
comment = "install test"
RUN

"$prefix/bin/veltra-feedd" --listen "127.0.0.1:$port" --db "$work/feeds.sqlite" \
  >"$work/feedd.log" 2>&1 &
feedd=$!
for _ in $(seq 200); do
  curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  kill -0 "$feedd" 2>/dev/null || fail "veltra-feedd did not start: $(cat "$work/feedd.log")"
  sleep 0.05
done

env -u VELTRA_MOD_PATH VELTRA_PRO_CONF="$work/veltra-pro.toml" \
  "$prefix/bin/veltra" run "$work/run.toml" >"$work/run.log" 2>&1 ||
  fail "veltra run from $prefix failed: $(cat "$work/run.log")"
kill -TERM "$feedd"
wait "$feedd" || true
feedd=""

runs=$(sqlite3 "$work/results.sqlite" "SELECT count(*) FROM backtests")
[ "$runs" = 1 ] || fail "the results database holds $runs runs, not 1"
id=$(sqlite3 "$work/results.sqlite" "SELECT id FROM backtests")
risk=$(sqlite3 "$work/feeds.sqlite" "SELECT count(*) FROM risk_feeds WHERE backtest_id = $id")
[ "$risk" -gt 30 ] || fail "veltra-feedd stored $risk risk records of run $id"
echo "install_test: run $id from $prefix: $risk risk records"
