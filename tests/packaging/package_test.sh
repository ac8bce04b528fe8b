#!/usr/bin/env bash
# The Debian package of this build, as dpkg would install, remove and install it again: built by
# CPack, its control data and files checked, then its maintainer scripts run for real (adduser,
# deb-systemd-helper, kiovahub-setup) in a private mount namespace whose /etc, /opt, /var, /run and
# unit folder are scratch copies, so that the machine's own users, services and files are untouched.
#   package_test.sh BUILD_DIR [hardened|unhardened]
# (unhardened: the build left Debian's hardening out, as under the sanitizers; it is not checked.)
# Exit code 77: the maintainer scripts were not run (not root, or no private mount namespace here).
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# One check: the text of a command against the expected text.
expect() {  # what expected actual
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: expected '$2', got '$3'" >&2
        failed=1
    fi
}

if [ "${1:-}" = --inside ]; then
    # Inside the namespace: the scratch system replaces the machine's folders for this process only.
    work=$2
    sys=$work/sys
    mount --bind "$sys/etc" /etc
    mount --bind "$sys/opt" /opt
    mount --bind "$sys/var" /var
    mount --bind "$sys/units" /lib/systemd/system
    mount -t tmpfs tmpfs /run
    failed=0
    unit=svcKiovaHub.service
    wants=/etc/systemd/system/multi-user.target.wants/$unit
    control=$work/control
    installFiles() {
        mkdir -p /opt/kiovahub
        cp -a "$work/pkg/opt/kiovahub/." /opt/kiovahub/
        cp "$work/pkg/lib/systemd/system/$unit" /lib/systemd/system/
    }
    removeFiles() {
        rm -rf /opt/kiovahub "/lib/systemd/system/$unit"
    }
    maint() {  # a maintainer script with its arguments, in the environment dpkg gives it
        DPKG_MAINTSCRIPT_PACKAGE=kiovahub DPKG_MAINTSCRIPT_NAME=$1 DPKG_ROOT="" sh "$control/$1" "${@:2}"
    }
    modes() {  # the mode, owner and group of each path, one line each
        for p in "$@"; do stat -c '%n %a %U %G' "$p"; done
    }
    sharedModes="/etc/kiovahub 750 root kiovahub
