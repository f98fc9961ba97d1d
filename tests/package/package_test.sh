#!/usr/bin/env bash
# The Debian package, built from this build tree and checked as a user's
# machine would see it:
#   - lintian: no error (the overrides carry their reasons);
#   - the file list, owners and modes; Info.plist's digests against the
#     helper and the runtime shipped beside it;
#   - install, reinstall, upgrade, remove and purge inside a throwaway root:
#     a private mount namespace with an overlay over / (chroot into it) and
#     a private network namespace, so the host's files and network are never
#     touched. There: the owner from SUDO_UID (and the refusal of a system
#     uid), the installed helper answering the installed quorvanectl, an
#     openvpn upgrade renewing the runtime copy, and a purge leaving nothing.
#
#   package_test.sh BUILD_DIR
set -euo pipefail

build=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root (namespaces, chroot); skipped"
  exit 77
fi

work=$(mktemp -d /tmp/quorvane-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '== %s (%ds)\n' "$*" "$SECONDS"; }

step "package"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/quorvane_*_amd64.deb)
dbgsym=$(ls "$work"/out/quorvane-dbgsym_*_amd64.deb)
version=$(dpkg-deb -f "$deb" Version)
ls -l "$deb" "$dbgsym"

step "lintian"
lintian --tag-display-limit 0 "$deb" "$dbgsym" 2>&1 | grep -v "running with root privileges" |
  tee "$work/lintian.log" || true
! grep -q '^E:' "$work/lintian.log" || fail "lintian reports errors"

step "files, owners, modes"
dpkg-deb -c "$deb" >"$work/contents"
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$work/contents" ||
  fail "a file not root's"
# Nobody but root may change anything the helper trusts.
awk '$1 !~ /^l/ && (substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w") { print; bad = 1 } END { exit bad }' \
  "$work/contents" || fail "a group- or world-writable file"
mode() { awk -v p="./$1" '$6 == p { print $1 }' "$work/contents"; }
for program in opt/quorvane/libexec/quorvane-helper opt/quorvane/libexec/quorvane-dns-script \
  opt/quorvane/bin/quorvanectl opt/quorvane/runtime/openvpn; do
  [ "$(mode "$program")" = "-rwxr-xr-x" ] || fail "$program: $(mode "$program")"
done
for file in opt/quorvane/Info.plist lib/systemd/system/quorvane-helper.service \
  usr/share/polkit-1/actions/com.quorvane.quorvane.policy \
  usr/share/man/man1/quorvanectl.1.gz usr/share/man/man8/quorvane-helper.8.gz \
  usr/share/bash-completion/completions/quorvanectl usr/share/doc/quorvane/copyright \
  opt/quorvane/share/locales/en.json; do
  [ "$(mode "$file")" = "-rw-r--r--" ] || fail "$file: $(mode "$file")"
done
grep -q ' ./usr/bin/quorvanectl -> /opt/quorvane/bin/quorvanectl$' "$work/contents" ||
  fail "/usr/bin/quorvanectl is not the link into /opt/quorvane/bin"
# bin/ holds Quorvane's own programs only: the helper admits whatever is there.
awk '$6 ~ /^\.\/opt\/quorvane\/bin\/./ { sub(/.*\//, "", $6); print $6 }' "$work/contents" |
  grep -vx -e quorvanectl -e quorvane && fail "a stranger in /opt/quorvane/bin"
# Everything sits where the layout puts it.
awk '{ print $6 }' "$work/contents" |
  grep -v -e '^\./$' -e '^\./opt/' -e '^\./opt/quorvane/' -e '^\./usr/$' -e '^\./usr/bin/' \
    -e '^\./usr/share/' -e '^\./lib/$' -e '^\./lib/systemd/' && fail "a file outside the layout"
dpkg-deb -c "$dbgsym" | awk '$1 !~ /^d/ && $1 !~ /^l/ { print $6 }' |
  grep -v '^\./usr/lib/debug/\.build-id/[0-9a-f][0-9a-f]/[0-9a-f]*\.debug$' &&
  fail "the debug package holds more than debug information"
dpkg-deb -x "$deb" "$work/x"
plist() { sed -n "/<key>$1<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}" "$2"; }
sum() { sha256sum "$1" | cut -d' ' -f1; }
[ "$(plist QRVHelperSHA256 "$work/x/opt/quorvane/Info.plist")" = \
  "$(sum "$work/x/opt/quorvane/libexec/quorvane-dns-script")" ] || fail "the helper's script's digest"
[ "$(plist QRVRuntimeSHA256 "$work/x/opt/quorvane/Info.plist")" = \
  "$(sum "$work/x/opt/quorvane/runtime/openvpn")" ] || fail "the runtime's digest"
