#!/bin/sh
# Regenerates the certificates of this directory with GnuPG (run once; the outputs are committed).
# Key material is random, so a rerun gives other keys with the same structure and times.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill gpg-agent; rm -rf "$GNUPGHOME"' EXIT
g() { at=$1; shift; gpg --batch --pinentry-mode loopback --passphrase '' --faked-system-time "$at!" "$@"; }
# GnuPG refuses --desig-revoke in batch mode; the answers still come from --command-fd.
g_nobatch() { at=$1; shift; gpg --no-tty --pinentry-mode loopback --passphrase '' --faked-system-time "$at!" "$@"; }
fpr() { gpg --list-keys --with-colons "$1" | awk -F: '/^fpr/ { print $10; exit }'; }

# Subkey states: primary and user ID on 2024-01-01, three subkeys on 2024-02-01, two of them
# revoked on 2024-03-01 (the signing subkey as no longer used, the second encryption subkey as
# compromised).
g 20240101T000000 --quick-gen-key 'Subkey States <states@example.org>' ed25519 cert,sign never
S=$(fpr states@example.org)
g 20240201T000000 --quick-add-key "$S" cv25519 encr never
g 20240201T000000 --quick-add-key "$S" ed25519 sign never
g 20240201T000000 --quick-add-key "$S" cv25519 encr never
printf 'key 2\nrevkey\ny\n3\n\ny\nkey 2\nkey 3\nrevkey\ny\n1\n\ny\nsave\n' |
  g 20240301T000000 --command-fd 0 --edit-key "$S"
gpg --export "$S" >"$out/revoked-subkeys.pgp"

# A designated revoker: the revoker's key and the revocable key on 2024-01-01, the designation on
# 2024-01-02, and a revocation by the revoker on 2024-03-01.
g 20240101T000000 --quick-gen-key 'Revoker <revoker@example.org>' ed25519 cert,sign never
g 20240101T000000 --quick-gen-key 'Revocable <revocable@example.org>' ed25519 cert,sign never
R=$(fpr revoker@example.org)
D=$(fpr revocable@example.org)
printf 'addrevoker\n%s\ny\nsave\n' "$R" | g 20240102T000000 --command-fd 0 --edit-key "$D"
gpg --export "$D" >"$out/designated-revoker.pgp"
gpg --export "$R" >"$out/revoker.pgp"
printf 'y\n1\n\ny\n' | g_nobatch 20240301T000000 --command-fd 0 -u "$R" --desig-revoke "$D" >"$GNUPGHOME/desig.rev"
gpg --batch --import "$GNUPGHOME/desig.rev"
gpg --export "$D" >"$out/designated-revoker-revoked.pgp"
gpg --version | head -1