/etc/kiovahub/machine.key 640 root kiovahub
/var/lib/kiovahub 2770 kiovahub kiovahub
/var/log/kiovahub 2770 kiovahub kiovahub
/var/spool/kiovahub 2770 kiovahub kiovahub
/var/spool/kiovahub/receipts 2770 kiovahub kiovahub
/run/kiovahub 2770 kiovahub kiovahub"
    sharedPaths=$(cut -d' ' -f1 <<<"$sharedModes")

    # First install.
    installFiles
    maint postinst configure ""
    IFS=: read -r _ _ uid gid gecos home shell < <(getent passwd kiovahub) || fail "no user kiovahub"
    [ "$uid" -lt 1000 ] || fail "kiovahub is not a system user (uid $uid)"
    expect "home and shell of kiovahub" "/nonexistent /usr/sbin/nologin" "$home $shell"
    expect "primary group of kiovahub" "kiovahub" "$(id -gn kiovahub)"
    expect "groups of kiovahub" "dialout kiovahub plugdev video" "$(id -Gn kiovahub | tr ' ' '\n' | sort | tr '\n' ' ' | sed 's/ $//')"
    # shellcheck disable=SC2086
    expect "folders and key" "$sharedModes" "$(modes $sharedPaths)"
    expect "size of the machine key" 32 "$(stat -c %s /etc/kiovahub/machine.key)"
    expect "service enabled" "/lib/systemd/system/$unit" "$(readlink "$wants")"

    # The kiosk runs: its site writes the seed INI and the engines their files (a file made by hand
    # as root joins the group at the next configure).
    printf '[Settings]\r\nDevices=0\r\n' >/etc/kiovahub/kiovahub.INI
    echo "cards" >/var/lib/kiovahub/site.db
    chmod 0600 /var/lib/kiovahub/site.db
    key=$(sha256sum </etc/kiovahub/machine.key)

    # "kiovahub /INSTALL" and "/UNINSTALL" leave the package's service alone, say why and fail: a unit
    # of their own under /etc would hide the package's from its upgrades.
    for switch in /INSTALL /UNINSTALL; do
        if said=$(env -u KIOVAHUB_ROOT /opt/kiovahub/kiovahub "$switch" /SILENT 2>&1); then
            fail "kiovahub $switch was not refused: $said"
        fi
        grep -Fq "svcKiovaHub was installed with the programs (its unit is /lib/systemd/system/$unit); $switch" \
            <<<"$said" || fail "kiovahub $switch said: $said"
        [ ! -e "/etc/systemd/system/$unit" ] || fail "kiovahub $switch left a unit under /etc"
        expect "service still enabled after $switch" "/lib/systemd/system/$unit" "$(readlink "$wants")"
    done

    # A unit that "kiovahub /INSTALL" of an earlier build left under /etc names the installed program:
    # it goes with the package.
    cp "/lib/systemd/system/$unit" "/etc/systemd/system/$unit"

    # Removal: the service is stopped and disabled, the site's data stays.
    maint prerm remove
    [ ! -f "/etc/systemd/system/$unit" ] || fail "the unit of /INSTALL outlived the removal"
    removeFiles
    maint postrm remove
    expect "service masked after removal" "/dev/null" "$(readlink "/etc/systemd/system/$unit")"
    [ ! -e /opt/kiovahub ] || fail "/opt/kiovahub is still there"
    expect "site database kept" "cards" "$(cat /var/lib/kiovahub/site.db)"
    expect "machine key kept" "$key" "$(sha256sum </etc/kiovahub/machine.key)"
    getent passwd kiovahub >/dev/null || fail "the user kiovahub went with the package"

    # Installed again: enabled again, same key, the data and the seed INI join the group.
    installFiles
    maint postinst configure 1.0
    [ ! -L "/etc/systemd/system/$unit" ] || fail "the service is still masked"
    [ -L "$wants" ] || fail "the service is not enabled again"
    expect "machine key unchanged" "$key" "$(sha256sum </etc/kiovahub/machine.key)"
    # shellcheck disable=SC2086
    expect "folders and key again" "$sharedModes" "$(modes $sharedPaths)"
    expect "site database joined the group" "/var/lib/kiovahub/site.db 660 root kiovahub" "$(modes /var/lib/kiovahub/site.db)"
    expect "seed INI readable by the group" "/etc/kiovahub/kiovahub.INI 640 root kiovahub" "$(modes /etc/kiovahub/kiovahub.INI)"
    expect "same user" "$uid" "$(id -u kiovahub)"

    # Purged: no trace of the service's state, the site's data still there.
    maint prerm remove
    removeFiles
    maint postrm remove
    maint postrm purge
    [ ! -e "/etc/systemd/system/$unit" ] && [ ! -L "/etc/systemd/system/$unit" ] || fail "the mask outlived the purge"
    [ ! -L "$wants" ] || fail "the service is still enabled after the purge"
    expect "site database kept after the purge" "cards" "$(cat /var/lib/kiovahub/site.db)"
    expect "machine key kept after the purge" "$key" "$(sha256sum </etc/kiovahub/machine.key)"
    exit "$failed"
fi

build=$1
hardening=${2:-hardened}

work=$(mktemp -d "${TMPDIR:-/tmp}/kiovapkg-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The package, built twice in the same output folder: the second build finds the first one's staging
# folder and package there.
buildPackage() {
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; fail "cpack"; }
    deb=$(echo "$work"/out/kiovahub_*.deb)
    [ -f "$deb" ] || fail "no package in $work/out: $(ls "$work/out")"
}
buildPackage
firstSize=$(dpkg-deb -f "$deb" Installed-Size)
buildPackage
failed=0