for program in quorvane-helper quorvane-dns-script; do
  file "$work/x/opt/quorvane/libexec/$program" | grep -q ', stripped' ||
    fail "$program ships with its debug information"
done

step "desktop entry, AppStream data, polkit action, unit"
# polkitd's own DTD (pkexec pulls polkitd in).
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd \
  "$work/x/usr/share/polkit-1/actions/com.quorvane.quorvane.policy" || fail "xmllint: the polkit action"
if [ -e "$work/x/usr/share/applications/com.quorvane.quorvane.desktop" ]; then
  desktop-file-validate "$work/x/usr/share/applications/com.quorvane.quorvane.desktop" ||
    fail "desktop-file-validate"
  appstreamcli validate --no-net "$work/x/usr/share/metainfo/com.quorvane.quorvane.metainfo.xml" ||
    fail "appstreamcli validate"
fi
"$(dirname "$0")/unit_security.sh" "$work/x/lib/systemd/system/quorvane-helper.service"

step "a newer build, and a rebuilt openvpn"
# The newer build: the same files under a higher version, enough for dpkg's
# upgrade path. The openvpn: Debian's binary with bytes appended (still the
# same program), as a security update would change it.
repack() { # DEB VERSION OUT
  rm -rf "$work/r" && dpkg-deb -R "$1" "$work/r"
  sed -i "s/^Version: .*/Version: $2/" "$work/r/DEBIAN/control"
  dpkg-deb -Zgzip -z1 --root-owner-group -b "$work/r" "$3" >/dev/null
}
repack "$deb" "$version+rebuild1" "$work/newer.deb"
ovpn_version=$(dpkg-query -W -f '${Version}' openvpn)
mkdir -p "$work/o/DEBIAN" "$work/o/usr/sbin"
cp /usr/sbin/openvpn "$work/o/usr/sbin/openvpn"
printf '\n# rebuilt\n' >>"$work/o/usr/sbin/openvpn"
cat >"$work/o/DEBIAN/control" <<CONTROL
Package: openvpn
Version: $ovpn_version+rebuild1
Architecture: amd64
Maintainer: Quorvane tests <tests@quorvane.test>
Description: openvpn rebuilt for the package test
CONTROL
dpkg-deb -Zgzip -z1 --root-owner-group -b "$work/o" "$work/openvpn.deb" >/dev/null

step "install, upgrade, remove, purge in a throwaway root"
cp "$deb" "$work/quorvane.deb"
cp "$(dirname "$0")/in_root.sh" "$work/in_root.sh"
cp "$(dirname "$0")/serve.sh" "$work/serve.sh"
unshare --mount --net --propagation private bash -euo pipefail -c '
  work=$1
  mkdir -p "$work/t"
  mount -t tmpfs tmpfs "$work/t"
  mkdir -p "$work/t/upper" "$work/t/work" "$work/t/root"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$work/t/upper,workdir=$work/t/work" "$work/t/root"
  root=$work/t/root
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mkdir -p "$root/pkg"
  mount --bind "$work" "$root/pkg"
  ip link set lo up
  # The installed helper and quorvanectl run from the files dpkg wrote (the
  # overlay'"'"'s upper layer), bound to their paths in this namespace: the
  # helper'"'"'s peer check compares what /proc/<pid>/maps names with the files
  # at those paths, which an overlay'"'"'s own view does not match.
  mount -t tmpfs -o mode=0755 tmpfs /opt
  mount -t tmpfs -o mode=0755 tmpfs /var/lib
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /opt/quorvane /var/lib/quorvane
  chroot "$root" /bin/bash -euo pipefail /pkg/in_root.sh install
  mount --bind "$work/t/upper/opt/quorvane" /opt/quorvane
  mount --bind "$work/t/upper/var/lib/quorvane" /var/lib/quorvane
  bash -euo pipefail "$work/serve.sh" 1000
  chroot "$root" /bin/bash -euo pipefail /pkg/in_root.sh upgrade
  bash -euo pipefail "$work/serve.sh" 1000
  umount /opt/quorvane /var/lib/quorvane
  chroot "$root" /bin/bash -euo pipefail /pkg/in_root.sh purge
  # What the purge left of Quorvane: nothing, anywhere in the root.
  left=$(cd "$work/t/upper" && find . -path ./pkg -prune -o -path ./tmp -prune -o \
    -iname "*quorvane*" -print)
  if [ -n "$left" ]; then echo "FAIL: left after purge: $left" >&2; exit 1; fi
' - "$work"
step "done"
