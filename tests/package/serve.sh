# The installed helper started from the installed files, and the installed
# quorvanectl asking it for the status as the owner (uid $1): any answer but
# "helper not running" or a refused peer. Run by package_test.sh inside a
# throwaway root (an overlay), in its private namespaces.
fail() { echo "FAIL: $*" >&2; exit 1; }
echo "   -- the installed helper answers the installed quorvanectl"
log=$(mktemp)
mkdir -p /run/quorvane
rm -f /run/quorvane/helper.sock
/opt/quorvane/libexec/quorvane-helper >"$log" 2>&1 &
helper=$!
for _ in $(seq 300); do
  [ -S /run/quorvane/helper.sock ] && break
  kill -0 "$helper" 2>/dev/null || { cat "$log"; fail "the helper exited"; }
  sleep 0.1
done
[ -S /run/quorvane/helper.sock ] || { cat "$log"; kill "$helper"; fail "no socket"; }
set +e
setpriv --reuid="$1" --regid="$1" --clear-groups /opt/quorvane/bin/quorvanectl status >"$log.status" 2>&1
code=$?
set -e
cat "$log.status"
kill -TERM "$helper"
wait "$helper" || { cat "$log"; fail "the helper did not stop cleanly"; }
[ "$code" -ne 3 ] || { cat "$log"; fail "quorvanectl could not reach the helper"; }
rm -f "$log" "$log.status"
