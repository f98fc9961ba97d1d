# Runs inside the throwaway root (chroot, private mount and network
# namespaces) of package_test.sh, one phase at a time: install, upgrade,
# purge. The packages are under /pkg. Between the phases package_test.sh
# starts the installed helper and asks the installed quorvanectl.
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '   -- %s\n' "$*"; }
owner_file=/var/lib/quorvane/owner.json
helper=/opt/quorvane/libexec/quorvane-helper

phase=$1

if [ "$phase" = install ]; then
step "a system uid is refused as the owner"
SUDO_UID=499 dpkg -i /pkg/quorvane.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
grep -q "uid 499 is a system account" /tmp/dpkg.log || { cat /tmp/dpkg.log; fail "no refusal"; }
grep -q "quorvane-helper --set-owner USER" /tmp/dpkg.log || fail "no way out named"
[ ! -e "$owner_file" ] || fail "owner.json written for uid 499"
[ "$(dpkg-query -W -f '${db:Status-Abbrev}' quorvane)" = "ii " ] || fail "not configured"
[ -L /etc/systemd/system/multi-user.target.wants/quorvane-helper.service ] ||
  fail "the unit is not enabled"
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
# The block at boot is enabled with the helper (its unit's Also=).
[ -L /etc/systemd/system/multi-user.target.wants/quorvane-boot-block.service ] ||
  fail "quorvane-boot-block.service is not enabled with the helper"
"$helper" --set-owner 12 2>/tmp/set.log && fail "--set-owner accepted uid 12"
grep -q "uid 12 is a system account" /tmp/set.log || fail "--set-owner's refusal"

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

step "an openvpn upgrade renews the runtime copy and its digest"
dpkg -i /pkg/openvpn.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "openvpn upgrade"; }
cmp -s /usr/sbin/openvpn /opt/quorvane/runtime/openvpn || fail "the runtime was not renewed"
digest=$(sed -n '/<key>QRVRuntimeSHA256<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' \
  /opt/quorvane/Info.plist)
[ "$digest" = "$(sha256sum /usr/sbin/openvpn | cut -d' ' -f1)" ] || fail "the digest was not renewed"
fi

if [ "$phase" = purge ]; then
step "remove keeps the owner; purge leaves nothing"
dpkg --remove quorvane >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "remove"; }
[ ! -e /opt/quorvane/libexec/quorvane-helper ] || fail "remove left the helper"
[ -e "$owner_file" ] || fail "remove lost the owner"
dpkg --purge quorvane >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "purge"; }
[ ! -e /var/lib/quorvane ] && [ ! -e /etc/quorvane ] && [ ! -e /opt/quorvane ] ||
  fail "purge left Quorvane's folders"
fi
