#!/bin/sh
# Soak run: vistrel-demo plays the bundled stereo sequence (data/demo, twelve 640x480 pairs) over
# and over for FRAMES pairs, samples its resident memory every 100 frames and switches the model
# between "box" and a copy of it, "box2", every 200 frames. Fails when more than one frame in a
# hundred gave no pose, a model change failed, or resident memory kept growing after the warm-up
# (see vistrel-demo).
#
#   scripts/soak.sh [BUILD_DIR] [FRAMES]      (defaults: build, 2000)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
frames=${2:-2000}
case $build in
  /*) ;;
  *) build=$here/$build ;;
esac
demo_bin=$build/demo/vistrel-demo
if [ ! -x "$demo_bin" ]; then
  echo "soak: $demo_bin is missing; build first (make build)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The second model: the [box] section again under another name.
cfg=$work/soak.cfg
cp "$here/data/demo/box.cfg" "$cfg"
{
  echo
  echo "[box2]"
  sed -n '/^\[box\]/,/^\[/p' "$here/data/demo/box.cfg" | sed '1d;/^\[/d'
} >>"$cfg"

# The configuration names its reference image relative to the repository root.
cd "$here"
echo "soak: $frames frames"
status=0
"$demo_bin" --config "$cfg" --list data/demo/frames.txt --truth "$work/none" \
  --result-dir "$work/out" --display off --rate 50 \
  --loop "$frames" --rss-every 100 --model-every 200 --other-object box2 \
  >"$work/soak.out" 2>&1 || status=$?
grep -a '^\[demo\]' "$work/soak.out" | grep -av 'pose against the truth' || true
if [ "$status" != 0 ]; then
  echo "soak: failed (exit status $status); the end of the output:" >&2
  tail -40 "$work/soak.out" >&2
fi
exit "$status"
