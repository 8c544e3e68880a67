#!/usr/bin/env python3
"""Revisits as a file manager makes them: for every picture of a folder, a
new process of the program with -modern (size, load shown on load, sync)
over a disk cache that the first visit filled, timed against chafa drawing
the same picture; each in a fresh pseudo-terminal of 100x40 cells of 8x16
pixels, medians of RUNS runs. Prints the ratio per picture, their median and
95th percentile. With COLD=1, first visits instead: the same previews with
-no-cache.

  bench/revisit.py [FOLDER] [PROGRAM]
FOLDER defaults to the set bench/quality.sh leaves in /tmp/vorpix-quality/set."""
import fcntl
import glob
import os
import pty
import statistics
import struct
import sys
import tempfile
import termios
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
folder = sys.argv[1] if len(sys.argv) > 1 else "/tmp/vorpix-quality/set"
program = sys.argv[2] if len(sys.argv) > 2 else os.path.join(top, "build", "vorpix-sixel")
runs = int(os.environ.get("RUNS", "5"))
cold = os.environ.get("COLD") == "1"
options = ["-modern", "-no-cache"] if cold else ["-modern"]
cache = tempfile.TemporaryDirectory(prefix="vorpix-revisit-")


def run(argv, stdin_data=b"", env=None):
    """Seconds from start to exit, the terminal's output read and dropped."""
    r, w = os.pipe()
    start = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 100, 800, 640))
        os.dup2(r, 0)
        os.close(w)
        os.environ.update(env or {})
        os.execvp(argv[0], argv)
    os.close(r)
    os.write(w, stdin_data)
    os.close(w)
    while True:
        try:
            if not os.read(fd, 1 << 16):
                break
        except OSError:
            break
    os.waitpid(pid, 0)
    os.close(fd)
    return time.perf_counter() - start


env = {"XDG_CACHE_HOME": cache.name, "VORPIX_SIXEL_LOG_DIR": cache.name}
ratios = []
for picture in sorted(glob.glob(os.path.join(folder, "*"))):
    session = f"5;{picture}\n0;1;0;16;800;592;;;;;{picture}\n4;\n".encode()
    run([program] + options, session, env)  # the first visit fills the cache
    # The two programs take turns, so that a change in the machine's load
    # weighs on both alike.
    times = {"ours": [], "chafa": []}
    for _ in range(runs):
        times["ours"].append(run([program] + options, session, env))
        times["chafa"].append(
            run(["chafa", "-f", "sixel", "--animate", "off", "-s", "100x37", picture]))
    ours = statistics.median(times["ours"])
    chafa = statistics.median(times["chafa"])
    ratios.append(ours / chafa)
    print(f"{os.path.basename(picture):45} {ours * 1000:7.1f} ms  chafa {chafa * 1000:7.1f} ms"
          f"  {ours / chafa:.3f}x")
empty = statistics.median(run([program]) for _ in range(runs))
true = statistics.median(run(["true"]) for _ in range(runs))
ratios.sort()
p95 = ratios[min(len(ratios) - 1, round(0.95 * (len(ratios) - 1)))]
print(f"{'first visits' if cold else 'revisits'}: median {statistics.median(ratios):.3f}x chafa,"
      f" 95th percentile {p95:.3f}x, over {len(ratios)} pictures; the program with"
      f" empty input {empty * 1000:.1f} ms, true {true * 1000:.1f} ms in the same harness")
