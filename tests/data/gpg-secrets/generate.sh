#!/bin/sh
# Regenerates the secret keys of this directory with GnuPG (run once; the outputs are committed).
# Key material is random, so a rerun gives other keys with the same structure and times.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill gpg-agent; rm -rf "$GNUPGHOME"' EXIT
echo allow-loopback-pinentry >"$GNUPGHOME/gpg-agent.conf"
g() { at=$1; pw=$2; shift 2; gpg --batch --pinentry-mode loopback --passphrase "$pw" --faked-system-time "$at!" "$@"; }
fpr() { gpg --list-keys --with-colons "$1" | awk -F: '/^fpr/ { print $10; exit }'; }

# A key rotation: a certification-only primary key (2024-01-01), a signing subkey (2024-02-01)
# revoked as no longer used (2024-03-01), and two encryption subkeys, the old one (2024-02-01) and
# its successor (2024-03-01), both live.
g 20240101T000000 '' --quick-gen-key 'Rotation <rotation@example.org>' ed25519 cert never
R=$(fpr rotation@example.org)
g 20240201T000000 '' --quick-add-key "$R" ed25519 sign never
g 20240201T000000 '' --quick-add-key "$R" cv25519 encr never
g 20240301T000000 '' --quick-add-key "$R" cv25519 encr never
printf 'key 1\nrevkey\ny\n3\n\ny\nsave\n' | g 20240301T000000 '' --command-fd 0 --edit-key "$R"
g 20240302T000000 '' --export-secret-keys "$R" >"$out/rotation.sec.pgp"

# The primary key kept offline: signing and encryption subkeys exported with a GnuPG stub
# (S2K 101) in place of the primary key's secret.
g 20240101T000000 '' --quick-gen-key 'Offline Primary <offline@example.org>' ed25519 cert,sign never
O=$(fpr offline@example.org)
g 20240101T000000 '' --quick-add-key "$O" ed25519 sign never
g 20240101T000000 '' --quick-add-key "$O" cv25519 encr never
g 20240102T000000 '' --export-secret-subkeys "$O" >"$out/offline-primary.sec.pgp"

gpg --version | head -1
