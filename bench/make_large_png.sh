#!/usr/bin/env bash
# Makes the 20,000 x 20,000 PNG used to measure the perceptual hash's peak
# memory: smooth waves, 8-bit RGB, written by libvips as it streams.
#   bench/make_large_png.sh [OUT]   (default /tmp/tovrin-bench/large-20000.png)
set -euo pipefail
out=${1:-/tmp/tovrin-bench/large-20000.png}
mkdir -p "$(dirname "$out")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
vips sines "$tmp/wave.v" 20000 20000 --hfreq 0.0007 --vfreq 0.0011
vips linear "$tmp/wave.v" "$tmp/grey.v" 100 128 --uchar
vips bandjoin "$tmp/grey.v $tmp/grey.v $tmp/grey.v" "$tmp/rgb.v"
vips copy "$tmp/rgb.v" "$out[compression=1]"
vipsheader "$out"
