"""The call frame: argument binding, conversions and the conversion of errors."""

import datetime as dt
import os
import pathlib
import warnings

import pytest

import pypelvane

UTC = dt.timezone.utc


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("call,message", [
    (lambda: pypelvane.armor(b"x"), "armor() missing required argument 'kind' (pos 2)"),
    (lambda: pypelvane.armor(b"x", pypelvane.ArmorKind.Message, 3), "armor() takes at most 2 positional"),
    (lambda: pypelvane.armor(b"x", kind=pypelvane.ArmorKind.Message, mode=1),
     "armor() got an unexpected keyword argument 'mode'"),
    (lambda: pypelvane.armor(b"x", pypelvane.ArmorKind.Message, data=b"y"),
     "armor() got multiple values for argument 'data'"),
    (lambda: pypelvane.armor("text", pypelvane.ArmorKind.Message), "argument 'data' must be bytes, not str"),
    (lambda: pypelvane.armor(bytearray(b"x"), pypelvane.ArmorKind.Message), "'data' must be bytes, not bytearray"),
    (lambda: pypelvane.armor(memoryview(b"x"), pypelvane.ArmorKind.Message), "'data' must be bytes"),
    (lambda: pypelvane.armor(b"x", 2), "argument 'kind' must be ArmorKind, not int"),
    (lambda: pypelvane.armor(b"x", pypelvane.Profile.RFC4880), "argument 'kind' must be ArmorKind, not Profile"),
])
def test_binding_errors_name_function_and_parameter(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert message in str(e.value)


def test_keyword_arguments_bind_by_name():
    assert pypelvane.armor(kind=pypelvane.ArmorKind.Message, data=b"\x01") == \
        pypelvane.armor(b"\x01", pypelvane.ArmorKind.Message)


@pytest.mark.parametrize("value,expected", [(0, 0), (2**64 - 1, 2**64 - 1), (True, 1), (Index(7), 7)])
def test_u64_accepts(hooks, value, expected):
    assert hooks.u64(value) == expected


@pytest.mark.parametrize("value,exc", [(-1, OverflowError), (2**64, OverflowError), (Index(-5), OverflowError),
                                       (1.5, TypeError), ("1", TypeError), (None, TypeError)])
def test_u64_refuses(hooks, value, exc):
    with pytest.raises(exc):
        hooks.u64(value)


def test_datetime_round_trips_at_second_precision(hooks):
    t = dt.datetime(2024, 1, 31, 12, 0, 5, 999999, tzinfo=UTC)
    back = hooks.timestamp(t)
    assert back == t.replace(microsecond=0)
    assert back.tzinfo is UTC
    assert hooks.timestamp(value=dt.datetime(1970, 1, 1, tzinfo=UTC)).timestamp() == 0


@pytest.mark.parametrize("value,exc,message", [
    (dt.datetime(2024, 1, 1), TypeError, "expected a datetime with non-None tzinfo"),
    (dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))), ValueError,
     "expected datetime.timezone.utc"),
    (dt.datetime(9999, 12, 31, tzinfo=UTC), ValueError, "invalid or out-of-range date"),
    (dt.date(2024, 1, 1), TypeError, "must be datetime.datetime"),
    (1700000000, TypeError, "must be datetime.datetime"),
])
def test_datetime_refuses(hooks, value, exc, message):
    with pytest.raises(exc) as e:
        hooks.timestamp(value)
    assert str(e.value).endswith(message) or message in str(e.value)


def test_datetime_outside_openpgp_range_is_an_engine_error(hooks):
    with pytest.raises(RuntimeError, match="is not representable in OpenPGP"):
        hooks.timestamp(dt.datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC))
    with pytest.raises(RuntimeError, match="is not representable in OpenPGP"):
        hooks.timestamp(dt.datetime(2106, 2, 7, 6, 28, 16, tzinfo=UTC))


def test_timedelta(hooks):
    assert hooks.timedelta(90061) == dt.timedelta(days=1, hours=1, minutes=1, seconds=1)
    with pytest.raises(RuntimeError, match="Duration exceeds u32"):
        hooks.timedelta(2**32)


def test_paths(hooks, tmp_path):
    assert hooks.path("a/b") == "a/b"
    assert hooks.path(pathlib.Path("a") / "b") == os.path.join("a", "b")
    assert hooks.path(tmp_path) == str(tmp_path)

    class BytesPath:
        def __fspath__(self):
            return b"a"

    with pytest.raises(TypeError):
        hooks.path(BytesPath())
    with pytest.raises(TypeError):
        hooks.path(b"a")
    with pytest.raises(TypeError):
        hooks.path(3)


def test_bool_is_truth_value(hooks):
    assert hooks.flag([1]) is True
    assert hooks.flag("") is False
    assert hooks.flag(None) is False


def test_sequences(hooks):
    assert hooks.strings(["a", "b"]) == ["a", "b"]
    assert hooks.strings(("a",)) == ["a"]
    assert hooks.strings([]) == []
    with pytest.raises(TypeError, match="str"):
        hooks.strings("ab")  # a str is a sequence, but refused
    with pytest.raises(TypeError):
        hooks.strings({"a"})
    with pytest.raises(TypeError, match="strings\\(\\) argument 'values' item 1 must be str, not int"):
        hooks.strings(["a", 1])
    with pytest.raises(UnicodeEncodeError):
        hooks.strings(["\ud800"])




