# Runs inside the throwaway root (chroot, private mount and network
# namespaces) of package_test.sh, one phase at a time: install, upgrade,
# purge. The packages are under /pkg. Between the phases package_test.sh
# starts the installed helper and asks the installed quorvanectl.
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '   -- %s\n' "$*"; }
owner_file=/var/lib/quorvane/owner.json
helper=/opt/quorvane/libexec/quorvane-helper
unit=quorvane-helper.service
plist() { sed -n "/<key>$1<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}" "$2"; }
sum() { sha256sum "$1" | cut -d' ' -f1; }
# What dpkg installed is what it shipped: nothing the scripts wrote counts.
verified() {
  dpkg --verify quorvane >/tmp/verify.log 2>&1 || { cat /tmp/verify.log; fail "dpkg --verify: $1"; }
}
# The runtime copy is the system's openvpn, and the live Info.plist vouches
# for it and for the helper as shipped.
vouched() {
  cmp -s /usr/sbin/openvpn /opt/quorvane/runtime/openvpn || fail "the runtime copy: $1"
  [ "$(plist QRVRuntimeSHA256 /opt/quorvane/Info.plist)" = "$(sum /usr/sbin/openvpn)" ] ||
    fail "the runtime's digest: $1"
  [ "$(plist QRVHelperSHA256 /opt/quorvane/Info.plist)" = "$(sum "$helper")" ] ||
    fail "the helper's digest: $1"
  [ "$(stat -c '%U %a' /opt/quorvane/Info.plist /opt/quorvane/runtime/openvpn | xargs)" = \
    "root 644 root 755" ] || fail "owners and modes of what the postinst made: $1"
}
enabled() {
  [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "the unit is not enabled: $1"
  [ ! -L "/etc/systemd/system/$unit" ] || fail "the unit is masked: $1"
}

phase=$1

if [ "$phase" = install ]; then
step "a system uid is refused as the owner"
# People's accounts as Debian numbers them, whatever the host says.
printf 'UID_MIN 1000\nUID_MAX 60000\n' >/etc/login.defs
SUDO_UID=499 dpkg -i /pkg/quorvane.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
grep -q "uid 499 is a system account" /tmp/dpkg.log || { cat /tmp/dpkg.log; fail "no refusal"; }
grep -q "quorvane-helper --set-owner USER" /tmp/dpkg.log || fail "no way out named"
[ ! -e "$owner_file" ] || fail "owner.json written for uid 499"
[ "$(dpkg-query -W -f '${db:Status-Abbrev}' quorvane)" = "ii " ] || fail "not configured"
enabled "after the first install"
vouched "after the first install"
verified "after the first install"
set +e
setpriv --reuid=1000 --regid=1000 --clear-groups /usr/bin/quorvanectl status >/tmp/status.log 2>&1
code=$?
set -e
[ "$code" -eq 3 ] && grep -q "no owner yet: as root, run /opt/quorvane/libexec/quorvane-helper --set-owner" \
  /tmp/status.log || { cat /tmp/status.log; fail "quorvanectl status does not say how to set the owner"; }

step "the installing user becomes the owner"
SUDO_UID=1000 dpkg -i /pkg/quorvane.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
[ "$(cat "$owner_file")" = '{"uid":1000}' ] || fail "owner.json: $(cat "$owner_file")"
[ "$(stat -c '%U %a' "$owner_file")" = "root 644" ] || fail "owner.json's owner or mode"
[ "$(stat -c '%a' /var/lib/quorvane)" = "755" ] || fail "/var/lib/quorvane's mode"
for uid in 12 999 60001 65534; do
  "$helper" --set-owner "$uid" 2>/tmp/set.log && fail "--set-owner accepted uid $uid"
  grep -q "uid $uid is a system account; the owner must be a person's login account (uid 1000 to 60000" \
    /tmp/set.log || { cat /tmp/set.log; fail "--set-owner's refusal of $uid"; }
done
[ "$(cat "$owner_file")" = '{"uid":1000}' ] || fail "a refusal changed the owner"

fi

if [ "$phase" = upgrade ]; then
step "an upgrade keeps the owner, the identity and the settings"
echo '{"kept": true}' >/var/lib/quorvane/identity.json
mkdir -p /etc/quorvane && echo "# kept" >/etc/quorvane/quorvane.conf
SUDO_UID=1001 dpkg -i /pkg/newer.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "upgrade"; }
[ "$(cat "$owner_file")" = '{"uid":1000}' ] || fail "the upgrade changed the owner"
grep -q kept /var/lib/quorvane/identity.json || fail "the upgrade lost the identity"
grep -q kept /etc/quorvane/quorvane.conf || fail "the upgrade lost the settings"
rm /var/lib/quorvane/identity.json /etc/quorvane/quorvane.conf

step "an upgrade names an owner an older package took from a system account"
echo '{"uid":999}' >"$owner_file"
dpkg -i /pkg/newer.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "reinstall"; }
grep -q "Quorvane's owner, uid 999, is no person's login account" /tmp/dpkg.log ||
  { cat /tmp/dpkg.log; fail "the upgrade kept quiet about uid 999"; }
echo '{"uid":1000}' >"$owner_file"

vouched "after the upgrade"

step "an openvpn upgrade renews the runtime copy and its digest; dpkg --verify holds"
dpkg -i /pkg/openvpn.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "openvpn upgrade"; }
vouched "after the openvpn upgrade"
verified "after the openvpn upgrade"
fi

if [ "$phase" = purge ]; then
step "remove keeps the owner; install again enables the unit; purge leaves nothing"
dpkg --remove quorvane >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "remove"; }
[ ! -e /opt/quorvane/libexec/quorvane-helper ] || fail "remove left the helper"
[ ! -e /opt/quorvane/Info.plist ] && [ ! -e /opt/quorvane/runtime ] ||
  fail "remove left what the postinst made"
[ -e "$owner_file" ] || fail "remove lost the owner"
SUDO_UID=1000 dpkg -i /pkg/quorvane.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "install again"; }
enabled "after remove, then install"
vouched "after remove, then install"
dpkg --remove quorvane >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "remove"; }
dpkg --purge quorvane >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "purge"; }
[ ! -e /var/lib/quorvane ] && [ ! -e /etc/quorvane ] && [ ! -e /opt/quorvane ] ||
  fail "purge left Quorvane's folders"
fi
