#!/bin/sh
# The demo on the bundled stereo sequence (data/demo), in two acts:
#  1. the component: one process hosts the stereo camera component and Vistrel, connects and
#     activates them, plays the sequence once and prints Vistrel's console output with each
#     pose's error against the truth; result images and the timing log go to BUILD_DIR/demo/component/;
#  2. vistrel-find, the same engine on image files: each pose beside the true one; result images
#     and poses.jsonl go to BUILD_DIR/demo/.
#
#   scripts/demo.sh [BUILD_DIR]      (default: build)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in
  /*) ;;
  *) build=$here/$build ;;
esac
find_bin=$build/tools/vistrel-find
demo_bin=$build/demo/vistrel-demo
out=$build/demo-out
for bin in "$find_bin" "$demo_bin"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin is missing; build first (make build)" >&2
    exit 1
  fi
done
mkdir -p "$out/component"

# The configuration names its reference image relative to the repository root.
cd "$here"

echo "== 1. The Vistrel component and the stereo camera component in one process =="
"$demo_bin" --result-dir "$out/component"
echo
echo "== 2. vistrel-find on the same frames =="
"$find_bin" --config data/demo/box.cfg --json --result-dir "$out" --list data/demo/frames.txt \
  > "$out/poses.jsonl"

awk '
  function nums(line, key, out,    s, n, i, parts) {
    if (!match(line, "\"" key "\": \\[[^]]*\\]")) return 0
    s = substr(line, RSTART + length(key) + 5, RLENGTH - length(key) - 6)
    n = split(s, parts, ", ")
    for (i = 1; i <= n; i++) out[i] = parts[i] + 0
    return n
  }
  function acos(x) { return atan2(sqrt(1 - x * x), x) }
  NR == FNR { truth[FNR] = $0; next }
  {
    frame = FNR - 1
    split(truth[FNR], t, " ")
    for (i = 1; i <= 9; i++) Rt[i] = t[i + 2] + 0
    for (i = 1; i <= 3; i++) Tt[i] = t[i + 11] + 0
    printf("frame %02d  %s\n", frame, t[1])
    if (nums($0, "R", R) != 9 || nums($0, "T", T) != 3) {
      printf("  not found            true [ %7.4f %7.4f %7.4f  %8.4f ]\n", Rt[1], Rt[2], Rt[3], Tt[1])
      printf("                            [ %7.4f %7.4f %7.4f  %8.4f ]\n", Rt[4], Rt[5], Rt[6], Tt[2])
      printf("                            [ %7.4f %7.4f %7.4f  %8.4f ]\n", Rt[7], Rt[8], Rt[9], Tt[3])
      next
    }
    found++
    for (r = 0; r < 3; r++)
      printf("  %s [ %7.4f %7.4f %7.4f  %8.4f ]   %s [ %7.4f %7.4f %7.4f  %8.4f ]\n",
             r == 0 ? "found" : "     ", R[3*r+1], R[3*r+2], R[3*r+3], T[r+1],
             r == 0 ? "true" : "    ", Rt[3*r+1], Rt[3*r+2], Rt[3*r+3], Tt[r+1])
    tr = 0; for (i = 1; i <= 9; i++) tr += R[i] * Rt[i]
    c = (tr - 1) / 2; if (c > 1) c = 1; if (c < -1) c = -1
    deg = acos(c) * 180 / 3.14159265358979
    d = sqrt((T[1]-Tt[1])^2 + (T[2]-Tt[2])^2 + (T[3]-Tt[3])^2)
    rel = 100 * d / sqrt(Tt[1]^2 + Tt[2]^2 + Tt[3]^2)
    match($0, "\"seconds\": [0-9.]*"); secs = substr($0, RSTART + 11, RLENGTH - 11)
    printf("  error: rotation %.3f deg, translation %.3f %% (%.1f mm)   %.2f s\n", deg, rel, 1000 * d, secs)
  }
  END { printf("\n%d of %d frames found\n", found, FNR) }
' data/demo/truth.txt "$out/poses.jsonl"
echo "result images and poses.jsonl in $out"