@pytest.mark.parametrize("contexts,expected", [
    ([], "Malformed Message: root"),
    (["outer"], "outer\n\nCaused by:\n    Malformed Message: root"),
    (["middle", "outer"], "outer\n\nCaused by:\n    0: middle\n    1: Malformed Message: root"),
])
def test_engine_error_chain(hooks, contexts, expected):
    with pytest.raises(RuntimeError) as e:
        hooks.fail("root", contexts)
    assert type(e.value) is pypelvane.MalformedError
    assert e.value.kind == "MalformedMessage"
    assert str(e.value) == expected


KIND_CLASSES = {
    "MalformedError": ["MalformedPacket", "PacketTooLarge", "MalformedMPI", "MalformedMessage", "MalformedCert"],
    "UnsupportedError": ["UnsupportedPacketType", "UnsupportedHashAlgorithm", "UnsupportedPublicKeyAlgorithm",
                         "UnsupportedEllipticCurve", "UnsupportedSymmetricAlgorithm", "UnsupportedAEADAlgorithm",
                         "UnsupportedCompressionAlgorithm", "UnsupportedSignatureType", "UnsupportedCert"],
    "PolicyError": ["PolicyViolation", "NoAcceptableHash", "ShortKeyID"],
    "BadSignatureError": ["BadSignature"],
    "DecryptionError": ["InvalidPassword", "InvalidSessionKey", "MissingSessionKey", "ManipulatedMessage"],
    "KeyValidityError": ["Expired", "NotYetLive", "NoBindingSignature", "InvalidKey"],
    "Error": ["InvalidArgument", "InvalidOperation", "IndexOutOfRange"],
}


@pytest.mark.parametrize("kind,cls", [(k, c) for c, kinds in KIND_CLASSES.items() for k in kinds])
def test_engine_kinds_raise_their_class(hooks, kind, cls):
    with pytest.raises(pypelvane.Error) as e:
        hooks.fail_with_kind(kind)
    assert type(e.value) is getattr(pypelvane, cls)
    assert isinstance(e.value, RuntimeError)
    assert e.value.kind == kind


def test_every_engine_kind_is_classified():
    # The table above names all 29 kinds, each once.
    kinds = [k for ks in KIND_CLASSES.values() for k in ks]
    assert len(kinds) == len(set(kinds)) == 29


def test_io_and_foreign_errors_are_plain_errors(hooks):
    import errno
    with pytest.raises(pypelvane.Error) as e:
        hooks.fail_with_kind("io", errno.EACCES)
    assert type(e.value) is pypelvane.Error and e.value.kind == "PermissionDenied"
    with pytest.raises(pypelvane.Error) as e:
        hooks.fail_with_kind("zlib")
    assert type(e.value) is pypelvane.Error and e.value.kind is None
    assert pypelvane.Error("made by hand").kind is None


def test_os_error_cause(hooks):
    import errno
    with pytest.raises(RuntimeError) as e:
        hooks.open_error(errno.ENOENT)
    assert str(e.value) == ("Failed to open input file\n\nCaused by:\n"
                            f"    {os.strerror(errno.ENOENT)} (os error {errno.ENOENT})")


def test_callback_exception_is_reraised_unchanged(hooks):
    class Custom(Exception):
        pass

    err = Custom("from the callback")

    def callback():
        raise err

    with pytest.raises(Custom) as e:
        hooks.callback(callback)
    assert e.value is err
    assert hooks.callback(lambda: 42) == 42
    with pytest.raises(TypeError, match="callback\\(\\) argument 'value' must be callable, not int"):
        hooks.callback(42)
    # With context added by the engine it is an engine error that shows the exception's text.
    with pytest.raises(RuntimeError) as e:
        hooks.callback(callback, "Store failed")
    assert str(e.value) == "Store failed\n\nCaused by:\n    from the callback"


@pytest.mark.parametrize("raise_panic", [
    lambda hooks: hooks.panic(),
    lambda hooks: pypelvane._test_panic("deliberate invariant failure"),  # the module's own path
])
def test_invariant_failure_is_a_panic(hooks, raise_panic):
    with pytest.raises(BaseException) as e:
        try:
            raise_panic(hooks)
        except Exception:  # must not catch it
            pytest.fail("the panic exception was caught as an Exception")
    assert type(e.value) is pypelvane.PanicException
    assert pypelvane.PanicException.__bases__ == (BaseException,)
    assert "deliberate invariant failure" in str(e.value)


def test_released_interpreter_lock(hooks):
    calls = []
    assert hooks.without_gil(lambda: calls.append(1)) is False  # ran without the lock
    assert calls == [1]  # and took it back for the callback


def test_deprecation_warning(hooks):
    with pytest.warns(DeprecationWarning, match="Use Tsk::generate"):
        assert hooks.deprecated("Use Tsk::generate") is True
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="Use Tsk::generate"):
            hooks.deprecated("Use Tsk::generate")
