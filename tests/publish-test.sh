#!/usr/bin/env bash
# orbin-publish, without apt and without network: a repository is made and
# signed, packages go to their release by their version, and the join
# command names the keyring package by its true sum. The PCs' side (apt,
# unattended-upgrades) is the booted PC's "repository" row.
# publish-test.sh ORBIN-PUBLISH
set -euo pipefail
publish=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# fake_deb NAME VERSION: a package of nothing, as scripts/package versions them.
fake_deb() {
    local root=$work/deb-$1-$2
    mkdir -p "$root/DEBIAN"
    printf 'Package: %s\nVersion: %s\nSection: misc\nPriority: optional\nArchitecture: amd64\nMaintainer: Test <test@example.org>\nDescription: test\n' \
        "$1" "$2" >"$root/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$root" "$work/$1_$2_amd64.deb" >/dev/null
    echo "$work/$1_$2_amd64.deb"
}

repo=$work/repo
"$publish" init "$repo" http://10.0.0.5:8080 >"$work/init.out" || fail "init"
[ ! -e "$repo/public/private" ] && [ -z "$(find "$repo/public" -name '*gnupg*')" ] || fail "the key is in the served folder"
[ "$(stat -c %a "$repo/private/gnupg")" = 700 ] || fail "the key's folder is open to others"

# The keyring package: the key, the address, and apt's source made at its
# configuration.
keyring=$repo/public/orbin-archive-keyring.deb
[ "$(dpkg-deb -f "$keyring" Package)" = orbin-archive-keyring ] || fail "no keyring package"
dpkg-deb -f "$keyring" Depends | grep -q unattended-upgrades || fail "the keyring package does not bring unattended-upgrades"
dpkg-deb -x "$keyring" "$work/keyring"
[ "$(cat "$work/keyring/usr/share/orbin-archive-keyring/url")" = http://10.0.0.5:8080/ ] || fail "the address lacks its slash"
dpkg-deb -e "$keyring" "$work/keyring-control"
grep -q 'Signed-By: /usr/share/keyrings/orbin-archive-keyring.gpg' "$work/keyring-control/postinst" ||
    fail "apt's source is not bound to the key"
grep -q 'ExecStartPre=.*apt-get update .*orbin.sources' \
    "$work/keyring/usr/lib/systemd/system/apt-daily-upgrade.service.d/orbin-archive-keyring.conf" ||
    fail "the morning's upgrade does not read the repository's lists first"

# The join command names the keyring package by its sum, and its address.
join=$("$publish" join "$repo")
grep -qF "$join" "$work/init.out" || fail "init and join print different commands"
grep -qF "http://10.0.0.5:8080/orbin-archive-keyring.deb" <<<"$join" || fail "join: no address"
grep -qF "SHA256:$(sha256sum "$keyring" | cut -d' ' -f1)" <<<"$join" || fail "join: not the keyring's sum"

# Packages go to the release their version names; others are refused.
"$publish" add "$repo" "$(fake_deb orbin 1.0-1~deb12u1)" "$(fake_deb orbin 1.0-1~deb13u1)" >/dev/null || fail "add"
grep -q '^Version: 1.0-1~deb12u1$' "$repo/public/dists/bookworm/main/binary-amd64/Packages" || fail "not in bookworm"
grep -q '^Version: 1.0-1~deb13u1$' "$repo/public/dists/trixie/main/binary-amd64/Packages" || fail "not in trixie"
! grep -q 'deb13' "$repo/public/dists/bookworm/main/binary-amd64/Packages" || fail "Debian 13's build in bookworm"
if "$publish" add "$repo" "$(fake_deb orbin 1.1-1)" 2>"$work/refused"; then
    fail "a package of no release was published"
fi
grep -q "names no Debian release" "$work/refused" || fail "the refusal does not say why: $(cat "$work/refused")"
# A new version replaces the old one.
"$publish" add "$repo" "$(fake_deb orbin 1.1-1~deb13u1)" >/dev/null || fail "add a new version"
grep -q '^Version: 1.1-1~deb13u1$' "$repo/public/dists/trixie/main/binary-amd64/Packages" || fail "new version not published"

# Signed with the key inside the keyring package, under the origin that
# unattended-upgrades is told to take.
for codename in bookworm trixie; do
    gpgv --quiet --keyring "$work/keyring/usr/share/keyrings/orbin-archive-keyring.gpg" \
        "$repo/public/dists/$codename/InRelease" 2>/dev/null || fail "$codename: InRelease does not verify"
    grep -q '^Origin: Orbin$' "$repo/public/dists/$codename/Release" || fail "$codename: origin"
done

# A second repository is never made over the first.
if "$publish" init "$repo" http://10.0.0.5:8080/ 2>/dev/null; then
    fail "init over an existing repository"
fi
[ "$failures" -eq 0 ] && echo "publish: all checks passed"
exit $((failures > 0))
