#!/usr/bin/env bash
# The Debian packages, built from this build tree and checked as a user's
# machine would see them:
#   - lintian: no error and no warning (the overrides carry their reasons),
#     the keyring package's included;
#   - the file lists, owners and modes; quorvane-daemon without anything of
#     Qt, quorvane on the daemon of its own version; the shipped Info.plist's
#     digest against the helper beside it, the runtime copy and the live
#     Info.plist left out (the postinst makes them); the manual page and
#     completion naming every command quorvanectl has; the debug packages'
#     own synopses and Build-Ids;
#   - in throwaway roots (a private mount namespace with overlays over /,
#     chroot into them, and a private network namespace, so the host's files
#     and network are never touched), from the signed repository
#     scripts/publish-repo makes, served as a file: URI:
#       headless: quorvane-daemon alone on a root without any Qt package,
#         and a repository signed by another key refused;
#       desktop: 0.1.1's single package upgraded to the two (owner,
#         identity, secrets and settings kept, no file of the old package
#         left), a newer publish picked up by apt-get upgrade (the helper
#         restarted, the state kept), an openvpn update renewing the runtime
#         copy with dpkg --verify still clean, remove then install leaving
#         the unit enabled, 0.1.1 replaced by dpkg one package at a time,
#         and a purge leaving nothing. Between the phases
#         the installed helper answers the installed quorvanectl, both run
#         from the overlay (layers on two filesystems, no xino).
#
#   package_test.sh BUILD_DIR
set -euo pipefail

build=$(realpath "$1")
here=$(realpath "$(dirname "$0")")
if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root (namespaces, chroot); skipped"
  exit 77
fi

