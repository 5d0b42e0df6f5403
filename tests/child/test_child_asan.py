"""The child core in an AddressSanitizer build: a child's frames never return, so the stack it
ran on must lose their poison before it is unmapped, or memory mapped there later (a picture's,
say) reads as a stack overflow to every instrumented access."""
import shutil
import subprocess
from pathlib import Path

import pytest

CORE = Path(__file__).resolve().parents[2] / "native" / "child" / "core"

# Starts many children and waits for each, then maps memory, where their stacks were among other
# places, and writes all of it.
DRIVER = r"""
#include "child.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;
using namespace vorlane::child;

int main() {
  for (int i = 0; i < 64; ++i) {
    Command cmd;
    cmd.argv = {"true"};
    cmd.path = std::getenv("PATH") ? std::getenv("PATH") : "/bin:/usr/bin";
    for (char** e = environ; *e; ++e) cmd.env.push_back(*e);
    cmd.fds = {Stream::kNull, Stream::kFromChild, Stream::kNull};
    std::shared_ptr<Child> child;
    std::vector<int> fds;
    if (Child::begin(cmd, &child, &fds) != 0) return 2;
    int status = -1;
    if (child->wait(-1, &status) != kEnded || status != 0) return 3;
    close(fds[1]);
  }
  for (int i = 0; i < 256; ++i) {
    void* p = mmap(nullptr, 64 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return 4;
    std::memset(p, i, 64 * 1024);
  }
  std::puts("mapped and written");
  return 0;
}
"""


def compile_with_asan(out, sources, *flags):
    return subprocess.run(["g++", "-std=c++20", "-g", "-fsanitize=address", *flags,
                           *map(str, sources), "-o", str(out), "-pthread"],
                          capture_output=True, text=True, timeout=300)


def test_memory_mapped_where_child_stacks_were_is_clean(tmp_path):
    if shutil.which("g++") is None:
        pytest.skip("no C++ compiler (g++) to build the AddressSanitizer driver")
    probe = tmp_path / "probe.cpp"
    probe.write_text("int main() { return 0; }\n")
    built = compile_with_asan(tmp_path / "probe", [probe])
    if built.returncode != 0 or subprocess.run([tmp_path / "probe"]).returncode != 0:
        pytest.skip("the compiler has no AddressSanitizer runtime (libasan): "
                    + built.stderr.strip()[-200:])
    driver = tmp_path / "driver.cpp"
    driver.write_text(DRIVER)
    built = compile_with_asan(tmp_path / "driver", [driver, *sorted(CORE.glob("*.cpp"))],
                              f"-I{CORE}")
    assert built.returncode == 0, built.stderr
    ran = subprocess.run([tmp_path / "driver"], capture_output=True, text=True, timeout=300)
    assert (ran.returncode, ran.stdout) == (0, "mapped and written\n"), ran.stderr[-2000:]
