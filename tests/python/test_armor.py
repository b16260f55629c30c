"""armor() against an independent base64 and CRC-24 computed here."""

import base64
import os
import random

import pytest

from pypelvane import ArmorKind, armor

LABELS = {
    ArmorKind.PublicKey: "PUBLIC KEY BLOCK",
    ArmorKind.SecretKey: "PRIVATE KEY BLOCK",
    ArmorKind.Message: "MESSAGE",
    ArmorKind.Signature: "SIGNATURE",
}


def crc24(data: bytes) -> int:
    crc = 0xB704CE
    for byte in data:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def expected_armor(data: bytes, label: str) -> str:
    b64 = base64.b64encode(data).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    checksum = "=" + base64.b64encode(crc24(data).to_bytes(3, "big")).decode()
    return "\n".join([f"-----BEGIN PGP {label}-----", "", *lines, checksum, f"-----END PGP {label}-----"]) + "\n"


def test_empty_input_gives_empty_text():
    assert armor(b"", ArmorKind.Message) == ""


def test_one_byte_signature():
    text = armor(b"\x00", ArmorKind.Signature)
    lines = text.split("\n")
    assert lines[0] == "-----BEGIN PGP SIGNATURE-----"
    assert lines[2] == "AA=="
    assert lines[-3].startswith("=") and len(lines[-3]) == 5
    assert lines[-2] == "-----END PGP SIGNATURE-----"
    assert lines[-1] == ""


@pytest.mark.parametrize("kind", LABELS)
@pytest.mark.parametrize("length", [1, 2, 3, 47, 48, 49, 96, 1000, 4099])
def test_matches_independent_encoding(kind, length):
    data = random.Random(length).randbytes(length)
    assert armor(data, kind) == expected_armor(data, LABELS[kind])


def test_large_input_is_exact():
    data = os.urandom(3 * 1024 * 1024 + 1)
    text = armor(data, ArmorKind.Message)
    body = text.split("\n\n", 1)[1].rsplit("\n=", 1)[0]
    assert base64.b64decode(body.replace("\n", "")) == data
    assert all(len(line) == 64 for line in body.split("\n")[:-1])
