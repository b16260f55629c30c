"""sign and sign_file: the layout of every mode with and without armor, argument handling, and the
files: the output replaces its target only when complete, so input and output may be one file
and a failure leaves the output as it was."""

import os

import pytest

import pypelvane
from pypelvane import Profile, SignatureMode, Tsk, packet, sign, sign_file

DATA = b"Hello, world!\nTrailing spaces   \n-dash line\nFrom here\nno final newline"


@pytest.fixture(scope="module")
def signers():
    """A version 4 and a version 6 signer, by profile name."""
    return {
        "RFC4880": Tsk.generate("Alice <alice@example.org>").signer(),
        "RFC9580": Tsk.generate("Bob <bob@example.org>", profile=Profile.RFC9580).signer(),
    }


def packets(data):
    return list(packet.PacketPile.from_bytes(data))


def literal_content(p):
    body = p.body
    return body[2 + body[1] + 4:]


def has_checksum(text):
    lines = text.decode().splitlines()
    return lines[-2].startswith("=") and len(lines[-2]) == 5


@pytest.mark.parametrize("profile", ["RFC4880", "RFC9580"])
@pytest.mark.parametrize("armor", [True, False])
@pytest.mark.parametrize("mode", [SignatureMode.INLINE, SignatureMode.DETACHED, SignatureMode.CLEAR])
def test_layout_of_every_mode(signers, profile, armor, mode):
    out = sign(signers[profile], DATA, mode=mode, armor=armor)
    assert isinstance(out, bytes)
    version = 6 if profile == "RFC9580" else 4
    parsed = packets(out)
    if mode == SignatureMode.INLINE:
        assert [p.tag for p in parsed] == [packet.Tag.OnePassSig, packet.Tag.Literal, packet.Tag.Signature]
        assert literal_content(parsed[1]) == DATA
        assert parsed[1].body[:6] == b"b\x00\x00\x00\x00\x00"
    elif mode == SignatureMode.DETACHED:
        assert [p.tag for p in parsed] == [packet.Tag.Signature]
        sig = pypelvane.Sig.from_bytes(out)
        assert sig.signature_type == packet.SignatureType.Binary
    else:
        assert [p.tag for p in parsed] == [packet.Tag.OnePassSig, packet.Tag.Literal, packet.Tag.Signature]
    sig = parsed[-1]
    assert sig.signature_version == version
    assert sig.hash_algorithm == packet.HashAlgorithm.SHA512
    assert sig.signature_type == (packet.SignatureType.Text if mode == SignatureMode.CLEAR
                                  else packet.SignatureType.Binary)

    if mode == SignatureMode.CLEAR:
        # Always text, whatever `armor` says; the signature block always has a checksum line.
        text = out.decode()
        assert text.startswith("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nHello, world!\n"
                               "Trailing spaces\n- -dash line\n- From here\nno final newline\n"
                               "-----BEGIN PGP SIGNATURE-----\n")
        assert has_checksum(out)
    elif armor:
        label = "MESSAGE" if mode == SignatureMode.INLINE else "SIGNATURE"
        assert out.startswith(f"-----BEGIN PGP {label}-----\n\n".encode())
        assert out.endswith(f"-----END PGP {label}-----\n".encode())
        # Signed only with version 6 keys, the armor has no checksum line.
        assert has_checksum(out) == (version == 4)
    else:
        assert out[0] in (0xC4, 0xC2)  # a one-pass signature or a signature packet, new format


def test_signatures_differ_every_time(signers):
    # Salted (v6) or carrying a salt notation (v4): two signatures of the same data differ.
    for s in signers.values():
        assert sign(s, DATA, mode=SignatureMode.DETACHED) != sign(s, DATA, mode=SignatureMode.DETACHED)


def test_empty_data(signers):
    detached = sign(signers["RFC4880"], b"", mode=SignatureMode.DETACHED)
    assert detached.startswith(b"-----BEGIN PGP SIGNATURE-----\n")
    inline = packets(sign(signers["RFC4880"], b"", armor=False))
    assert inline[1].body == b"b\x00\x00\x00\x00\x00"
    clear = sign(signers["RFC4880"], b"", mode=SignatureMode.CLEAR, armor=False)
    assert clear.startswith(b"-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n\n-----BEGIN PGP SIGNATURE-----\n")


def test_output_longer_than_expected(signers):
    # Dash escaping doubles these lines: the output outgrows the room made for it.
    lines = b"-\n" * 200000
    out = sign(signers["RFC4880"], lines, mode=SignatureMode.CLEAR)
    head = b"-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n"
    assert out.startswith(head + b"- -\n" * 200000 + b"\n-----BEGIN PGP SIGNATURE-----\n")
    assert out.endswith(b"-----END PGP SIGNATURE-----\n")