work=$(mktemp -d /tmp/quorvane-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
# apt reads the repository as its own user, _apt.
chmod 0755 "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '== %s (%ds)\n' "$*" "$SECONDS"; }

step "package"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
daemon=$(ls "$work"/out/quorvane-daemon_*_amd64.deb)
app=$(ls "$work"/out/quorvane_*_amd64.deb)
daemon_dbgsym=$(ls "$work"/out/quorvane-daemon-dbgsym_*_amd64.deb)
app_dbgsym=$(ls "$work"/out/quorvane-dbgsym_*_amd64.deb)
version=$(dpkg-deb -f "$daemon" Version)
ls -l "$daemon" "$app" "$daemon_dbgsym" "$app_dbgsym"

step "the signed repository"
# Published by the script users publish with; no key set: a throwaway one.
QUORVANE_REPO_URL=file:/pkg/repo "$here/../../scripts/publish-repo" "$work/repo" \
  "$daemon" "$app" >"$work/publish.log" 2>&1 || { cat "$work/publish.log"; fail "publish-repo"; }
grep -q "made a throwaway key in $work/repo.gnupg" "$work/publish.log" ||
  { cat "$work/publish.log"; fail "publish-repo did not say it made a throwaway key"; }
for file in dists/stable/InRelease dists/stable/Release dists/stable/Release.gpg \
  dists/stable/main/binary-amd64/Packages.gz quorvane-archive-keyring.gpg \
  quorvane-archive-keyring.asc quorvane-archive-keyring.deb; do
  [ -s "$work/repo/$file" ] || fail "the repository lacks $file"
done
gpgv --keyring "$work/repo/quorvane-archive-keyring.gpg" "$work/repo/dists/stable/Release.gpg" \
  "$work/repo/dists/stable/Release" 2>/dev/null || fail "Release.gpg does not verify"
keyring=$work/repo/quorvane-archive-keyring.deb
# Another key's repository, which the keyring must not trust.
QUORVANE_REPO_URL=file:/pkg/other "$here/../../scripts/publish-repo" "$work/other" "$daemon" \
  >"$work/publish-other.log" 2>&1 || { cat "$work/publish-other.log"; fail "publish-repo (other)"; }

step "lintian"
lintian --tag-display-limit 0 "$daemon" "$app" "$daemon_dbgsym" "$app_dbgsym" "$keyring" 2>&1 |
  grep -v "running with root privileges" | tee "$work/lintian.log" || true
! grep -q '^[EW]:' "$work/lintian.log" || fail "lintian reports errors or warnings"

step "files, owners, modes, dependencies"
dpkg-deb -c "$daemon" >"$work/daemon.contents"
dpkg-deb -c "$app" >"$work/app.contents"
cat "$work/daemon.contents" "$work/app.contents" >"$work/contents"
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$work/contents" ||
  fail "a file not root's"
# Nobody but root may change anything the helper trusts.
awk '$1 !~ /^l/ && (substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w") { print; bad = 1 } END { exit bad }' \
  "$work/contents" || fail "a group- or world-writable file"
mode() { awk -v p="./$2" '$6 == p { print $1 }' "$work/$1.contents"; }
for program in opt/quorvane/libexec/quorvane-helper opt/quorvane/libexec/quorvane-dns-script \
  opt/quorvane/bin/quorvanectl; do
  [ "$(mode daemon "$program")" = "-rwxr-xr-x" ] || fail "$program: $(mode daemon "$program")"
done
[ "$(mode app opt/quorvane/bin/quorvane)" = "-rwxr-xr-x" ] || fail "the app is not in quorvane"
for file in opt/quorvane/share/Info.plist.shipped lib/systemd/system/quorvane-helper.service \
  usr/share/polkit-1/actions/com.quorvane.quorvane.policy \
  usr/share/man/man1/quorvanectl.1.gz usr/share/man/man8/quorvane-helper.8.gz \
  usr/share/bash-completion/completions/quorvanectl usr/share/doc/quorvane-daemon/copyright \
  opt/quorvane/share/locales/en.json; do
  [ "$(mode daemon "$file")" = "-rw-r--r--" ] || fail "$file: $(mode daemon "$file")"
done
for file in usr/share/applications/com.quorvane.quorvane.desktop usr/share/man/man1/quorvane.1.gz \
  usr/share/metainfo/com.quorvane.quorvane.metainfo.xml usr/share/doc/quorvane/copyright; do
  [ "$(mode app "$file")" = "-rw-r--r--" ] || fail "$file: $(mode app "$file")"
done
# What the postinst and the openvpn trigger write is no file of a package.
grep -E ' \./opt/quorvane/(Info\.plist|runtime/.*)$' "$work/contents" &&
  fail "a package ships what its scripts write"
grep -q ' ./usr/bin/quorvanectl -> /opt/quorvane/bin/quorvanectl$' "$work/daemon.contents" ||
  fail "/usr/bin/quorvanectl is not the link into /opt/quorvane/bin"
# bin/ holds Quorvane's own programs only: the helper admits whatever is there.
awk '$6 ~ /^\.\/opt\/quorvane\/bin\/./ { sub(/.*\//, "", $6); print $6 }' "$work/contents" |
  grep -vx -e quorvanectl -e quorvane && fail "a stranger in /opt/quorvane/bin"
# Everything sits where the layout puts it, and no file is in both packages.
awk '{ print $6 }' "$work/contents" |
  grep -v -e '^\./$' -e '^\./opt/' -e '^\./opt/quorvane/' -e '^\./usr/$' -e '^\./usr/bin/' \
    -e '^\./usr/share/' -e '^\./lib/$' -e '^\./lib/systemd/' && fail "a file outside the layout"
awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sort | uniq -d | grep . && fail "a file in both packages"
for deb in "$daemon_dbgsym" "$app_dbgsym"; do
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $1 !~ /^l/ { print $6 }' |
    grep -v '^\./usr/lib/debug/\.build-id/[0-9a-f][0-9a-f]/[0-9a-f]*\.debug$' &&
    fail "$(basename "$deb") holds more than debug information"
done
# A headless machine: nothing of Qt, QML or the desktop.
dpkg-deb -f "$daemon" Depends | tee "$work/daemon.depends"
grep -i -E 'qt|qml|pkexec|libgl|libopengl' "$work/daemon.depends" && fail "quorvane-daemon needs a desktop"
dpkg-deb -f "$app" Depends | grep -q "^quorvane-daemon (= $version), " ||
  fail "quorvane does not depend on quorvane-daemon (= $version)"
for deb in "$daemon" "$daemon_dbgsym"; do
  [ "$(dpkg-deb -f "$deb" Replaces)" = "$(dpkg-deb -f "$deb" Breaks)" ] &&
    dpkg-deb -f "$deb" Replaces | grep -q '^quorvane\(-dbgsym\)\? (<< ' ||
    fail "$(basename "$deb") does not take over the single package's files"
done
dpkg-deb -x "$daemon" "$work/x"
dpkg-deb -x "$app" "$work/x"
plist() { sed -n "/<key>$1<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}" "$2"; }
sum() { sha256sum "$1" | cut -d' ' -f1; }
[ "$(plist QRVHelperSHA256 "$work/x/opt/quorvane/share/Info.plist.shipped")" = \
  "$(sum "$work/x/opt/quorvane/libexec/quorvane-dns-script")" ] || fail "the helper's script's digest"
for program in quorvane-helper quorvane-dns-script; do
  file "$work/x/opt/quorvane/libexec/$program" | grep -q ', stripped' ||
    fail "$program ships with its debug information"
done

step "manual page and completion name every command; the debug packages"
commands=$("$work/x/opt/quorvane/bin/quorvanectl" --help | sed -n '/^Commands:/,/^$/{s/^  \([a-z-]*\) .*/\1/p}')
[ -n "$commands" ] || fail "no commands in quorvanectl --help"
manual=$(zcat "$work/x/usr/share/man/man1/quorvanectl.1.gz" | MANWIDTH=200 man -l - 2>/dev/null)
completion="$work/x/usr/share/bash-completion/completions/quorvanectl"
for command in $commands; do
  grep -q "^       $command\b" <<<"$manual" || fail "quorvanectl(1) lacks $command"
  grep -q "^    local commands=\".*\b$command\b" "$completion" || fail "the completion lacks $command"
done
bash -n "$completion" || fail "the completion is no bash"
for pair in "$daemon $daemon_dbgsym" "$app $app_dbgsym"; do
  set -- $pair
  [ "$(dpkg-deb -f "$2" Description | head -1)" != "$(dpkg-deb -f "$1" Description | head -1)" ] ||
    fail "$(basename "$2") repeats the synopsis"
  ids=$(dpkg-deb -c "$2" | sed -n 's|.*/\.build-id/\([0-9a-f]*\)/\([0-9a-f]*\)\.debug$|\1\2|p' | sort | xargs)
  [ -n "$ids" ] && [ "$(dpkg-deb -f "$2" Build-Ids)" = "$ids" ] ||
    fail "Build-Ids of $(basename "$2"): '$(dpkg-deb -f "$2" Build-Ids)', the files: '$ids'"
done
[ "$(dpkg-deb -f "$daemon" Suggests)" = "systemd-resolved | resolvconf" ] &&
  [ -z "$(dpkg-deb -f "$daemon" Recommends)" ] || fail "a DNS service is more than suggested"
zcat "$work/x/usr/share/doc/quorvane-daemon/changelog.Debian.gz" | head -1 |
  grep -qF "quorvane ($version) " || fail "the changelog does not name $version"

step "desktop entry, AppStream data, polkit action, unit"
# polkitd's own DTD (pkexec pulls polkitd in).
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd \
  "$work/x/usr/share/polkit-1/actions/com.quorvane.quorvane.policy" || fail "xmllint: the polkit action"
desktop-file-validate "$work/x/usr/share/applications/com.quorvane.quorvane.desktop" ||
  fail "desktop-file-validate"
metainfo=$work/x/usr/share/metainfo/com.quorvane.quorvane.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q "<release version=\"${version%-*}\"" "$metainfo" || fail "the AppStream release is not ${version%-*}"
"$here/unit_security.sh" "$work/x/lib/systemd/system/quorvane-helper.service"

step "0.1.1's single package, a newer build, a rebuilt openvpn"
# 0.1.1 as users have it: one package, quorvane, with everything of both
# and the runtime copy and Info.plist as files of its own, and its own
# maintainer scripts (single/).
mkdir -p "$work/single/DEBIAN"
cp -a "$work/x/." "$work/single/"
rm -rf "$work/single/usr/share/doc/quorvane-daemon" "$work/single/usr/share/lintian/overrides/quorvane-daemon"
install -D -m 0755 /usr/sbin/openvpn "$work/single/opt/quorvane/runtime/openvpn"
sed "/<key>QRVRuntimeSHA256<\/key>/{n;s/<string>[0-9a-f]*<\/string>/<string>$(sum /usr/sbin/openvpn)<\/string>/}" \
  "$work/x/opt/quorvane/share/Info.plist.shipped" >"$work/single/opt/quorvane/Info.plist"
rm "$work/single/opt/quorvane/share/Info.plist.shipped"
cp "$here"/single/* "$work/single/DEBIAN/"
cat >"$work/single/DEBIAN/control" <<CONTROL
Package: quorvane
Version: 0.1.1
Architecture: amd64
Maintainer: Quorvane <support@quorvane.com>
Depends: $(dpkg-deb -f "$daemon" Depends), $(dpkg-deb -f "$app" Depends | sed 's/^quorvane-daemon ([^)]*), //')
Description: VPN client for the Quorvane service
 0.1.1's package, rebuilt for the package test.
CONTROL
dpkg-deb -Zgzip -z1 --root-owner-group -b "$work/single" "$work/single.deb" >/dev/null
# The newer build: the same files under a higher version, enough for the
# upgrade path. The openvpn: Debian's binary with bytes appended (still the
# same program), as a security update would change it.
newer=$version+rebuild1
repack() { # DEB OUT
  rm -rf "$work/r" && dpkg-deb -R "$1" "$work/r"
  sed -i "s/^Version: .*/Version: $newer/; s/(= $version)/(= $newer)/" "$work/r/DEBIAN/control"
  dpkg-deb -Zgzip -z1 --root-owner-group -b "$work/r" "$2" >/dev/null
}
mkdir -p "$work/newer"
repack "$daemon" "$work/newer/quorvane-daemon_${newer}_amd64.deb"
repack "$app" "$work/newer/quorvane_${newer}_amd64.deb"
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
cp "$daemon" "$work/quorvane-daemon.deb"
cp "$app" "$work/quorvane.deb"
cp "$here/in_root.sh" "$here/serve.sh" "$work/"

