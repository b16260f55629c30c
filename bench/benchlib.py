"""What the benchmark scripts share: building a benchmark binary, and reading this process's memory."""

import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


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