def test_arguments(signers):
    s = signers["RFC4880"]
    assert str(sign.__text_signature__) == "(signer, bytes, *, mode=None, armor=True)"
    assert str(sign_file.__text_signature__) == "(signer, input, output, *, mode=None, armor=True)"
    # An omitted or None mode is INLINE.
    assert packets(sign(s, DATA, mode=None, armor=False))[0].tag == packet.Tag.OnePassSig
    # `armor` takes any object's truth value.
    assert packets(sign(s, DATA, armor=0))[0].tag == packet.Tag.OnePassSig
    assert sign(s, DATA, armor=None)[:1] == b"\xc4"
    assert sign(s, DATA, armor="yes").startswith(b"-----BEGIN PGP MESSAGE-----")
    with pytest.raises(TypeError, match="'mode' must be SignatureMode, not int"):
        sign(s, DATA, mode=1)
    with pytest.raises(TypeError):
        sign(s, DATA, SignatureMode.DETACHED)  # keyword-only
    with pytest.raises(TypeError, match="'bytes' must be bytes"):
        sign(s, bytearray(DATA))
    with pytest.raises(TypeError, match="'signer' must be PySigner"):
        sign(Tsk.generate("x"), DATA)


def test_signing_runs_without_the_interpreter_lock(signers, other_thread_ticks):
    data = bytes(64 << 20)
    with other_thread_ticks() as ticks:
        sign(signers["RFC9580"], data, mode=SignatureMode.DETACHED)
    assert len(ticks) > 3


# ---- files --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", [SignatureMode.INLINE, SignatureMode.DETACHED, SignatureMode.CLEAR])
def test_sign_file_matches_sign(signers, tmp_path, mode):
    src = tmp_path / "in.txt"
    src.write_bytes(DATA)
    dst = tmp_path / "out.pgp"
    assert sign_file(signers["RFC4880"], src, dst, mode=mode, armor=False) is None
    out = dst.read_bytes()
    expected = packets(sign(signers["RFC4880"], DATA, mode=mode, armor=False))
    assert [p.tag for p in packets(out)] == [p.tag for p in expected]
    if mode != SignatureMode.DETACHED:
        assert literal_content(packets(out)[1]) == literal_content(expected[1])
    assert sorted(os.listdir(tmp_path)) == ["in.txt", "out.pgp"]


def test_sign_file_large_input_streams(signers, tmp_path):
    src = tmp_path / "big"
    data = os.urandom(1 << 20) * 6  # over the 4 MiB partial-body threshold, read in pieces
    src.write_bytes(data)
    sign_file(signers["RFC9580"], str(src), str(tmp_path / "big.pgp"), armor=False)
    [_, literal, _] = packets((tmp_path / "big.pgp").read_bytes())
    assert literal_content(literal) == data


def test_sign_file_in_place(signers, tmp_path):
    # Input and output are one file: the input is read whole before the output replaces it.
    path = tmp_path / "doc.txt"
    path.write_bytes(DATA)
    sign_file(signers["RFC4880"], path, path, armor=False)
    [_, literal, _] = packets(path.read_bytes())
    assert literal_content(literal) == DATA
    assert os.listdir(tmp_path) == ["doc.txt"]


def test_sign_file_failures_leave_the_output_alone(signers, tmp_path):
    s = signers["RFC4880"]
    existing = tmp_path / "out.pgp"
    existing.write_bytes(b"precious")

    # The input cannot be opened: nothing is created or touched.
    with pytest.raises(pypelvane.Error) as missing:
        sign_file(s, tmp_path / "missing", existing)
    assert str(missing.value).startswith("Failed to open input file\n\nCaused by:\n    ")
    assert "(os error 2)" in str(missing.value)
    assert missing.value.kind == "NotFound"

    # The input opens but fails when read (a directory): the output was being written into a
    # temporary file, which goes away.
    for output in (existing, tmp_path / "new.pgp"):
        with pytest.raises(pypelvane.Error, match="os error 21"):
            sign_file(s, tmp_path, output)
    assert existing.read_bytes() == b"precious"
    assert sorted(os.listdir(tmp_path)) == ["out.pgp"]

    # The output cannot be created.
    src = tmp_path / "in.txt"
    src.write_bytes(DATA)
    for bad in (tmp_path / "no" / "such" / "dir.pgp", tmp_path):
        with pytest.raises(pypelvane.Error, match="^Failed to create output file"):
            sign_file(s, src, bad)
    assert sorted(os.listdir(tmp_path)) == ["in.txt", "out.pgp"]
    assert existing.read_bytes() == b"precious"

    # Success replaces the existing file and keeps its permission bits.
    existing.chmod(0o640)
    sign_file(s, src, existing)
    assert existing.read_bytes().startswith(b"-----BEGIN PGP MESSAGE-----")
    assert existing.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["in.txt", "out.pgp"]


def test_sign_file_path_arguments(signers, tmp_path):
    with pytest.raises(TypeError, match="'input' must be str or os.PathLike"):
        sign_file(signers["RFC4880"], b"in", str(tmp_path / "out"))
    with pytest.raises(TypeError, match="'output' must be str or os.PathLike"):
        sign_file(signers["RFC4880"], str(tmp_path / "in"), 3)