# Installed-Size is the size of the files shipped: their bytes in KiB, and each folder and link at most
# one 4 KiB block of the file system the package was staged on. The same files give the same size.
expect "Installed-Size of a second build" "$firstSize" "$(dpkg-deb -f "$deb" Installed-Size)"
read -r fileKiB others < <(dpkg-deb -c "$deb" |
    awk '$1 ~ /^-/ {bytes += $3} $1 !~ /^-/ {n++} END {printf "%d %d\n", (bytes + 1023) / 1024, n}')
size=$(dpkg-deb -f "$deb" Installed-Size)
[ "$size" -ge "$fileKiB" ] && [ "$size" -le $((fileKiB + 4 * others)) ] ||
    fail "Installed-Size $size KiB is not that of the files shipped ($fileKiB KiB in files, $others folders and links)"

# The dependencies: what the programs link (dpkg-shlibdeps) and what they load or run, each once.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for p in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6sql6 libqt6printsupport6 \
    libssl3 libcurl4 libjpeg62-turbo libpq5 libqt6sql6-sqlite libqt6sql6-psql fonts-liberation2 adduser; do
    grep -Fxq "$p" <<<"$names" || fail "Depends lacks $p: $depends"
done
expect "packages named twice in Depends" "" "$(sort <<<"$names" | uniq -d)"
expect "package name" kiovahub "$(dpkg-deb -f "$deb" Package)"
expect "recommended" polkitd "$(dpkg-deb -f "$deb" Recommends)"

# The files: programs and their files in /opt/kiovahub, the unit and the tmpfiles entry, the polkit
# rule; owned by root; no simulator and nothing of a site's.
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | sort)
expected=$(sort <<'EOF'
-rw-r--r-- root/root ./lib/systemd/system/svcKiovaHub.service
-rw-r--r-- root/root ./lib/tmpfiles.d/kiovahub.conf
-rw-r--r-- root/root ./opt/kiovahub/blank.bmp
-rw-r--r-- root/root ./opt/kiovahub/examples/60-kiovahub-serial.rules
-rw-r--r-- root/root ./opt/kiovahub/receipt.txt
-rw-r--r-- root/root ./usr/share/polkit-1/rules.d/60-kiovahub.rules
-rw-r--r-- root/root ./usr/share/doc/kiovahub/copyright
-rw-r--r-- root/root ./usr/share/doc/kiovahub/changelog.gz
-rwxr-xr-x root/root ./opt/kiovahub/dactyra
-rwxr-xr-x root/root ./opt/kiovahub/kiovaapp
-rwxr-xr-x root/root ./opt/kiovahub/kiovahub
-rwxr-xr-x root/root ./opt/kiovahub/kiovahub-setup
-rwxr-xr-x root/root ./opt/kiovahub/kiovahubconfig
-rwxr-xr-x root/root ./opt/kiovahub/ondrel
-rwxr-xr-x root/root ./opt/kiovahub/pelvana
-rwxr-xr-x root/root ./opt/kiovahub/quillet
-rwxr-xr-x root/root ./opt/kiovahub/tessaro
-rw-r--r-- root/root ./usr/share/man/man1/kiovaapp.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/kiovahubconfig.1.gz
-rw-r--r-- root/root ./usr/share/man/man7/kiovahub-protocol.7.gz
-rw-r--r-- root/root ./usr/share/man/man8/kiovahub.8.gz
lrwxrwxrwx root/root ./usr/bin/kiovaapp
lrwxrwxrwx root/root ./usr/bin/kiovahub
lrwxrwxrwx root/root ./usr/bin/kiovahubconfig
EOF
)
expect "files of the package" "$expected" "$files"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "$script is missing or not executable"
    sh -n "$work/control/$script" || fail "$script does not parse"
