#!/usr/bin/env python3
"""Speed and quality of the H.264 encoder against libx264 (through ffmpeg).

Run by hand (it takes minutes), never by ctest or CI:
  bench/h264/compare.py [--build build] [--seconds 10] [--width 1280 --height 720] [--entropy both]

Makes the fixtures with ffmpeg, encodes each with h264_encode in bitrate mode
and with libx264 at the same bitrates (ultrafast and veryfast, zero latency,
same thread count and key-frame interval, the same raw I420 input), decodes
every output with ffmpeg and prints one table per fixture: actual bitrate,
PSNR-Y/U/V and SSIM against the source, encoding speed and the speed ratio of
this encoder to each libx264 preset. Each encoder is timed on its own run;
decoding and measuring are not timed. With --entropy both this encoder runs
with CAVLC and with CABAC, and the speed of CABAC relative to CAVLC is shown;
with --entropy trellis, with CABAC and with CABAC and trellis quantisation;
with --entropy aq, with CAVLC with and without adaptive quantisation.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BITRATES = (1_500_000, 3_000_000)
PRESETS = ("ultrafast", "veryfast")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def make_fixtures(tmp, w, h, fps, seconds):
    n = int(fps * seconds)
    sources = {
        "testsrc2": f"testsrc2=size={w}x{h}:rate={fps}",
        "mandelbrot_zoom": f"mandelbrot=size={w}x{h}:rate={fps}",
        # A noisy pan: a crop moving over a larger picture, with grain.
        "noisy_pan": (f"testsrc2=size={2 * w}x{2 * h}:rate={fps},"
                      f"crop={w}:{h}:x='t*{w}/{seconds}':y='t*{h}/(2*{seconds})',noise=alls=12:allf=t"),
    }
    out = {}
    for name, graph in sources.items():
        path = os.path.join(tmp, f"{name}.yuv")
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", graph, "-frames:v", str(n),
             "-pix_fmt", "yuv420p", "-f", "rawvideo", path])
        out[name] = (path, n)
    return out


CLOCK = "wall"


def timed(cmd):
    # "cpu": the child's user and system time, steadier than the wall clock
    # on a busy machine (only meaningful for one thread).
    if CLOCK == "cpu":
        before = os.times()
        run(cmd)
        after = os.times()
        return (after.children_user - before.children_user) + (after.children_system - before.children_system)
    t0 = time.perf_counter()
    run(cmd)
    return time.perf_counter() - t0


def measure(stream, src, w, h, fps, n, tmp):
    dec = os.path.join(tmp, "dec.yuv")
    run(["ffmpeg", "-v", "error", "-y", "-i", stream, "-f", "rawvideo", "-pix_fmt", "yuv420p", dec])
    raw = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{w}x{h}", "-r", str(fps)]
    res = run(["ffmpeg", "-v", "info", *raw, "-i", dec, *raw, "-i", src, "-lavfi",
               "[0:v][1:v]psnr;[0:v][1:v]ssim", "-f", "null", "-"])
    text = res.stderr
    psnr = re.search(r"PSNR y:([\d.inf]+) u:([\d.inf]+) v:([\d.inf]+)", text)
    ssim = re.search(r"SSIM .*All:([\d.]+)", text)
    bits = os.path.getsize(stream) * 8
    kbps = bits / (n / fps) / 1000
    return kbps, [float(x) for x in psnr.groups()], float(ssim.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--width", type=int, default=1280)
    ap.add_argument("--height", type=int, default=720)
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--threads", type=int, nargs="+", default=[1])
    ap.add_argument("--keyint", type=int, default=0, help="0: one key frame at the start")
    ap.add_argument("--subpel", type=int, default=1)
    ap.add_argument("--complexity", type=int, default=0)
    ap.add_argument("--entropy", choices=("cavlc", "cabac", "both", "trellis", "aq"), default="both")
    ap.add_argument("--clock", choices=("wall", "cpu"), default="wall",
                    help="cpu: time the encoders by their CPU time (one thread)")
    a = ap.parse_args()
    global CLOCK
    CLOCK = a.clock
    enc = os.path.join(a.build, "codec", "h264", "h264_encode")
    if not os.access(enc, os.X_OK):
        sys.exit(f"{enc} not found: build it first")
    for tool in ("ffmpeg",):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed")
    w, h, fps = a.width, a.height, a.fps
    keyint = a.keyint if a.keyint > 0 else 100000
    with tempfile.TemporaryDirectory(prefix="h264cmp") as tmp:
        fixtures = make_fixtures(tmp, w, h, fps, a.seconds)
        for name, (src, n) in fixtures.items():
            print(f"\n{name} {w}x{h} {fps} fps, {n} pictures")
            print(f"{'encoder':<22}{'target':>8}{'kbit/s':>9}{'PSNR-Y':>8}{'PSNR-U':>8}{'PSNR-V':>8}"
                  f"{'SSIM':>8}{'thr':>4}{'fps':>8}{'ratio uf':>10}{'ratio vf':>10}")
            for rate in BITRATES:
                for thr in a.threads:
                    rows = {}
                    coders = {"both": ("cavlc", "cabac"), "trellis": ("cabac", "trellis"),
                              "aq": ("cavlc", "noaq")}.get(a.entropy,
                                                                                               (a.entropy,))
                    for coder in coders:
                        out = os.path.join(tmp, f"ours_{coder}.264")
                        t = timed([enc, "-i", src, "-W", str(w), "-H", str(h), "-o", out, "-f", str(fps),
                                   "-p", str(a.keyint), "-b", str(rate), "-t", str(thr), "-e", str(a.subpel),
                                   "-c", str(a.complexity), "-a", "0" if coder in ("cavlc", "noaq") else "1",
                                   "-T", "1" if coder == "trellis" else "0", "-A", "0" if coder == "noaq" else "1"]
                                  # Threads code slices: one fixed slice per thread.
                                  + (["-m", "1", "-s", str(thr), "-d", "2"] if thr > 1 else []))
                        rows[f"this encoder {coder}"] = (n / t, measure(out, src, w, h, fps, n, tmp))
                    for preset in PRESETS:
                        out = os.path.join(tmp, f"x264_{preset}.264")
                        t = timed(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                   "-s", f"{w}x{h}", "-r", str(fps), "-i", src, "-c:v", "libx264",
                                   "-preset", preset, "-tune", "zerolatency", "-b:v", str(rate),
                                   "-maxrate", str(rate), "-bufsize", str(rate), "-threads", str(thr),
                                   "-g", str(keyint), "-f", "h264", out])
                        rows[f"libx264 {preset}"] = (n / t, measure(out, src, w, h, fps, n, tmp))
                    for label, (speed, (kbps, psnr, ssim)) in rows.items():
                        r_uf = speed / rows["libx264 ultrafast"][0]
                        r_vf = speed / rows["libx264 veryfast"][0]
                        ratio = (f"{r_uf:>10.2f}{r_vf:>10.2f}" if label.startswith("this encoder") else "")
                        print(f"{label:<22}{rate // 1000:>8}{kbps:>9.0f}{psnr[0]:>8.2f}{psnr[1]:>8.2f}"
                              f"{psnr[2]:>8.2f}{ssim:>8.4f}{thr:>4}{speed:>8.1f}{ratio}")
                    if len(coders) == 2:
                        slow = rows[f"this encoder {coders[0]}"][0] / rows[f"this encoder {coders[1]}"][0] - 1
                        print(f"{'':<22}{coders[1]} takes {100 * slow:+.1f} % the time of {coders[0]}")


if __name__ == "__main__":
    main()
