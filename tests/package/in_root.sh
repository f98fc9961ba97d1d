# Runs inside a throwaway root (chroot, private mount and network
# namespaces) of package_test.sh, one phase at a time:
#   headless  quorvane-daemon alone from the repository, on a root without
#             Qt; a system uid refused as the owner; another key refused
#   single    0.1.1's single package, then `apt upgrade' to the two
#   checks    the owner's refusals on the installed packages
#   upgrade   a newer publish through apt-get upgrade, an openvpn update
#   purge     remove, install again; 0.1.1 to the two by dpkg; purge
# The test's files are under /pkg, the repository at /pkg/repo. Between the
# phases package_test.sh starts the installed helper and asks the installed
# quorvanectl.
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '   -- %s\n' "$*"; }
owner_file=/var/lib/quorvane/owner.json
helper=/opt/quorvane/libexec/quorvane-helper
unit=quorvane-helper.service
export DEBIAN_FRONTEND=noninteractive
plist() { sed -n "/<key>$1<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}" "$2"; }
sum() { sha256sum "$1" | cut -d' ' -f1; }
quietly() { # LOG COMMAND...: the command's output only when it fails
  "${@:2}" >"$1" 2>&1 || { cat "$1"; fail "$*"; }
}
# What dpkg installed is what it shipped: nothing the scripts wrote counts.
verified() {
  local packages=(quorvane-daemon)
  if dpkg-query -W -f '${db:Status-Abbrev}' quorvane 2>/dev/null | grep -q '^ii'; then
    packages+=(quorvane)
  fi
  dpkg --verify "${packages[@]}" >/tmp/verify.log 2>&1 || { cat /tmp/verify.log; fail "dpkg --verify: $1"; }
}
# The runtime copy is the system's openvpn, and the live Info.plist vouches
# for it and for the helper's script as shipped.
vouched() {
  cmp -s /usr/sbin/openvpn /opt/quorvane/runtime/openvpn || fail "the runtime copy: $1"
  [ "$(plist QRVRuntimeSHA256 /opt/quorvane/Info.plist)" = "$(sum /usr/sbin/openvpn)" ] ||
    fail "the runtime's digest: $1"
  [ "$(plist QRVHelperSHA256 /opt/quorvane/Info.plist)" = \
    "$(sum /opt/quorvane/libexec/quorvane-dns-script)" ] ||
    fail "the helper's script's digest: $1"
  [ "$(stat -c '%U %a' /opt/quorvane/Info.plist /opt/quorvane/runtime/openvpn | xargs)" = \
    "root 644 root 755" ] || fail "owners and modes of what the postinst made: $1"
}
enabled() {
  [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "the unit is not enabled: $1"
  [ ! -L "/etc/systemd/system/$unit" ] || fail "the unit is masked: $1"
  # The block at boot comes with it (the helper's unit's Also=).
  [ -L /etc/systemd/system/multi-user.target.wants/quorvane-boot-block.service ] ||
    fail "the block at boot is not enabled: $1"
}
installed() { # PACKAGE VERSION
  [ "$(dpkg-query -W -f '${db:Status-Abbrev} ${Version}' "$1" 2>/dev/null)" = "ii  $2" ] ||
    fail "$1 is not $2: $(dpkg-query -W -f '${db:Status-Abbrev} ${Version}' "$1" 2>&1)"
}
# apt sees the repository only (the host's lists and sources set aside),
# trusting it through the keyring package.
use_repository() {
  find /var/lib/apt/lists -maxdepth 1 -type f -delete
  rm -rf /etc/apt/sources.list.d/*
  : >/etc/apt/sources.list
  quietly /tmp/dpkg.log dpkg -i /pkg/repo/quorvane-archive-keyring.deb
  grep -qx 'Signed-By: /usr/share/keyrings/quorvane-archive-keyring.gpg' \
    /etc/apt/sources.list.d/quorvane.sources || fail "the sources entry trusts no keyring of its own"
  quietly /tmp/apt.log apt-get update
}
# People's accounts as Debian numbers them, whatever the host says.
printf 'UID_MIN 1000\nUID_MAX 60000\n' >/etc/login.defs
version=$(dpkg-deb -f /pkg/quorvane-daemon.deb Version)
newer=$version+rebuild1

phase=$1

if [ "$phase" = headless ]; then
step "a root without Qt: quorvane-daemon alone from the signed repository"
quietly /tmp/apt.log apt-get purge -y libqt6core6
dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '/^ii/ { print $2 }' |
  grep -i -E 'qt|qml' && fail "Qt is still installed"
use_repository
SUDO_UID=499 apt-get install -y quorvane-daemon >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "install"; }
installed quorvane-daemon "$version"
dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '/^ii/ { print $2 }' |
  grep -i -E 'qt|qml|^quorvane$' && fail "the daemon brought in the desktop"
enabled "after installing quorvane-daemon"
vouched "after installing quorvane-daemon"
verified "after installing quorvane-daemon"

step "a system uid is refused as the owner"
grep -q "uid 499 is a system account" /tmp/apt.log || { cat /tmp/apt.log; fail "no refusal"; }
grep -q "quorvane-helper --set-owner USER" /tmp/apt.log || fail "no way out named"
[ ! -e "$owner_file" ] || fail "owner.json written for uid 499"
set +e
setpriv --reuid=1000 --regid=1000 --clear-groups /usr/bin/quorvanectl status >/tmp/status.log 2>&1
code=$?
set -e
[ "$code" -eq 3 ] && grep -q "no owner yet: as root, run /opt/quorvane/libexec/quorvane-helper --set-owner" \
  /tmp/status.log || { cat /tmp/status.log; fail "quorvanectl status does not say how to set the owner"; }

step "a repository signed by another key is refused"
sed 's|^URIs: .*|URIs: file:/pkg/other|' /etc/apt/sources.list.d/quorvane.sources \
  >/etc/apt/sources.list.d/other.sources
set +e
apt-get update >/tmp/apt.log 2>&1
code=$?
set -e
[ "$code" -ne 0 ] && grep -q "The following signatures couldn't be verified" /tmp/apt.log ||
  { cat /tmp/apt.log; fail "apt-get update took another key's repository"; }
[ -z "$(apt-cache madison quorvane-daemon | grep other)" ] || fail "apt lists the other repository"
rm /etc/apt/sources.list.d/other.sources
fi

if [ "$phase" = single ]; then
step "0.1.1's single package, then apt upgrade to the two packages"
SUDO_UID=1000 dpkg -i /pkg/single.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "0.1.1"; }
installed quorvane 0.1.1
[ "$(cat "$owner_file")" = '{"uid":1000}' ] || fail "0.1.1's owner.json: $(cat "$owner_file")"
echo '{"kept": true}' >/var/lib/quorvane/identity.json
echo '{"kept": true}' >/var/lib/quorvane/secrets.json
mkdir -p /etc/quorvane && echo "# kept" >/etc/quorvane/quorvane.conf
dpkg-deb -c /pkg/single.deb | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' >/tmp/single.files
use_repository
# What `apt upgrade' does: new packages (quorvane-daemon) may come in.
SUDO_UID=1001 quietly /tmp/apt.log apt-get -y --with-new-pkgs upgrade
installed quorvane "$version"
installed quorvane-daemon "$version"
[ "$(cat "$owner_file")" = '{"uid":1000}' ] || fail "the upgrade changed the owner"
for kept in /var/lib/quorvane/identity.json /var/lib/quorvane/secrets.json /etc/quorvane/quorvane.conf; do
  grep -q kept "$kept" || fail "the upgrade lost $kept"
done
# Every file of 0.1.1 is now the new packages' or the daemon's own state;
# none of its maintainer scripts is left.
while read -r file; do
  case $file in /opt/quorvane/Info.plist | /opt/quorvane/runtime/openvpn) continue ;; esac
  [ -e "$file" ] || [ -L "$file" ] || continue
  dpkg -S "$file" 2>/dev/null | grep -q -E '^quorvane(-daemon)?: ' || fail "$file is left of 0.1.1"
done </tmp/single.files
[ ! -e /var/lib/dpkg/info/quorvane.postinst ] && [ ! -e /var/lib/dpkg/info/quorvane.triggers ] ||
  fail "0.1.1's maintainer scripts are left"
enabled "after the upgrade from 0.1.1"
vouched "after the upgrade from 0.1.1"
verified "after the upgrade from 0.1.1"
fi

if [ "$phase" = checks ]; then
step "only a person's login account may own Quorvane"
for uid in 12 999 60001 65534; do
  "$helper" --set-owner "$uid" 2>/tmp/set.log && fail "--set-owner accepted uid $uid"
  grep -q "uid $uid is a system account; the owner must be a person's login account (uid 1000 to 60000" \
    /tmp/set.log || { cat /tmp/set.log; fail "--set-owner's refusal of $uid"; }
done
[ "$(cat "$owner_file")" = '{"uid":1000}' ] || fail "a refusal changed the owner"
echo '{"uid":999}' >"$owner_file"
dpkg -i /pkg/quorvane-daemon.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "reinstall"; }
grep -q "Quorvane's owner, uid 999, is no person's login account" /tmp/dpkg.log ||
  { cat /tmp/dpkg.log; fail "a reinstall kept quiet about an owner of uid 999"; }
echo '{"uid":1000}' >"$owner_file"
fi

if [ "$phase" = upgrade ]; then
step "a newer publish: apt-get upgrade picks it up and restarts the helper"
# systemd as the maintainer scripts see it: /run/systemd/system, and a
# systemctl that records what it is asked (a chroot runs no systemd). No
# policy-rc.d, as on a user's machine (container images forbid starts).
mkdir -p /run/systemd/system
rm -f /usr/sbin/policy-rc.d
cat >/usr/local/sbin/systemctl <<'SYSTEMCTL'
#!/bin/sh
echo "$*" >>/tmp/systemctl.log
case " $* " in
*" --root="* | *" --version "*) exec /usr/bin/systemctl "$@" ;;
*" is-enabled "*) echo enabled ;;
esac
exit 0
SYSTEMCTL
chmod 0755 /usr/local/sbin/systemctl
: >/tmp/systemctl.log
quietly /tmp/apt.log apt-get update
# apt runs dpkg with a PATH of its own (DPkg::Path).
quietly /tmp/apt.log apt-get -y -o DPkg::Path=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin upgrade
rm -rf /run/systemd/system /usr/local/sbin/systemctl
installed quorvane "$newer"
installed quorvane-daemon "$newer"
grep -q -- "restart $unit" /tmp/systemctl.log || { cat /tmp/systemctl.log; fail "no restart of the helper"; }
[ "$(cat "$owner_file")" = '{"uid":1000}' ] || fail "the upgrade changed the owner"
for kept in /var/lib/quorvane/identity.json /var/lib/quorvane/secrets.json /etc/quorvane/quorvane.conf; do
  grep -q kept "$kept" || fail "the upgrade lost $kept"
done
vouched "after apt-get upgrade"
verified "after apt-get upgrade"
rm /var/lib/quorvane/identity.json /var/lib/quorvane/secrets.json /etc/quorvane/quorvane.conf

step "an openvpn update renews the runtime copy and its digest; dpkg --verify holds"
quietly /tmp/dpkg.log dpkg -i /pkg/openvpn.deb
vouched "after the openvpn update"
verified "after the openvpn update"
fi

if [ "$phase" = purge ]; then
step "remove keeps the owner; install again enables the unit; purge leaves nothing"
quietly /tmp/dpkg.log dpkg --remove quorvane quorvane-daemon
[ ! -e /opt/quorvane/libexec/quorvane-helper ] || fail "remove left the helper"
[ ! -e /opt/quorvane/Info.plist ] && [ ! -e /opt/quorvane/runtime ] ||
  fail "remove left what the postinst made"
[ -e "$owner_file" ] || fail "remove lost the owner"
[ -L "/etc/systemd/system/$unit" ] || fail "remove did not mask the unit"
quietly /tmp/apt.log apt-get install -y quorvane-daemon
enabled "after remove, then install"
vouched "after remove, then install"

step "0.1.1 to the two by dpkg, the daemon first: its trigger remakes what 0.1.1's removal takes"
quietly /tmp/dpkg.log dpkg --remove quorvane-daemon
quietly /tmp/dpkg.log dpkg -i /pkg/single.deb
# As apt may order it: the daemon unpacked and configured first, 0.1.1
# deconfigured meanwhile (Breaks; dpkg says it leaves 0.1.1 unconfigured),
# the app after.
dpkg -i --auto-deconfigure /pkg/quorvane-daemon.deb >/tmp/dpkg.log 2>&1 || true
installed quorvane-daemon "$version"
grep -q "Replacing files in old package quorvane (0.1.1)" /tmp/dpkg.log ||
  { cat /tmp/dpkg.log; fail "the daemon did not take over 0.1.1's files"; }
vouched "with the daemon installed over 0.1.1"
# 0.1.1's own copy of the runtime and Info.plist go with its files now.
quietly /tmp/dpkg.log dpkg -i /pkg/quorvane.deb
installed quorvane "$version"
vouched "after the app replaced 0.1.1"
verified "after the app replaced 0.1.1"
quietly /tmp/dpkg.log dpkg --purge quorvane-daemon quorvane quorvane-archive-keyring
[ ! -e /var/lib/quorvane ] && [ ! -e /etc/quorvane ] && [ ! -e /opt/quorvane ] ||
  fail "purge left Quorvane's folders"
fi
