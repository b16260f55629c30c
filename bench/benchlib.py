"""What the benchmark scripts share: their common options, building a benchmark binary, reading this
process's memory, the input data, timing a call, reading packet lengths, and the entry point of
scripts with workers."""

import argparse
import json
import pathlib
import struct
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
MIB = 1 << 20


def arguments(description: str) -> argparse.ArgumentParser:
    """An argument parser with the options every benchmark takes: --smoke (tiny sizes, one round: a
    run of seconds that shows the benchmark still works, its figures meaningless; `make bench-smoke`
    runs every benchmark so) and --build-dir (where the C++ benchmark binaries are built)."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--smoke", action="store_true", help="tiny sizes and one round, to check that it runs")
    ap.add_argument("--build-dir", type=pathlib.Path, default=BUILD,
                    help="the build of the C++ benchmark binaries: a configured build (the dev build, for "
                         "example) is reused with PYPELVANE_BENCH switched on; default build/bench")
    return ap


def build(target: str, build_dir: pathlib.Path = BUILD) -> pathlib.Path:
    """Builds the benchmark binary `target` in `build_dir`. A build directory that is configured
    already keeps its settings and gets PYPELVANE_BENCH; a new one is configured as the benchmark
    build (optimised, no Python module, no tests)."""
    build_dir = pathlib.Path(build_dir)
    if (build_dir / "CMakeCache.txt").exists():
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DPYPELVANE_BENCH=ON"]
    else:
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DPYPELVANE_BENCH=ON", "-DPYPELVANE_PYTHON=OFF", "-DPYPELVANE_TESTS=OFF"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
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


def per_op(fn, seconds: float, min_calls: int = 3) -> tuple[float, int]:
    """CPU seconds per call and the number of calls: until `seconds` are spent and `min_calls`
    made; a first call under 0.1 s is a warm-up."""
    start = time.process_time()
    fn()
    n = 0
    if time.process_time() - start >= 0.1:
        n = 1
    else:
        start = time.process_time()
    while time.process_time() - start < seconds or n < min_calls:
        fn()
        n += 1
    return (time.process_time() - start) / n, n


def new_format_length(msg: bytes, i: int) -> tuple[int, int, bool]:
    """The body length of the new-format packet whose header starts at `i`, where its body starts,
    and whether the length is a partial one (then the first chunk's)."""
    first = msg[i + 1]
    if first < 192:
        return first, i + 2, False
    if first < 224:
        return ((first - 192) << 8) + msg[i + 2] + 192, i + 3, False
    if first == 255:
        return int.from_bytes(msg[i + 2:i + 6], "big"), i + 6, False
    return 1 << (first & 0x1F), i + 2, True


def run_script(workers: dict, main) -> None:
    """The entry point of a benchmark whose jobs run in processes of their own: `--worker NAME
    JOB_FILE` runs one job (its parameters as JSON in JOB_FILE) and prints its result as JSON;
    anything else runs `main`."""
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        print(json.dumps(workers[sys.argv[2]](json.loads(pathlib.Path(sys.argv[3]).read_text()))))
    else:
        main()