step "in throwaway roots"
unshare --mount --net --propagation private bash -euo pipefail -c '
  work=$1 publish=$2
  mkdir -p "$work/t"
  mount -t tmpfs tmpfs "$work/t"
  ip link set lo up
  # A root: an overlay over / in $work/t/$1, with its own /proc, /run, /tmp
  # and the test files under /pkg.
  make_root() {
    mkdir -p "$work/t/$1/upper" "$work/t/$1/work" "$work/t/$1/root"
    mount -t overlay overlay \
      -o "lowerdir=/,upperdir=$work/t/$1/upper,workdir=$work/t/$1/work,xino=off" "$work/t/$1/root"
    local root=$work/t/$1/root
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mkdir -p "$root/pkg"
    mount --bind "$work" "$root/pkg"
  }
  in_root() { # ROOT PHASE
    chroot "$work/t/$1/root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -euo pipefail /pkg/in_root.sh "$2"
  }
  # The installed helper, started from the overlay, and the installed
  # quorvanectl asking it: an overlay whose layers (the host'"'"'s root, a
  # tmpfs) are two filesystems, without xino, as on a live system.
  serve() {
    chroot "$work/t/desktop/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -euo pipefail /pkg/serve.sh 1000
  }

  make_root headless
  in_root headless headless
  make_root desktop
  in_root desktop single
  serve
  in_root desktop checks
  QUORVANE_REPO_GNUPGHOME=$work/repo.gnupg QUORVANE_REPO_URL=file:/pkg/repo \
    "$publish" "$work/repo" "$work"/newer/*.deb \
    >"$work/publish-newer.log" 2>&1 || { cat "$work/publish-newer.log"; exit 1; }
  in_root desktop upgrade
  serve
  in_root desktop purge
  # What the purge left of Quorvane: nothing, anywhere in the root.
  left=$(cd "$work/t/desktop/upper" && find . -path ./pkg -prune -o -path ./tmp -prune -o \
    -iname "*quorvane*" -print)
  if [ -n "$left" ]; then echo "FAIL: left after purge: $left" >&2; exit 1; fi
' - "$work" "$here/../../scripts/publish-repo"
step "done"