done
dpkg-deb -x "$deb" "$work/pkg"
# The programs a technician runs are on the PATH, as links into /opt/kiovahub; man finds the pages of
# the programs, of the protocol and those the unit names, and shows them without a warning.
for p in kiovahub kiovaapp kiovahubconfig; do
    expect "link /usr/bin/$p" "/opt/kiovahub/$p" "$(readlink "$work/pkg/usr/bin/$p")"
done
for page in kiovahub.8 kiovaapp.1 kiovahubconfig.1 kiovahub-protocol.7; do
    name=${page%.*} section=${page##*.}
    expect "man finds $name($section)" "$work/pkg/usr/share/man/man$section/$page.gz" \
        "$(MANPATH="$work/pkg/usr/share/man" man -w "$section" "$name" 2>&1)"
    expect "man shows $name($section) without a warning" "" \
        "$(LC_ALL=C MANPATH="$work/pkg/usr/share/man" man "$section" "$name" 2>&1 >/dev/null)"
done
expect "man pages the unit names" "Documentation=man:kiovahub(8) man:kiovahub-protocol(7)" \
    "$(grep '^Documentation=' "$work/pkg/lib/systemd/system/svcKiovaHub.service")"

# The package's unit is the one "kiovahub /INSTALL" writes on the machine.
expect "unit of the package" "$(env -u KIOVAHUB_ROOT "$build/packaging/kiovaunit" /opt/kiovahub/kiovahub)" \
    "$(cat "$work/pkg/lib/systemd/system/svcKiovaHub.service")"
expect "changelog's newest version" "$(dpkg-deb -f "$deb" Version)" \
    "$(zcat "$work/pkg/usr/share/doc/kiovahub/changelog.gz" | sed -n '1s/^kiovahub (\([^)]*\)).*/\1/p')"

# Debian's hardening, on each shipped program as the package holds it: relocations read-only and bound
# at start, the stack protector, and the checked variants of buffer and string calls.
programs=(kiovahub kiovaapp kiovahubconfig quillet tessaro ondrel pelvana dactyra)
[ "$hardening" = hardened ] || programs=()
for program in "${programs[@]}"; do
    file=$work/pkg/opt/kiovahub/$program
    readelf -lW "$file" | grep -q GNU_RELRO || { echo "FAIL: $program: no RELRO segment" >&2; failed=1; }
    readelf -dW "$file" | grep -Eq '\(FLAGS\).*BIND_NOW|\(BIND_NOW\)' ||
        { echo "FAIL: $program: not bound at start (BIND_NOW)" >&2; failed=1; }
    symbols=$(readelf --dyn-syms -W "$file")
    grep -q '__stack_chk_fail' <<<"$symbols" || { echo "FAIL: $program: no stack protector" >&2; failed=1; }
    grep -Eq '__[a-z]+_chk@' <<<"$symbols" || { echo "FAIL: $program: no checked (fortified) calls" >&2; failed=1; }
done

# lintian: no error but those of the files in /opt (README says why they are there), no warning.
if command -v lintian >/dev/null; then
    judged=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EW]: ' | grep -v ': dir-or-file-in-opt ' || true)
    [ -z "$judged" ] || { echo "FAIL: lintian: $judged" >&2; failed=1; }
else
    echo "lintian is not installed (scripts/install-deps installs it): the package was not judged by it"
fi

if [ "$failed" -ne 0 ]; then
    exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the package is checked; its maintainer scripts need root (they create a system user)"
    exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: the package is checked; its maintainer scripts need a private mount namespace"
    exit 77
fi

# The scratch system: a copy of /etc (users, groups, the adduser configuration), empty /opt and
# /var, and a unit folder holding only the package's unit.
mkdir -p "$work/sys/opt" "$work/sys/var/lib" "$work/sys/var/log" "$work/sys/var/spool" "$work/sys/var/mail" \
    "$work/sys/units"
ln -s /run "$work/sys/var/run"
cp -a /etc "$work/sys/etc"
unshare --mount --propagation private bash "$0" --inside "$work" || failed=1
exit "$failed"
