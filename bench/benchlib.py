"""What the benchmark scripts share: building a benchmark binary, reading this process's memory, and
the input data."""

import pathlib
import struct
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
MIB = 1 << 20


def build(target: str, build_dir: pathlib.Path = BUILD) -> pathlib.Path:
    """Configures the benchmark build (optimised, no Python module, no tests) and builds `target`."""
    build_dir = pathlib.Path(build_dir)
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DPYPELVANE_BENCH=ON", "-DPYPELVANE_PYTHON=OFF", "-DPYPELVANE_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", "2", "--target", target], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / target


def status_kib(field: str) -> int:
    """A field of /proc/self/status in KiB (VmRSS, VmHWM)."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def make_input(size: int) -> bytes:
    """The benchmarks' input, the same as stream_bench's make_input: a 1 MiB block of splitmix64
    output, repeated (one allocation for whole MiB)."""
    words = []
    x = 0
    mask = (1 << 64) - 1
    for _ in range(MIB // 8):
        x = (x + 0x9E3779B97F4A7C15) & mask
        z = x
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        words.append(z ^ (z >> 31))
    block = struct.pack(f"<{len(words)}Q", *words)
    if size % MIB == 0:
        return block * (size // MIB)
    return (block * (size // MIB + 1))[:size]
